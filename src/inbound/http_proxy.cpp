/*
 * Serves one HTTP proxy connection: serve_http_proxy reads a request head under a deadline, parses
 * and normalizes its target, plans a route, then answers with a fixed refusal, connects directly,
 * or opens an upstream stream. On the stream path establish_tunnel opens through an injected
 * opener and, for CONNECT, races the stream's first read against a timer to learn whether the
 * upstream reached the target, retrying once on a fallback when the stream closes. Both paths end
 * by handing the client socket to a session relay, with body_limit cutting the client's direction
 * at the end of a plain request's body.
 */
#include "inbound/http_proxy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/cancellation.hpp"
#include "base/diag.hpp"
#include "base/os_error.hpp"
#include "base/transport_counters.hpp"
#include "inbound/http_request.hpp"
#include "session/direct_opener.hpp"
#include "session/relay.hpp"
#include "session/route_plan.hpp"
#include "session/socket_end.hpp"
#include "session/stream_end.hpp"
#include "session/target.hpp"

namespace zelp::inbound {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Completions come back as (error, value) tuples instead of exceptions, so every error code is
// checked where it arises.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
using Result = tl::expected<void, base::ConnError>;

// These head the error texts built by establish_tunnel and are passed to the opener.
constexpr std::string_view kConnectPurpose = "open HTTP CONNECT stream";
constexpr std::string_view kPlainPurpose = "open HTTP proxy stream";

// A fixed response; a client that cannot take it is going away anyway.
asio::awaitable<void> respond(tcp::socket& client, std::string_view response) {
    // A failed write is ignored; after a full write the send side is shut so the client sees the
    // response end.
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(response.data(), response.size()), kTuple);
    (void)n;
    if (!ec) {
        std::error_code ignored;
        client.shutdown(tcp::socket::shutdown_send, ignored);
    }
}

// No timeout of its own: read_request_head races it against a timer.
asio::awaitable<tl::expected<RequestHead, std::string>> read_head_unbounded(tcp::socket& client) {
    std::string buffer;
    buffer.reserve(http::kHeadReadSize);
    std::array<char, http::kHeadReadSize> chunk;
    for (;;) {
        auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk), kTuple);
        // EOF before a complete head has its own text; any other read error keeps the system's
        // text.
        if (ec == asio::error::eof) co_return tl::unexpected(std::string("early eof reading HTTP request"));
        if (ec) co_return tl::unexpected(base::os_error_text(ec));
        buffer.append(chunk.data(), n);
        // A complete head within the limit is taken even when the same read brought bytes past the
        // limit: whether it does depends only on how the client's writes were split.
        if (auto end = http::head_end(buffer); end && *end <= http::kHeadLimit) {
            RequestHead out;
            // Bytes after the blank line are kept as leftover for parse_request.
            out.leftover = buffer.substr(*end);
            buffer.resize(*end);
            out.head = std::move(buffer);
            co_return out;
        }
        // Reached only when no acceptable head was found, so an oversized buffer fails only if its
        // head is missing or ends past the limit.
        if (buffer.size() > http::kHeadLimit)
            co_return tl::unexpected(std::string("HTTP request head too large"));
    }
}

// The read's result goes into the caller's optional rather than a return value.
asio::awaitable<void> read_into(mux::MuxStream& stream, std::optional<mux::StreamRead>& out) {
    out = co_await stream.read();
}

// "10" for whole seconds, "0.25" otherwise.
std::string seconds_text(std::chrono::steady_clock::duration d) {
    // Example: 250 ms is not a whole second, so "0.25"; 10000 ms gives "10". Anything below a
    // millisecond is truncated.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000);
    return fmt::format("{}", static_cast<double>(ms) / 1000.0);
}

