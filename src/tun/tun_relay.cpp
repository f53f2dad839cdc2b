/*
 * Relays a TUN TCP connection's bytes both ways, either to a multiplexed stream or to a direct
 * socket. Each relay runs two coroutines, one per direction, that share one Stop, and both_ways
 * awaits the pair and reports how it ended. When a direction's source ends cleanly, it passes a
 * half-close on (stream shutdown, socket shutdown_send or app shutdown) and returns, while the
 * other direction keeps running. A reset calls stop with no text, and a failure calls it with the
 * error text.
 */
#include "tun/tun_relay.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <exception>
#include <optional>
#include <utility>

#include "base/os_error.hpp"
#include "inbound/direct_connection.hpp"
#include "inbound/relay_stop.hpp"

namespace zelp::tun {

namespace {

using asio::ip::tcp;
// Completion token that hands errors back as tuple elements instead of throwing, so each direction
// checks its own error code.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

using inbound::RelayEnd;
using inbound::RelayResult;
using inbound::Stop;
using inbound::abort_socket;
using inbound::both_ways;
using inbound::stop;

std::string error_text(const std::error_code& ec) { return base::os_error_text(ec); }

asio::awaitable<void> app_to_stream(TunTcpStream& app, mux::MuxStream& stream, base::TransportCounters& counters,
                                    Stop& s) {
    for (;;) {
        // A lone segment leaves as it came; segments already queued leave together.
        base::Bytes message = co_await app.read_message(inbound::kRelayReadBuffer);
        const std::size_t n = message.size();
        // A reset and a clean end both read as zero bytes; was_reset tells them apart.
        if (n == 0 && app.was_reset()) stop(s, std::nullopt);  // the application reset: so does the stream
        if (n == 0) {
            // Clean end: only this direction closes, and stream_to_app goes on reading until the
            // far side ends too.
            auto shut = co_await stream.shutdown();
            if (!shut) stop(s, shut.error().display());
            co_return;
        }
        // The awaited write is used only when try_write does not take the message at once.
        if (!stream.try_write(message)) {
            auto written = co_await stream.write(std::move(message));
            if (!written) stop(s, written.error().display());
        }
        // n was taken before the message could be moved, so the count is the message's full size.
        counters.add(base::Counter::DataBytesSent, n);
    }
}

asio::awaitable<void> stream_to_app(TunTcpStream& app, mux::MuxStream& stream, base::TransportCounters& counters,
                                    Stop& s) {
    for (;;) {
        mux::StreamRead r = co_await stream.read();
        switch (r.status) {
            case mux::ReadStatus::Data: {
                const std::size_t n = r.data.size();
                auto write = app.write(std::move(r.data));  // named: no temporary inside co_await
                std::error_code ec = co_await std::move(write);
                if (ec) stop(s, error_text(ec));
                counters.add(base::Counter::DataBytesReceived, n);
                break;
            }
            case mux::ReadStatus::End: {
                // The stream's end becomes the application's FIN, after everything already written
                // to it.
                std::error_code ec = co_await app.shutdown();
                if (ec) stop(s, error_text(ec));
                co_return;
            }
            // A far-side reset ends the relay with no error text; relay_tun_stream then aborts the
            // application too.
            case mux::ReadStatus::Reset:
                stop(s, std::nullopt);  // closed by the far side: the relay ends, successfully
        }
    }
}

asio::awaitable<void> app_to_socket(TunTcpStream& app, tcp::socket& socket, std::uint64_t& copied, Stop& s) {
    // The buffer lives in the coroutine frame and is reused on every pass, kDirectRelayBuffer
    // (8192) bytes at a time.
    std::array<std::uint8_t, kDirectRelayBuffer> buf;
    for (;;) {
        std::size_t n = co_await app.read(buf);
        if (n == 0 && app.was_reset()) stop(s, std::nullopt);  // the application reset: so does the origin
        if (n == 0) {
            std::error_code ec;
            // Only sending is shut down: the origin sees a FIN while socket_to_app can still read
            // its reply.
            socket.shutdown(tcp::socket::shutdown_send, ec);
            if (ec) stop(s, error_text(ec));
            co_return;
        }
        // async_write resumes only after all n bytes are written or an error occurs, so buf can be
        // refilled on the next pass.
        auto [ec, written] = co_await asio::async_write(socket, asio::buffer(buf.data(), n), kTuple);
        if (ec) stop(s, error_text(ec));
        copied += n;
    }
}

asio::awaitable<void> socket_to_app(TunTcpStream& app, tcp::socket& socket, std::uint64_t& copied, Stop& s) {
    std::array<std::uint8_t, kDirectRelayBuffer> buf;
    for (;;) {
        // The socket reports the origin's FIN as eof; any other error ends the relay with its
        // text.
        auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), kTuple);
        if (rec == asio::error::eof) {
            std::error_code ec = co_await app.shutdown();
            if (ec) stop(s, error_text(ec));
            co_return;
        }
        if (rec) stop(s, error_text(rec));
        std::error_code wec = co_await app.write(base::ByteView(buf.data(), n));
        if (wec) stop(s, error_text(wec));
        copied += n;
    }
}

}  // namespace

asio::awaitable<tl::expected<void, std::string>> relay_tun_stream(TunTcpStream& app, mux::MuxStream& stream,
                                                                  base::TransportCounters& counters) {
    // The two directions share this Stop, so an end from either one ends both.
    Stop s;
    auto up = app_to_stream(app, stream, counters, s);  // named: no temporary inside co_await
    auto down = stream_to_app(app, stream, counters, s);
    RelayResult relayed = co_await both_ways(std::move(up), std::move(down), s);
    // A Reset end counts as success, yet both sides are still aborted.
    if (!relayed || *relayed == RelayEnd::Reset) {
        // Neither side may take a cut-short stream for a clean end.
        app.abort();
        stream.reset();
    }
    if (!relayed) co_return tl::unexpected(std::move(relayed.error()));
    co_return tl::expected<void, std::string>{};
}

asio::awaitable<tl::expected<void, std::string>> relay_tun_socket(TunTcpStream& app, tcp::socket& socket,
                                                                  base::TransportCounters& counters) {
    std::uint64_t up = 0, down = 0;
    Stop s;
    auto to_socket = app_to_socket(app, socket, up, s);  // named: no temporary inside co_await
    auto to_app = socket_to_app(app, socket, down, s);
    RelayResult relayed = co_await both_ways(std::move(to_socket), std::move(to_app), s);
    // The two totals are added only once both directions have ended, so bytes copied before a
    // failure are counted too.
    counters.add(base::Counter::DataBytesSent, up);
    counters.add(base::Counter::DataBytesReceived, down);
    if (!relayed || *relayed == RelayEnd::Reset) {
        // Neither side may take a cut-short stream for a clean end: the origin gets a reset (no socket
        // left in FIN-WAIT-2), the application too.
        app.abort();
        abort_socket(socket);
    }
    if (!relayed) co_return tl::unexpected(std::move(relayed.error()));
    co_return tl::expected<void, std::string>{};
}

}  // namespace zelp::tun
