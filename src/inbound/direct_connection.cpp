#include "inbound/direct_connection.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <exception>
#include <vector>

#include "base/endpoint.hpp"
#include "base/os_error.hpp"
#include "base/transport_counters.hpp"
#include "dns/dns_message.hpp"
#include "inbound/receive_waiting.hpp"
#include "inbound/relay_stop.hpp"

namespace zelp::inbound {

namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string error_text(const std::error_code& ec) { return base::os_error_text(ec); }

}  // namespace

asio::awaitable<tl::expected<std::vector<tcp::endpoint>, std::string>> resolve_direct_target(
    const tqrdx::TargetAddr& target, const dns::DirectResolver* resolver) {
    using Result = tl::expected<std::vector<tcp::endpoint>, std::string>;
    std::vector<tcp::endpoint> out;
    switch (target.kind) {
        case tqrdx::TargetAddr::Kind::Ipv6:
            co_return tl::unexpected(std::string("IPv6 direct target is disabled in ZELP IPv4-only mode"));
        case tqrdx::TargetAddr::Kind::Ipv4:
            out.emplace_back(base::to_endpoint<tcp>(base::SocketAddr(
                base::IpAddr::v4({target.ip[0], target.ip[1], target.ip[2], target.ip[3]}), target.port)));
            co_return Result(std::move(out));
        case tqrdx::TargetAddr::Kind::Domain:
            break;
    }
    if (resolver != nullptr) {
        auto answer = co_await resolver->resolve(target.domain, dns::kTypeA);
        if (!answer) co_return tl::unexpected(answer.error().display());
        for (const base::IpAddr& ip : *answer) {
            if (ip.is_v4()) out.emplace_back(base::to_endpoint<tcp>(base::SocketAddr(ip, target.port)));
        }
        if (out.empty()) co_return tl::unexpected(std::string("no IPv4 address resolved"));
        co_return Result(std::move(out));
    }
    // Asio runs the system's lookup on a thread of its own, away from the I/O threads. No
    // address-configured filter: a name with only IPv6 addresses gives the IPv4-only error below.
    tcp::resolver system(co_await asio::this_coro::executor);
    const std::string service = std::to_string(target.port);  // named: no temporary inside co_await
    auto [ec, results] = co_await system.async_resolve(target.domain, service, tcp::resolver::flags(), kTuple);
    if (ec) co_return tl::unexpected(error_text(ec));
    for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) out.push_back(entry.endpoint());
    }
    if (out.empty()) co_return tl::unexpected(std::string("no IPv4 addresses resolved"));
    co_return Result(std::move(out));
}

namespace {

// The part of `n` bytes read from the client that may go on: all of it, or with a request body only
// what still belongs to the body (nothing once it is complete).
std::size_t forwardable(std::optional<http::RequestBody>& body, const std::uint8_t* data, std::size_t n, Stop& s) {
    if (!body) return n;
    std::size_t keep = body->take(std::string_view(reinterpret_cast<const char*>(data), n));
    if (body->failed()) stop(s, std::string("malformed chunked request body"));
    return keep;
}

// One direction of a direct copy: `from` to `to` until end of stream, then `to` is shut for sending.
asio::awaitable<void> copy_direction(tcp::socket& from, tcp::socket& to, std::uint64_t& copied,
                                     std::optional<http::RequestBody> body, Stop& s) {
    std::array<std::uint8_t, kDirectCopyBuffer> buf;
    for (;;) {
        auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
        if (rec == asio::error::eof) {
            std::error_code sec;
            to.shutdown(tcp::socket::shutdown_send, sec);
            if (sec) stop(s, error_text(sec));
            co_return;
        }
        if (rec) stop(s, error_text(rec));
        const std::size_t keep = forwardable(body, buf.data(), n, s);
        if (keep == 0) continue;
        auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.data(), keep), kTuple);
        if (wec) stop(s, error_text(wec));
        copied += keep;
    }
}

// Takes what the client has sent, without waiting: the bytes read (0 at end of stream), or nothing
// when no byte is waiting.
std::optional<std::size_t> receive_now(tcp::socket& client, std::uint8_t* buf, std::size_t size, Stop& s) {
    std::error_code ec;
    std::size_t n = receive_waiting(client, asio::buffer(buf, size), 0, ec);
    if (!ec) return n;
    if (ec == asio::error::eof) return std::size_t{0};
    if (ec == asio::error::would_block) return std::nullopt;
    stop(s, error_text(ec));
}