// The client's side of the relay: with a request body, only what still belongs to the body goes on,
// and what the client sends after it is read and dropped.
session::SendLimit body_limit(std::optional<http::RequestBody> body) {
    if (!body) return {};
    // Shared so the parser's state, kept across every call of the returned function, survives
    // copies of that function.
    auto shared = std::make_shared<http::RequestBody>(std::move(*body));
    return [shared](base::ByteView data) -> tl::expected<std::size_t, base::ConnError> {
        std::size_t keep =
            shared->take(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        // A malformed chunked body ends the relay with a protocol error; keep is dropped with it.
        if (shared->failed())
            return tl::unexpected(base::ConnError::protocol("malformed chunked request body"));
        // Once the body is complete, keep is zero for every later read.
        return keep;
    };
}

asio::awaitable<Result> tunnel(tcp::socket& client, std::shared_ptr<const InboundContext> ctx,
                               http::ProxyRequest request, const session::RoutePlan& plan,
                               HttpProxyTimings timings) {
    // What does not fit into the open request follows it as stream data.
    std::string& data = request.initial_data;
    // Example: with 3 * kMaxInitialData bytes of initial data, one third rides in the open request
    // and two thirds follow as one stream write.
    const std::size_t carried = std::min(data.size(), tqrdx::kMaxInitialData);
    base::Bytes remainder(data.begin() + static_cast<std::ptrdiff_t>(carried), data.end());

    TunnelRequest setup;
    setup.purpose = request.is_connect ? kConnectPurpose : kPlainPurpose;
    setup.fallback = plan.fallback;
    setup.upstream_id = plan.upstream;
    setup.is_connect = request.is_connect;
    setup.open.target = request.destination;
    setup.open.set_initial_data(
        base::Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(carried)));
    StreamOpener opener = session::pooled_opener(ctx);
    // Captures ctx so the upstream's failure is recorded on the shared context when
    // establish_tunnel reports one.
    FailureRecorder record = [ctx](const std::string& id) { session::record_upstream_failure(*ctx, id); };
    auto established =
        co_await establish_tunnel(std::move(setup), std::move(opener), std::move(record), timings);
    // The open's error is kept, with the failing step named in front of it.
    if (!established) co_return tl::unexpected(std::move(established.error()).behind("open stream failed"));
    mux::MuxStream& stream = established->opened.stream;
    // Counted only once the stream exists, since these bytes travel inside the open request.
    ctx->counters->add(base::Counter::DataBytesSent, carried);
    // Written before the relay starts, so these bytes precede anything the relay forwards from the
    // client.
    if (!remainder.empty()) {
        const std::size_t n = remainder.size();
        auto written = co_await stream.write(std::move(remainder));
        if (!written) co_return tl::unexpected(session::conn_error_of(written.error()));
        ctx->counters->add(base::Counter::DataBytesSent, n);
    }
    // The 200 goes out only after the stream is open and, for CONNECT, confirmed; a plain
    // request's response comes from the origin through the stream.
    if (request.is_connect) {
        auto [ec, n] = co_await asio::async_write(client, asio::buffer(http::kConnectionEstablished), kTuple);
        (void)n;
        if (ec) co_return tl::unexpected(base::ConnError::from_os(ec));
    }
    session::SocketEnd client_end(client);
    session::RelayOptions options;
    // The data that confirmed the connect is given to the relay as the stream's first message.
    options.b_first = std::move(established->first);
    // Only the client-to-stream direction is limited.
    options.a_to_b_limit = body_limit(std::move(request.body));
    co_return co_await session::relay_with_stream(client_end, stream, *ctx->counters, std::move(options));
}

