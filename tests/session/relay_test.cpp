// Direct connections to loopback origins, with names answered by a DNS responder of the test's own, and
// the relay between a client connection and a multiplexed stream whose server side the test plays.
// The binary runs in a private network namespace (the end-to-end test main): a name that reached the
// system's resolver could not leave the machine.

#include "session/relay.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "dns/dns_message.hpp"
#include "mux/zelp_frame.hpp"
#include "session/direct_opener.hpp"
#include "session/socket_end.hpp"
#include "session/stream_end.hpp"
#include "support/frame_io.hpp"
#include "support/relay_peers.hpp"
#include "support/run_coroutine.hpp"
#include "support/socket_byte_stream.hpp"

namespace zelp::session {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using testing_support::require;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

const auto kLoopback = asio::ip::make_address_v4("127.0.0.1");

// A connected pair on loopback: what the application holds, and what the proxy accepted.
struct ClientPair {
    tcp::socket app;
    tcp::socket accepted;
};
asio::awaitable<ClientPair> client_pair(asio::any_io_executor ex) {
    tcp::acceptor acceptor(ex, tcp::endpoint(kLoopback, 0));
    tcp::socket app(ex);
    co_await app.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket accepted = co_await acceptor.async_accept(asio::use_awaitable);
    co_return ClientPair{std::move(app), std::move(accepted)};
}

using Result = testing_support::RelayResult;
using testing_support::dns_responder;
using testing_support::echo_origin;
using testing_support::read_all;
using testing_support::wait_for_result;

base::TransportCounters counters;  // what the relays report moving

// Resolution, the connection and the relay, as the handlers chain them.
asio::awaitable<tl::expected<void, base::ConnError>> resolve_and_connect(
    tcp::socket& client, tqrdx::TargetAddr target, std::string initial, const dns::DirectResolver* resolver) {
    auto endpoints = co_await resolve_direct(target, resolver);
    if (!endpoints) co_return tl::unexpected(std::move(endpoints.error()));
    const DirectConnector connector = plain_connector();
    auto connected = co_await connect_direct(std::move(*endpoints), connector, NoDelay::Required);
    if (!connected) co_return tl::unexpected(std::move(connected.error()));
    if (!initial.empty()) co_await asio::async_write(*connected, asio::buffer(initial), asio::use_awaitable);
    SocketEnd client_end(client, kDirectCopyBuffer);
    RelayOptions options;
    co_return co_await relay_with_socket(client_end, *connected, counters, std::move(options));
}

// The stream relay as the handlers run it.
asio::awaitable<tl::expected<void, base::ConnError>> relay_stream(
    tcp::socket& client, mux::MuxStream& stream, std::optional<base::Bytes> first = std::nullopt) {
    SocketEnd client_end(client);
    RelayOptions options;
    options.b_first = std::move(first);
    co_return co_await relay_with_stream(client_end, stream, counters, std::move(options));
}

asio::awaitable<void> direct_into(tcp::socket* client, tqrdx::TargetAddr target, std::string initial,
                                  Result* out) {
    *out = co_await resolve_and_connect(*client, target, std::move(initial), nullptr);
}

asio::awaitable<void> relay_into(tcp::socket* client, mux::MuxStream* stream, base::Bytes first,
                                 Result* out) {
    *out = co_await relay_stream(*client, *stream, std::move(first));
}

asio::awaitable<void> direct_cases(asio::any_io_executor ex) {
    tcp::acceptor origin(ex, tcp::endpoint(kLoopback, 0));
    const std::uint16_t port = origin.local_endpoint().port();

    {  // Initial data first, then both directions, each ended by a half-close.
        auto pair = co_await client_pair(ex);
        asio::co_spawn(ex, echo_origin(origin), asio::detached);
        auto target = tqrdx::TargetAddr::from_ip(base::IpAddr::v4({127, 0, 0, 1}), port);
        Result result;
        asio::co_spawn(ex, direct_into(&pair.accepted, target, "HELLO ", &result), asio::detached);
        co_await asio::async_write(pair.app, asio::buffer(std::string("world")), asio::use_awaitable);
        pair.app.shutdown(tcp::socket::shutdown_send);  // the client is done sending, and still reads
        std::string answer = co_await read_all(pair.app);
        EXPECT_EQ(answer, "OK:HELLO world");
        auto waiting = wait_for_result(ex, result);
        co_await std::move(waiting);
        require(result.has_value(), "direct connection ended");
        EXPECT_TRUE(*result) << result->error().display();
        // Counted: what the client sent and what it received, not the initial data handed in.
        EXPECT_EQ(counters.get(base::Counter::DataBytesSent), 5u);
        EXPECT_EQ(counters.get(base::Counter::DataBytesReceived), 14u);
    }

    // Names through the direct resolver: the first address refuses, the second answers.
    udp::socket dns_socket(ex, udp::endpoint(kLoopback, 0));
    auto resolver = dns::DirectResolver::with_servers(
        {base::SocketAddr(base::IpAddr::v4({127, 0, 0, 1}), dns_socket.local_endpoint().port())},
        std::chrono::milliseconds(1000));
    std::vector<base::IpAddr> answers = {base::IpAddr::v4({127, 0, 0, 2}), base::IpAddr::v4({127, 0, 0, 1})};
    asio::co_spawn(ex, dns_responder(dns_socket, answers), asio::detached);
    {
        auto pair = co_await client_pair(ex);
        asio::co_spawn(ex, echo_origin(origin), asio::detached);
        pair.app.shutdown(tcp::socket::shutdown_send);
        auto r = co_await resolve_and_connect(
            pair.accepted, tqrdx::TargetAddr::from_domain("origin.test", port), "x", &resolver);
        EXPECT_TRUE(r) << r.error().display();
        EXPECT_EQ(co_await read_all(pair.app), "OK:x");
    }

    struct Failure {
        tqrdx::TargetAddr target;
        bool with_resolver;
        std::string error;
    };
    // Every address refuses: the last connection error. (Port 1 on loopback: nothing listens there.)
    const Failure failures[] = {
        {tqrdx::TargetAddr::from_ip(base::parse_ip("::1").value(), port), false,
         "IPv6 direct target is disabled in ZELP IPv4-only mode"},
        {tqrdx::TargetAddr::from_domain("origin.test", 1), true, "Connection refused (os error 111)"},
    };
    for (const Failure& f : failures) {
        auto pair = co_await client_pair(ex);
        auto r =
            co_await resolve_and_connect(pair.accepted, f.target, "", f.with_resolver ? &resolver : nullptr);
        EXPECT_FALSE(r) << f.target.to_string();
        if (!r) {
            EXPECT_EQ(r.error().display(), f.error) << f.target.to_string();
        }
    }
    dns_socket.close();
}

TEST(DirectConnection, CopiesBothWaysAndFailsWithClearTexts) {
    testing_support::run(direct_cases);
}

// The relay against a stream whose server side the test writes frame by frame.
using testing_support::next_frame;
using testing_support::send_frame;

constexpr mux::MuxOptions kQuiet{std::chrono::hours(1), std::chrono::milliseconds(2)};

asio::awaitable<void> relay_cases(asio::any_io_executor ex) {
    auto transport = testing_support::make_transport_pair(ex);
    auto mux = mux::MuxConnection::start(std::move(transport.client), 8, kQuiet);
    auto& server = *transport.server;

    {  // Data both ways, the early message first, and each direction's end carried across.
        auto stream = (co_await mux->open_mux_stream(base::as_bytes("open"))).value();
        (void)co_await next_frame(server);  // OPEN
        auto pair = co_await client_pair(ex);
        Result result;
        asio::co_spawn(
            ex, relay_into(&pair.accepted, &stream, base::Bytes{'e', 'a', 'r', 'l', 'y', '-'}, &result),
            asio::detached);
        co_await asio::async_write(pair.app, asio::buffer(std::string("ping")), asio::use_awaitable);
        pair.app.shutdown(tcp::socket::shutdown_send);
        mux::ZelpFrame data = co_await next_frame(server);
        EXPECT_EQ(base::as_chars(data.payload), "ping");
        mux::ZelpFrame fin = co_await next_frame(server);
        EXPECT_EQ(fin.flags, mux::kFlagFin);
        co_await send_frame(server, stream.id(), mux::kFlagData, "pong");
        co_await send_frame(server, stream.id(), mux::kFlagFin);
        EXPECT_EQ(co_await read_all(pair.app), "early-pong");
        auto waiting = wait_for_result(ex, result);
        co_await std::move(waiting);
        require(result.has_value(), "relay ended");
        EXPECT_TRUE(*result) << result->error().display();
    }
    {  // A burst the client sent at once leaves as messages of at most 16 KiB, in order, nothing lost.
        auto stream = (co_await mux->open_mux_stream(base::as_bytes("open"))).value();
        (void)co_await next_frame(server);  // OPEN
        auto pair = co_await client_pair(ex);
        std::string burst(100'000, '\0');
        for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>('a' + i % 23);
        co_await asio::async_write(pair.app, asio::buffer(burst), asio::use_awaitable);
        pair.app.shutdown(tcp::socket::shutdown_send);
        Result result;
        asio::co_spawn(ex, relay_into(&pair.accepted, &stream, base::Bytes{}, &result), asio::detached);
        std::string got;
        for (;;) {
            mux::ZelpFrame frame = co_await next_frame(server);
            if (frame.flags == mux::kFlagFin) break;
            EXPECT_EQ(frame.flags, mux::kFlagData);
            EXPECT_LE(frame.payload.size(), kStreamMessageMax);
            got += base::as_chars(frame.payload);
        }
        EXPECT_EQ(got, burst);
        co_await send_frame(server, stream.id(), mux::kFlagFin);
        auto waiting = wait_for_result(ex, result);
        co_await std::move(waiting);
        require(result.has_value(), "relay ended");
        EXPECT_TRUE(*result) << result->error().display();
    }
    {  // A reset from the far side ends the relay at once, successfully, though the client still sends.
        auto stream = (co_await mux->open_mux_stream(base::as_bytes("open"))).value();
        (void)co_await next_frame(server);
        auto pair = co_await client_pair(ex);
        co_await send_frame(server, stream.id(), mux::kFlagRst);
        auto r = co_await relay_stream(pair.accepted, stream);
        EXPECT_TRUE(r) << r.error().display();
    }
}

TEST(StreamRelay, CarriesBothWaysAndEndsOnReset) {
    testing_support::run(relay_cases);
}

}  // namespace
}  // namespace zelp::session