asio::awaitable<void> client_to_stream(tcp::socket& client, mux::MuxStream& stream, base::TransportCounters& counters,
                                       std::optional<http::RequestBody> body, Stop& s) {
    // Held only while the client is sending: an idle connection keeps no read buffer.
    std::unique_ptr<std::uint8_t[]> buf;
    for (;;) {
        if (!buf) {
            auto [wec] = co_await client.async_wait(tcp::socket::wait_read, kTuple);
            if (wec) stop(s, error_text(wec));
            buf.reset(new std::uint8_t[kRelayReadBurst]);
        }
        std::optional<std::size_t> got = receive_now(client, buf.get(), kRelayReadBurst, s);
        if (!got) {
            buf.reset();  // nothing waiting (or a stale wake-up): back to waiting
            continue;
        }
        if (*got == 0) {
            auto shut = co_await stream.shutdown();
            if (!shut) stop(s, shut.error().display());
            co_return;
        }
        const std::size_t keep = forwardable(body, buf.get(), *got, s);
        // Each 16 KiB goes out as its own message, exactly as 16 KiB reads one after another would.
        for (std::size_t at = 0; at < keep; at += kRelayReadBuffer) {
            std::size_t n = std::min(kRelayReadBuffer, keep - at);
            base::Bytes chunk(buf.get() + at, buf.get() + at + n);
            if (!stream.try_write(chunk)) {
                auto written = co_await stream.write(std::move(chunk));
                if (!written) stop(s, written.error().display());
            }
            counters.add(base::Counter::DataBytesSent, n);
        }
    }
}

asio::awaitable<void> deliver(tcp::socket& client, const base::Bytes& data, base::TransportCounters& counters, Stop& s) {
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(data), kTuple);
    if (ec) stop(s, error_text(ec));
    counters.add(base::Counter::DataBytesReceived, data.size());
}

// `first`, a message already read from the stream, goes to the client before anything else.
asio::awaitable<void> stream_to_client(tcp::socket& client, mux::MuxStream& stream, base::TransportCounters& counters,
                                       std::optional<base::Bytes> first, Stop& s) {
    if (first && !first->empty()) co_await deliver(client, *first, counters, s);
    for (;;) {
        mux::StreamRead r = co_await stream.read();
        switch (r.status) {
            case mux::ReadStatus::Data:
                co_await deliver(client, r.data, counters, s);
                break;
            case mux::ReadStatus::End: {
                std::error_code ec;
                client.shutdown(tcp::socket::shutdown_send, ec);
                if (ec) stop(s, error_text(ec));
                co_return;
            }
            case mux::ReadStatus::Reset:
                stop(s, std::nullopt);  // closed by the far side: the relay ends, successfully
        }
    }
}

}  // namespace

asio::awaitable<tl::expected<void, std::string>> run_direct_connection(tcp::socket& client,
                                                                       std::vector<tcp::endpoint> endpoints,
                                                                       std::string initial_data,
                                                                       base::TransportCounters& counters,
                                                                       std::optional<http::RequestBody> body) {
    if (endpoints.empty()) co_return tl::unexpected(std::string("no IPv4 addresses resolved"));
    tcp::socket outbound(co_await asio::this_coro::executor);
    std::string last_error;
    bool connected = false;
    for (const tcp::endpoint& at : endpoints) {
        if (outbound.is_open()) {
            std::error_code ignored;
            outbound.close(ignored);
        }
        auto [ec] = co_await outbound.async_connect(at, kTuple);
        if (!ec) {
            connected = true;
            break;
        }
        last_error = error_text(ec);
    }
    if (!connected) co_return tl::unexpected(std::move(last_error));

    std::error_code ec;
    outbound.set_option(tcp::no_delay(true), ec);
    if (ec) co_return tl::unexpected(error_text(ec));
    if (!initial_data.empty()) {
        auto [wec, n] = co_await asio::async_write(outbound, asio::buffer(initial_data), kTuple);
        if (wec) co_return tl::unexpected(error_text(wec));
    }

    std::uint64_t up = 0, down = 0;
    Stop s;
    auto to_target = copy_direction(client, outbound, up, std::move(body), s);  // named: no temporary inside co_await
    auto to_client = copy_direction(outbound, client, down, std::nullopt, s);
    RelayResult copied = co_await both_ways(std::move(to_target), std::move(to_client), s);
    counters.add(base::Counter::DataBytesSent, up);
    counters.add(base::Counter::DataBytesReceived, down);
    if (!copied || *copied == RelayEnd::Reset) {
        // One side failed: neither may read the other's end as a clean one.
        abort_socket(outbound);
        abort_socket(client);
    }
    if (!copied) co_return tl::unexpected(std::move(copied.error()));
    co_return tl::expected<void, std::string>{};
}

asio::awaitable<tl::expected<void, std::string>> relay_stream(tcp::socket& client, mux::MuxStream& stream,
                                                              base::TransportCounters& counters,
                                                              std::optional<base::Bytes> first,
                                                              std::optional<http::RequestBody> body) {
    Stop s;
    auto up = client_to_stream(client, stream, counters, std::move(body), s);  // named: no temporary inside co_await
    auto down = stream_to_client(client, stream, counters, std::move(first), s);
    RelayResult relayed = co_await both_ways(std::move(up), std::move(down), s);
    if (!relayed || *relayed == RelayEnd::Reset) {
        // The far side reset, or a direction failed: the client sees a reset, not a clean end after a
        // stream that may have been cut short, and the server sees the stream reset.
        abort_socket(client);
        stream.reset();
    }
    if (!relayed) co_return tl::unexpected(std::move(relayed.error()));
    co_return tl::expected<void, std::string>{};
}

}  // namespace zelp::inbound