// A direct request: the target's addresses are known before anything is answered, so this client's
// own listener or a blocked address gets 403 instead of a connection.
asio::awaitable<Result> direct(tcp::socket& client, const InboundContext& ctx, http::ProxyRequest request) {
    auto endpoints = co_await session::resolve_direct(request.destination, ctx.direct_resolver());
    // Nothing has been written to the client yet.
    if (!endpoints) {
        // As a failed connect after the 200 always did: the client sees its tunnel close.
        if (request.is_connect) {
            // The write's result is ignored: the resolution error is returned either way.
            auto [ec, n] =
                co_await asio::async_write(client, asio::buffer(http::kConnectionEstablished), kTuple);
            (void)ec;
            (void)n;
        }
        co_return tl::unexpected(std::move(endpoints.error()));
    }
    // An empty result means none of the resolved addresses may be reached.
    auto allowed = session::screen_direct(std::move(*endpoints), ctx, request.destination);
    if (allowed.empty()) {
        // A refusal is a success: the client got its answer.
        co_await respond(client, http::kForbidden);
        co_return Result{};
    }
    if (request.is_connect) {
        auto [ec, n] = co_await asio::async_write(client, asio::buffer(http::kConnectionEstablished), kTuple);
        (void)n;
        if (ec) co_return Result{};  // the client left before its tunnel existed
    }
    const session::DirectConnector connector =
        session::plain_connector();  // named: no temporary inside co_await
    auto connected =
        co_await session::connect_direct(std::move(allowed), connector, session::NoDelay::Required);
    if (!connected) co_return tl::unexpected(std::move(connected.error()));
    tcp::socket& target = *connected;
    // The request's initial data goes to the target before the relay, so the client's later bytes
    // follow it.
    if (!request.initial_data.empty()) {
        auto [wec, n] = co_await asio::async_write(target, asio::buffer(request.initial_data), kTuple);
        if (wec) co_return tl::unexpected(base::ConnError::from_os(wec));
    }
    session::SocketEnd client_end(client, session::kDirectCopyBuffer);
    session::RelayOptions options;
    options.a_to_b_limit = body_limit(std::move(request.body));
    co_return co_await session::relay_with_socket(client_end, target, *ctx.counters, std::move(options));
}

}  // namespace

asio::awaitable<tl::expected<RequestHead, std::string>> read_request_head(
    tcp::socket& client, std::chrono::steady_clock::duration deadline) {
    // The timer runs on the current executor, the same one the read uses.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // Whichever branch finishes first cancels the other; index 1 means the timer won, whatever its
    // own result.
    auto raced = co_await (read_head_unbounded(client) || timer.async_wait(kTuple));
    if (raced.index() == 1) co_return tl::unexpected(std::string("timeout reading HTTP request head"));
    co_return std::move(std::get<0>(raced));
}

asio::awaitable<ConfirmResult> await_connect_confirmation(mux::MuxStream& stream, bool server_confirms,
                                                          const HttpProxyTimings& timings) {
    // A confirming server gets confirm_wait; any other gets only unconfirmed_wait, time enough to
    // reset.
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             server_confirms ? timings.confirm_wait : timings.unconfirmed_wait);
    // The read stores what it got before the race is decided, so a message that lands just as the
    // timer fires is kept rather than dropped with the losing branch.
    std::optional<mux::StreamRead> got;
    co_await (read_into(stream, got) || timer.async_wait(kTuple));
    ConfirmResult out;
    // Silence fails a server that confirms and is the normal case for one that does not.
    if (!got) {
        out.outcome = server_confirms ? Confirmation::NotConfirmed : Confirmation::Confirmed;
    } else if (got->status == mux::ReadStatus::Data) {
        out.outcome = Confirmation::Confirmed;
        out.first = std::move(got->data);
    } else {
        // Any other read status, an end or a reset, means the server could not reach the target.
        out.outcome = Confirmation::Closed;
    }
    co_return out;
}

