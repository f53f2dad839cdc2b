#include "inbound/mixed_listener.hpp"

#include <fmt/format.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <typeinfo>
#include <variant>

#include "base/diag.hpp"
#include "base/endpoint.hpp"
#include "base/line_limiter.hpp"
#include "base/os_error.hpp"
#include "inbound/handler_error.hpp"
#include "session/socket_end.hpp"

namespace zelp::inbound {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::uint8_t kSocks5FirstByte = 0x05;

enum class FirstByte { Closed, Socks5, Http, Unclassified };

FirstByte classify_byte(std::uint8_t first) {
    if (first == kSocks5FirstByte) return FirstByte::Socks5;
    if (first >= 'A' && first <= 'Z') return FirstByte::Http;
    return FirstByte::Unclassified;
}

// Peeks at the first byte without taking it: the handler reads the connection from its start.
asio::awaitable<FirstByte> classify(tcp::socket& socket, std::chrono::milliseconds limit) {
    std::array<std::uint8_t, 1> first;
    // Usually the first byte is already there: no deadline race then. The socket is non-blocking from
    // here on; the handlers take what has arrived the same way.
    std::error_code now_ec;
    session::receive_waiting(socket, asio::buffer(first), tcp::socket::message_peek, now_ec);
    if (!now_ec) co_return classify_byte(first[0]);
    if (now_ec == asio::error::eof) co_return FirstByte::Closed;
    if (now_ec != asio::error::would_block) co_return FirstByte::Unclassified;
    asio::steady_timer deadline(socket.get_executor(), limit);
    auto outcome = co_await (socket.async_receive(asio::buffer(first), tcp::socket::message_peek, kTuple) ||
                             deadline.async_wait(kTuple));
    if (outcome.index() == 1) co_return FirstByte::Unclassified;
    auto [ec, n] = std::get<0>(outcome);
    if (ec == asio::error::eof || (!ec && n == 0)) co_return FirstByte::Closed;
    if (ec) co_return FirstByte::Unclassified;
    co_return classify_byte(first[0]);
}

// A strand over the I/O context's own executor where there is one: a strand over the type-erased
// executor allocates on every operation.
asio::any_io_executor connection_strand(const asio::any_io_executor& ex) {
    if (ex.target_type() == typeid(asio::io_context::executor_type)) {
        return asio::make_strand(*ex.target<asio::io_context::executor_type>());
    }
    return asio::make_strand(ex);
}

// Errors accept(2) passes on from the connection it was about to hand over (it was reset, or its
// network went away): that connection is lost, the listener is fine.
bool is_error_of_accepted_connection(const std::error_code& ec) {
    if (ec == asio::error::connection_aborted) return true;
    switch (ec.value()) {
        case ENETDOWN:
        case EPROTO:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case EPERM:
            return true;
        default:
            return false;
    }
}

// The handler's failure as a line, within the budget: a client that fails on purpose must not fill
// the log (or the disk behind it).
void report_failure(const InboundContext& ctx, const base::ConnError& error) {
    auto line = handler_error_line(error, base::diag::verbose_routes_enabled());
    if (!line) return;
    if (ctx.failure_lines) {
        base::LineLimiter::Verdict v = ctx.failure_lines->admit();
        if (!v.print) return;
        if (v.suppressed > 0) {
            base::diag::line(
                fmt::format("warn: {} more client connection failure line(s) not shown (at most {} per {} s)",
                            v.suppressed, kFailureLinesPerWindow, ctx.failure_lines->window().count()));
        }
    }
    base::diag::line(*line);
}

// Runs the connection with its slot held, so the slot is given back when the connection ends.
asio::awaitable<void> serve_admitted(tcp::socket socket, base::SocketAddr peer,
                                     std::shared_ptr<const InboundContext> ctx, InboundTimings timings,
                                     std::optional<ConnectionLimits::Slot> slot) {
    co_await serve_connection(std::move(socket), peer, std::move(ctx), timings);
    slot.reset();
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, base::SocketAddr peer,
                                       std::shared_ptr<const InboundContext> ctx, InboundTimings timings) {
    auto key = PrefixBackoffTable::key_for(peer.ip());
    if (key && ctx->backoff->shut_out(*key)) co_return;
    if (!ctx->inbound_active->load(std::memory_order_relaxed)) co_return;

    FirstByte kind = co_await classify(socket, timings.classify);
    tl::expected<void, base::ConnError> handled;
    switch (kind) {
        case FirstByte::Closed:
            co_return;
        case FirstByte::Unclassified:
            if (key) ctx->backoff->count_error(*key);
            co_return;
        case FirstByte::Socks5:
            handled = co_await serve_socks5(std::move(socket), ctx, timings.socks5);
            break;
        case FirstByte::Http:
            handled = co_await serve_http_proxy(std::move(socket), ctx, timings.http);
            break;
    }
    if (!handled) report_failure(*ctx, handled.error());
}

asio::awaitable<std::error_code> run_accept_loop(tcp::acceptor& acceptor,
                                                 std::shared_ptr<const InboundContext> ctx,
                                                 InboundTimings timings) {
    base::LineLimiter shortage_lines(1);  // one line per 10 s while the shortage lasts
    base::LineLimiter limit_lines(1);
    for (;;) {
        tcp::endpoint peer;
        auto [ec, socket] = co_await acceptor.async_accept(peer, kTuple);
        if (ec && base::is_resource_shortage(ec)) {
            if (shortage_lines.admit().print) {
                base::diag::line(fmt::format("warn: mixed inbound: accept failed ({}); pausing {} ms",
                                             base::os_error_text(ec), timings.accept_pause.count()));
            }
            asio::steady_timer pause(acceptor.get_executor(), timings.accept_pause);
            auto [wait_ec] = co_await pause.async_wait(kTuple);
            if (wait_ec) co_return wait_ec;  // cancelled
            continue;
        }
        if (ec && is_error_of_accepted_connection(ec)) continue;
        if (ec) co_return ec;
        const base::SocketAddr from = base::from_endpoint(peer);
        std::optional<ConnectionLimits::Slot> slot;
        if (ctx->limits) {
            const PeerKey key = peer_key(from);
            auto admitted = ctx->limits->admit(key);
            if (auto* refusal = std::get_if<ConnectionLimits::Refusal>(&admitted)) {
                if (limit_lines.admit().print) {
                    base::diag::line(
                        *refusal == ConnectionLimits::Refusal::Total
                            ? fmt::format(
                                  "warn: mixed inbound: {} connections open (limit {}); closing new ones",
                                  ctx->limits->open(), ctx->limits->max_total())
                            : fmt::format("warn: mixed inbound: {} connections open from {} (limit {}); "
                                          "closing new ones from it",
                                          ctx->limits->open_from(key), key.to_string(),
                                          ctx->limits->max_per_peer()));
                }
                continue;  // the socket closes here, unread
            }
            slot.emplace(std::move(std::get<ConnectionLimits::Slot>(admitted)));
        }
        // Replies and relayed data are written as they come: waiting for the application's delayed
        // acknowledgement of the last small write would add tens of milliseconds to every exchange.
        std::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(connection_strand(acceptor.get_executor()),
                       serve_admitted(std::move(socket), from, ctx, timings, std::move(slot)),
                       asio::detached);
    }
}

}  // namespace zelp::inbound
