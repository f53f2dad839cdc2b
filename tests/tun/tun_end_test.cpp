// The TUN TCP relays with the test playing the connection task on one side: to a multiplexed stream
// whose server side the test writes frame by frame, and to a loopback origin socket; and a handler that
// carries a fake address's name straight to its origin with split_direct (the route tool scripted, the
// name answered by a DNS responder of the test's own). The binary runs in a private network namespace
// (the end-to-end test main).

#include "tun/tcp/tun_end.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dns/dns_message.hpp"
#include "mux/zelp_frame.hpp"
#include "platform/command.hpp"
#include "routing/routing_fixture.hpp"
#include "session/socket_end.hpp"
#include "session/stream_end.hpp"
#include "support/frame_io.hpp"
#include "support/relay_peers.hpp"
#include "support/run_coroutine.hpp"
#include "support/socket_byte_stream.hpp"
#include "support/stderr_capture.hpp"
#include "tun/task_side.hpp"
#include "tun/tcp/tun_tcp_handler.hpp"

namespace zelp::tun {
namespace {

using asio::ip::tcp;
using testing_support::kEnd;
using testing_support::require;
using testing_support::TaskSide;
using Result = testing_support::RelayResult;
using testing_support::dns_responder;
using testing_support::echo_origin;
using testing_support::read_all;
// Completion token that hands back the error code with the value instead of throwing, so a closed
// or ended channel can be read as an ordinary result.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

using testing_support::next_frame;
using testing_support::send_frame;

// The relays as the handler runs them.
asio::awaitable<tl::expected<void, base::ConnError>> relay_tun_stream(TunTcpStream& app,
                                                                      mux::MuxStream& stream,
                                                                      base::TransportCounters& counters) {
    // TunEnd holds the application stream by reference, so app must outlive the relay; default
    // RelayOptions are moved in unchanged.
    TunEnd app_end(app);
    session::RelayOptions options;
    co_return co_await session::relay_with_stream(app_end, stream, counters, std::move(options));
}
asio::awaitable<tl::expected<void, base::ConnError>> relay_tun_socket(TunTcpStream& app, tcp::socket& socket,
                                                                      base::TransportCounters& counters) {
    // Same shape as the stream relay, but the far side is a plain connected TCP socket rather than
    // a multiplexed stream.
    TunEnd app_end(app);
    session::RelayOptions options;
    co_return co_await session::relay_with_socket(app_end, socket, counters, std::move(options));
}

// Relays run detached, as the handler runs them, with their result recorded.
asio::awaitable<void> stream_relay(TunTcpStream* app, mux::MuxStream* stream,
                                   base::TransportCounters* counters, std::shared_ptr<Result> result) {
    *result = co_await relay_tun_stream(*app, *stream, *counters);
}
// Raw pointers because the coroutine is spawned detached: the caller's objects must outlive it,
// and the shared result lets the caller see the outcome after the spawn returns.
asio::awaitable<void> socket_relay(TunTcpStream* app, tcp::socket* socket, base::TransportCounters* counters,
                                   std::shared_ptr<Result> result) {
    *result = co_await relay_tun_socket(*app, *socket, *counters);
}

// Fails the test through require if wait_for_result comes back with no relay outcome recorded.
asio::awaitable<void> until_done(asio::any_io_executor ex, const std::shared_ptr<Result>& result) {
    auto waiting = testing_support::wait_for_result(ex, *result);
    co_await std::move(waiting);
    require(result->has_value(), "relay ended");
}

// What the handler wrote, item by item, until its end item (which is not included).
asio::awaitable<std::vector<std::string>> written_until_end(TaskSide& task) {
    std::vector<std::string> out;
    // Each successful receive is one item the handler wrote; items are kept separate so tests can
    // check both content and chunking.
    for (;;) {
        auto receive = task.handler_to_app->async_receive(kTuple);
        auto [ec, chunk] = co_await std::move(receive);
        // The end item arrives as an error code (eof or connection_reset), which ends the list
        // without being added to it.
        if (ec) co_return out;
        out.emplace_back(chunk.begin(), chunk.end());
    }
}

// A repeating 23-letter cycle from 'a' to 'w', so a dropped, duplicated or reordered chunk changes
// the text; for example index 25 gives 'c' (25 % 23 = 2).
std::string patterned(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 23);
    return s;
}

constexpr mux::MuxOptions kQuiet{std::chrono::hours(1), std::chrono::milliseconds(2)};

asio::awaitable<void> stream_cases(asio::any_io_executor ex) {
    auto transport = testing_support::make_transport_pair(ex);
    auto mux = mux::MuxConnection::start(std::move(transport.client), 8, kQuiet);
    auto& server = *transport.server;
    base::TransportCounters counters;

    {  // Segments already queued leave together as messages of at most 16 KiB; both ends are carried.
        // Each stream's OPEN frame is read and discarded first, so the next frame the server reads
        // belongs to the relay.
        auto stream = (co_await mux->open_mux_stream(base::as_bytes("open"))).value();
        (void)co_await next_frame(server);  // OPEN
        TaskSide task(ex, kHandlerToAppChunks);
        // 30 segments of 1380 bytes, 41,400 bytes in all.
        const std::string upload = patterned(30 * 1380);
        for (std::size_t at = 0; at < upload.size(); at += 1380)
            require(task.deliver(upload.substr(at, 1380)), "queued");
        // The application's end follows its data, so the relay must send FIN only after the last
        // DATA frame.
        task.deliver_end();
        TunTcpStream app = task.stream();
        auto result = std::make_shared<Result>();
        // Detached so this coroutine can read the server side while the relay is still writing.
        asio::co_spawn(ex, stream_relay(&app, &stream, &counters, result), asio::detached);
        std::vector<std::size_t> sizes;
        std::string got;
        for (;;) {
            mux::ZelpFrame frame = co_await next_frame(server);
            // The FIN ends the upload and is not counted among the data sizes.
            if (frame.flags == mux::kFlagFin) break;
            sizes.push_back(frame.payload.size());
            got += base::as_chars(frame.payload);
        }
        EXPECT_EQ(got, upload);
        // 41,400 bytes split as 16,384 + 16,384 + 8,632: two full 16 KiB messages, then the
        // remainder.
        EXPECT_EQ(sizes, (std::vector<std::size_t>{16384, 16384, 30 * 1380 - 2 * 16384}));
        // Two DATA frames and then FIN from the server side; they must reach the application as
        // two separate items followed by its end.
        co_await send_frame(server, stream.id(), mux::kFlagData, "pong");
        co_await send_frame(server, stream.id(), mux::kFlagData, "!");
        co_await send_frame(server, stream.id(), mux::kFlagFin);
        std::vector<std::string> written = co_await written_until_end(task);
        const std::vector<std::string> expected = {"pong", "!"};
        EXPECT_EQ(written, expected);
        // The relay's result is checked only after both directions have ended, since it finishes
        // only then.
        co_await until_done(ex, result);
        EXPECT_TRUE(**result) << (*result)->error().display();
    }
    {  // A reset from the far side ends the relay at once, successfully, though the application is still
       // open.
        auto stream = (co_await mux->open_mux_stream(base::as_bytes("open"))).value();
        (void)co_await next_frame(server);
        TaskSide task(ex, kHandlerToAppChunks);
        TunTcpStream app = task.stream();
        // The reset is queued before the relay starts, with nothing delivered from the
        // application; the relay is awaited inline and must return without any application end.
        co_await send_frame(server, stream.id(), mux::kFlagRst);
        auto r = co_await relay_tun_stream(app, stream, counters);
        EXPECT_TRUE(r) << r.error().display();
    }
    {  // The connection task gone: the next message for the application fails the relay with broken pipe.
        auto stream = (co_await mux->open_mux_stream(base::as_bytes("open"))).value();
        (void)co_await next_frame(server);
        TaskSide task(ex, kHandlerToAppChunks);
        TunTcpStream app = task.stream();
        // With the task gone before the DATA frame is sent, carrying "lost" towards the
        // application is what fails.
        task.go_away();
        co_await send_frame(server, stream.id(), mux::kFlagData, "lost");
        auto r = co_await relay_tun_stream(app, stream, counters);
        require(!r, "relay failed");
        EXPECT_NE(r.error().display().find("Broken pipe"), std::string::npos) << r.error().display();
        EXPECT_EQ(r.error().kind(), base::ConnErrorKind::PeerGone);  // no line unless verbose
    }
}

TEST(TunStreamRelay, CoalescesUpwardCarriesBothEndsAndStopsOnResetOrTaskGone) {
    testing_support::run(stream_cases);
}

asio::awaitable<void> socket_cases(asio::any_io_executor ex) {
    base::TransportCounters counters;
    // Both ways at once, large enough to fill the bounded queue towards the application.
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    tcp::socket origin(ex);
    co_await origin.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket relayed = co_await acceptor.async_accept(asio::use_awaitable);

    TaskSide task(ex, kHandlerToAppChunks);
    // 100,000 bytes, delivered as 72 segments of 1380 and one of 640.
    const std::string upload = patterned(100'000);
    for (std::size_t at = 0; at < upload.size(); at += 1380)
        require(task.deliver(upload.substr(at, 1380)), "queued");
    task.deliver_end();
    TunTcpStream app = task.stream();
    auto result = std::make_shared<Result>();
    asio::co_spawn(ex, socket_relay(&app, &relayed, &counters, result), asio::detached);

    // 299,993 bytes, starting at 'h' rather than at the start of the cycle.
    const std::string download = patterned(300'000).substr(7);
    co_await asio::async_write(origin, asio::buffer(download), asio::use_awaitable);
    // Half-closing the origin gives the relay EOF on its socket, which it must carry to the
    // application as its end item.
    origin.shutdown(tcp::socket::shutdown_send);
    std::vector<std::string> chunks = co_await written_until_end(task);
    std::string got;
    for (const std::string& c : chunks) {
        // The relay reads the socket into a buffer of kDirectCopyBuffer bytes, so no item towards
        // the application may be larger.
        EXPECT_LE(c.size(), session::kDirectCopyBuffer);
        got += c;
    }
    EXPECT_EQ(got, download);

    // read_all only returns once the relay has shut down its send side after the application's
    // end.
    std::string received = co_await read_all(origin);
    EXPECT_EQ(received, upload);  // and then the end: the origin read EOF
    co_await until_done(ex, result);
    EXPECT_TRUE(**result) << (*result)->error().display();
    // Sent counts bytes towards the origin (the upload), received counts bytes from it (the
    // download).
    EXPECT_EQ(counters.get(base::Counter::DataBytesSent), upload.size());
    EXPECT_EQ(counters.get(base::Counter::DataBytesReceived), download.size());
}

TEST(TunSocketRelay, CopiesBothWaysUntilBothEnds) {
    testing_support::run(socket_cases);
}

// A route tool that records each command and succeeds.
struct ScriptedRoutes {
    // The route tool's command runner is replaced by this lambda; it returns exit status 0 with
    // empty output, so every route change appears to succeed.
    ScriptedRoutes()
        : tools(
              [this](const std::vector<std::string>& argv)
                  -> tl::expected<platform::CommandOutput, std::string> {
                  // commands is read at the end of the test under the same mutex.
                  std::lock_guard lock(mutex);
                  commands.push_back(platform::command_text(argv));
                  return platform::CommandOutput{0, "", ""};
              },
              platform::RouteTools::AdapterDns::Unmanaged) {}

    std::mutex mutex;
    std::vector<std::string> commands;
    platform::RouteTools tools;
};

asio::awaitable<void> direct_handler_case(asio::any_io_executor ex) {
    using namespace routing::testing_fixture;
    const auto loopback = asio::ip::make_address_v4("127.0.0.1");
    tcp::acceptor origin(ex, tcp::endpoint(loopback, 0));
    const std::uint16_t port = origin.local_endpoint().port();
    // The echo origin's reply to "hello" is checked below as "OK:hello".
    asio::co_spawn(ex, echo_origin(origin), asio::detached);
    // The name's first address refuses (nothing listens on 127.0.0.2), the second is the origin.
    asio::ip::udp::socket dns_socket(ex, asio::ip::udp::endpoint(loopback, 0));
    const std::vector<base::IpAddr> answers = {base::IpAddr::v4({127, 0, 0, 2}),
                                               base::IpAddr::v4({127, 0, 0, 1})};
    asio::co_spawn(ex, dns_responder(dns_socket, answers), asio::detached);

    auto routes = std::make_shared<ScriptedRoutes>();
    // This gateway must show up in the route pinned for the DNS server.
    const base::IpAddr gateway = base::IpAddr::v4({192, 0, 2, 1});
    auto cfg = std::make_shared<config::ValidatedConfig>();
    cfg->default_upstream = "main";
    auto dns_state = std::make_shared<split_dns::SplitDnsState>();
    dns_state->pool = std::make_shared<split_dns::FakeIpPool>();
    // The destination below uses this fake address, so the handler has to map it back to
    // "origin.test" before routing.
    const base::IpAddr fake = dns_state->pool->assign("origin.test").value();
    auto ctx = std::make_shared<TunTcpContext>();
    ctx->config = cfg;
    ctx->clients = std::make_shared<upstream::UpstreamClientMap>();
    // A suffix rule with no target, which the printed line shows routing as direct.
    ctx->rules = std::make_shared<routing::RuleSet>(
        routing::RuleSet::compile(routing_of({rule().suffix({"origin.test"})}), upstream_ids(), {}, nullptr)
            .value());
    ctx->split_dns = dns_state;
    // A known gateway with split_direct on lets the plan be Direct, so the connection goes out
    // around the device.
    ctx->egress = std::make_shared<DirectEgress>(DirectEgress{routes->tools, gateway});
    // Name lookups go to the test's own responder, with a 1000 ms limit.
    ctx->egress_resolver = std::make_shared<dns::EgressResolver>(dns::EgressResolver::with_servers(
        routes->tools,
        {base::SocketAddr(base::IpAddr::v4({127, 0, 0, 1}), dns_socket.local_endpoint().port())},
        std::chrono::milliseconds(1000)));
    ctx->counters = std::make_shared<base::TransportCounters>();
    ctx->split_direct = true;

    TaskSide task(ex, kHandlerToAppChunks);
    // "hel" and "lo" arrive as two items; the origin must see them joined as "hello" before its
    // reply.
    require(task.deliver("hel") && task.deliver("lo"), "queued");
    task.deliver_end();
    NewTcpConnection connection(task.stream(), Ipv4Endpoint{to_u32(fake), port},
                                Ipv4Endpoint{0x0A070002, 40000});
    // Verbose route output off: only the non-verbose route line is expected, and the refused first
    // address prints nothing.
    testing_support::ScopedEnv env("ZELP_VERBOSE_ROUTES", std::nullopt);
    testing_support::StderrCapture cap;
    // The handler is awaited until it returns, which happens only after its relay has finished.
    auto handler = run_tun_tcp_handler(ctx, std::move(connection));
    co_await std::move(handler);
    std::string printed = cap.finish();
    EXPECT_EQ(printed, "route origin.test:" + std::to_string(port) + " -> direct\n");

    std::vector<std::string> written = co_await written_until_end(task);
    std::string got;
    for (const std::string& c : written) got += c;
    EXPECT_EQ(got, "OK:hello");
    // The DNS server had its /32 through the gateway only for the while; loopback targets need none.
    std::lock_guard lock(routes->mutex);
    std::vector<std::string> pinned, unpinned;
    for (const std::string& c : routes->commands) {
        if (c.find(" replace ") != std::string::npos) pinned.push_back(c.substr(c.find(" replace ") + 9));
        if (c.find(" del ") != std::string::npos) unpinned.push_back(c.substr(c.find(" del ") + 5));
    }
    // Every route that was set was removed again, in the same order.
    EXPECT_EQ(pinned, unpinned);
    // Only the DNS server's address was pinned through the gateway; the loopback origin addresses
    // got no route of their own.
    EXPECT_EQ(pinned, std::vector<std::string>{"127.0.0.1/32 via 192.0.2.1"})
        << ::testing::PrintToString(routes->commands);
    // Closing the socket lets the detached responder finish.
    dns_socket.close();
}

TEST(TunTcpHandlerDirect, FakeAddressNameResolvedThroughTheGatewayAndTriedInOrder) {
    testing_support::run(direct_handler_case);
}

}  // namespace
}  // namespace zelp::tun