asio::awaitable<tl::expected<EstablishedTunnel, base::ConnError>> establish_tunnel(
    TunnelRequest request, StreamOpener opener, FailureRecorder record_failure, HttpProxyTimings timings) {
    // Copies kept for the error texts and the fallback attempt.
    const std::string purpose = request.purpose;
    const std::string routed = request.upstream_id;
    // Only confirm_wait appears in timeout texts, since NotConfirmed arises only for a server that
    // confirms.
    const std::string wait_text = seconds_text(timings.confirm_wait);

    auto opened = co_await opener(purpose, routed, request.open);
    if (!opened) co_return tl::unexpected(std::move(opened.error()));
    // Plain requests need no confirmation; the response itself comes through the stream.
    if (!request.is_connect) co_return EstablishedTunnel(std::move(*opened), std::nullopt);

    ConfirmResult confirm =
        co_await await_connect_confirmation(opened->stream, opened->caps.connect_confirm(), timings);
    // A caller that gave up learned nothing about the upstream.
    bool gave_up = base::gave_up(co_await asio::this_coro::cancellation_state);
    // Checked before any outcome is recorded, so a cancellation never counts against the upstream.
    if (gave_up) co_return tl::unexpected(base::ConnError::cancelled(fmt::format("{}: cancelled", purpose)));
    switch (confirm.outcome) {
        case Confirmation::Confirmed:
            co_return EstablishedTunnel(std::move(*opened), std::move(confirm.first));
        case Confirmation::NotConfirmed:
            // Silence beyond the wait counts against the routed upstream, and no fallback is
            // tried.
            record_failure(routed);
            co_return tl::unexpected(
                base::ConnError(base::ConnErrorKind::Timeout,
                                fmt::format("{}: tunnel({}) did not confirm upstream connect within {}s",
                                            purpose, routed, wait_text)));
        case Confirmation::Closed:
            // A close also counts against the routed upstream, then falls through to the fallback.
            record_failure(routed);
            break;
    }
    // Without a fallback, the close ends setup as Refused.
    if (!request.fallback) {
        co_return tl::unexpected(
            base::ConnError(base::ConnErrorKind::Refused,
                            fmt::format("{}: tunnel({}) closed during HTTP CONNECT setup", purpose, routed)));
    }

    const std::string fallback = *request.fallback;
    base::diag::log_route_line(
        fmt::format("warn: {}: tunnel({}) closed during HTTP CONNECT setup; retrying fallback tunnel({})",
                    purpose, routed, fallback));
    // The same open request, initial data included, goes to the fallback.
    auto retried = co_await opener(purpose, fallback, request.open);
    if (!retried) co_return tl::unexpected(std::move(retried.error()));
    ConfirmResult again =
        co_await await_connect_confirmation(retried->stream, retried->caps.connect_confirm(), timings);
    gave_up = base::gave_up(co_await asio::this_coro::cancellation_state);
    if (gave_up) co_return tl::unexpected(base::ConnError::cancelled(fmt::format("{}: cancelled", purpose)));
    switch (again.outcome) {
        case Confirmation::Confirmed:
            co_return EstablishedTunnel(std::move(*retried), std::move(again.first));
        case Confirmation::NotConfirmed:
            co_return tl::unexpected(base::ConnError(
                base::ConnErrorKind::Timeout,
                fmt::format("{}: fallback tunnel({}) did not confirm upstream connect within {}s", purpose,
                            fallback, wait_text)));
        case Confirmation::Closed:
            break;
    }
    // A second close ends setup as Refused.
    co_return tl::unexpected(base::ConnError(
        base::ConnErrorKind::Refused,
        fmt::format("{}: fallback tunnel({}) closed during HTTP CONNECT setup", purpose, fallback)));
}

asio::awaitable<Result> serve_http_proxy(tcp::socket client, std::shared_ptr<const InboundContext> ctx,
                                         HttpProxyTimings timings) {
    // Every head failure, whether timeout, early EOF, oversize or a read error, gets 408.
    auto head = co_await read_request_head(client, timings.head_deadline);
    if (!head) {
        co_await respond(client, http::kRequestTimeout);
        co_return Result{};
    }
    auto request = http::parse_request(head->head, head->leftover);
    if (!request) {
        co_await respond(client, http::kBadRequest);
        co_return Result{};
    }

    // Names holding control characters were refused with the head; a name written as an address is
    // that address. Fake addresses stand for names; IPv6 is never reachable from here.
    auto target = session::normalize_target(ctx->split_dns.get(), std::move(request->destination));
    // A target that cannot be normalized gets 502.
    if (!target) {
        co_await respond(client, http::kBadGateway);
        co_return Result{};
    }
    request->destination = std::move(*target);
    session::RoutePlan plan = session::plan_route(*ctx, request->destination);
    switch (plan.kind) {
        // A Fail plan is refused the same way as a block, with 403.
        case session::RoutePlan::Kind::Block:
        case session::RoutePlan::Kind::Fail:
            co_await respond(client, http::kForbidden);
            co_return Result{};
        case session::RoutePlan::Kind::Direct:
            co_return co_await direct(client, *ctx, std::move(*request));
        case session::RoutePlan::Kind::Tunnel:
            break;
    }
    // ctx moves into tunnel, which captures it in its opener and failure recorder.
    co_return co_await tunnel(client, std::move(ctx), std::move(*request), plan, timings);
}

}  // namespace zelp::inbound
