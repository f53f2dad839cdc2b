/*
 * Runs the control endpoint as coroutines on one executor. run_control_server keeps a listener
 * open, reopening it after failures, and spawns a detached serve_control_connection for each
 * accepted peer. Each connection reads a 4-byte length prefix, then the body, parses one request,
 * writes one framed answer and closes. A quit request also spawns a delayed exit task before the
 * answer is written. The shared ControlContext is held by shared_ptr in every task, so it outlives
 * the detached tasks that use it.
 */
#include "control/control_server.hpp"

#include <fmt/format.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdlib>
#include <string>

#include "base/diag.hpp"
#include "base/os_error.hpp"
#include "control/frame.hpp"
#include "control/response.hpp"
#include "control/status_report.hpp"
#include "platform/control_listener.hpp"

namespace zelp::control {

namespace {

using asio::local::stream_protocol;
// as_tuple hands errors back as (error_code, value) instead of throwing, so each await checks the
// code or drops it.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The wait's error is discarded, so exit_process runs even if the wait ends early.
asio::awaitable<void> quit_after(std::chrono::milliseconds delay, ExitProcess exit_process) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(kTuple);
    exit_process(0);
}

asio::awaitable<void> pause(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(kTuple);
}

// Accept failures that say the process is out of something: making the listener again at once would
// only spin.
bool out_of_resources(const std::error_code& ec) {
    // Only these four conditions cause a pause; any other accept error is retried at once.
    return ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system ||
           ec == std::errc::no_buffer_space || ec == std::errc::not_enough_memory;
}

}  // namespace

ExitProcess immediate_exit() {
    // std::_Exit ends the process without running destructors or atexit handlers.
    return [](int status) { std::_Exit(status); };
}

std::string answer_request(const Request& request, const ControlContext& ctx) {
    // SetMode changes nothing: a proxy request gets ok and a tun request gets the
    // kTunSwitchRefused error. Quit also answers ok here; the exit is arranged by
    // serve_control_connection.
    switch (request.kind) {
        case RequestKind::Ping:
            return encode_pong();
        case RequestKind::Status:
            return encode_status(read_status(ctx, upstream::Clock::now()));
        case RequestKind::SetActive:
            ctx.inbound_active->store(request.active);
            return encode_ok();
        case RequestKind::SetMode:
            return request.mode == RequestedMode::Proxy ? encode_ok() : encode_err(kTunSwitchRefused);
        case RequestKind::Quit:
            break;
    }
    return encode_ok();
}

asio::awaitable<void> serve_control_connection(platform::ControlListener::Socket socket,
                                               std::shared_ptr<const ControlContext> ctx,
                                               ControlTimings timings, ExitProcess exit_process) {
    std::array<std::uint8_t, 4> prefix{};
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(prefix), kTuple);
    if (ec) co_return;
    // Little-endian decoding: the bytes 05 00 00 00 give 5.
    const std::uint32_t length = decode_frame_length(prefix);
    // A length equal to kMaxRequestLength is still read.
    if (length > kMaxRequestLength) co_return;  // refused before a byte of the body is read
    std::string body(length, '\0');
    auto [body_ec, body_n] = co_await asio::async_read(socket, asio::buffer(body), kTuple);
    if (body_ec) co_return;
    auto request = parse_request(body);
    if (!request) co_return;

    // The exit timer is spawned before the write, so a client that never reads the answer cannot
    // hold the process past quit_delay.
    if (request->kind == RequestKind::Quit) {
        // The timer starts now; the answer goes out well inside the delay.
        auto executor = co_await asio::this_coro::executor;
        auto quitting = quit_after(timings.quit_delay, std::move(exit_process));
        asio::co_spawn(executor, std::move(quitting), asio::detached);
    }
    std::string response = encode_frame(answer_request(*request, *ctx));
    // The write's outcome is ignored. Shutdown and close use an error_code overload, so a peer
    // that has already gone does not throw.
    co_await asio::async_write(socket, asio::buffer(response), kTuple);
    std::error_code ignored;
    socket.shutdown(stream_protocol::socket::shutdown_both, ignored);
    socket.close(ignored);
}

asio::awaitable<void> run_control_server(std::shared_ptr<const ControlContext> ctx, std::string name,
                                         ControlTimings timings, ExitProcess exit_process) {
    auto executor = co_await asio::this_coro::executor;
    // Any local user can bind the name first; the retries go on quietly after the first line says so.
    bool failure_reported = false;
    for (;;) {
        auto listener = platform::ControlListener::open(executor, name);
        if (!listener) {
            if (!failure_reported) {
                base::diag::line(fmt::format("control pipe: failed to create server instance: {}",
                                             base::os_error_text(listener.error())));
            }
            failure_reported = true;
            co_await pause(timings.retry_delay);
            continue;
        }
        failure_reported = false;
        // The accept loop never exits, so a listener, once open, is kept for good.
        for (;;) {
            auto peer = co_await listener->accept();
            if (!peer) {
                base::diag::line(
                    fmt::format("control pipe: connect wait error: {}", base::os_error_text(peer.error())));
                if (out_of_resources(peer.error())) co_await pause(timings.retry_delay);
                continue;
            }
            // ctx and exit_process are copied into each task, so every connection holds its own
            // reference.
            asio::co_spawn(executor, serve_control_connection(std::move(*peer), ctx, timings, exit_process),
                           asio::detached);
        }
    }
}

}  // namespace zelp::control
