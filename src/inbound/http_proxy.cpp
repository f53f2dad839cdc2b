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
#include "inbound/direct_connection.hpp"
#include "inbound/http_request.hpp"
#include "inbound/target_screen.hpp"

namespace zelp::inbound {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
using Result = tl::expected<void, std::string>;

constexpr std::string_view kConnectPurpose = "open HTTP CONNECT stream";
constexpr std::string_view kPlainPurpose = "open HTTP proxy stream";

// A fixed response; a client that cannot take it is going away anyway.
asio::awaitable<void> respond(tcp::socket& client, std::string_view response) {
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(response.data(), response.size()), kTuple);
    (void)n;
    if (!ec) {
        std::error_code ignored;
        client.shutdown(tcp::socket::shutdown_send, ignored);
    }
}

asio::awaitable<tl::expected<RequestHead, std::string>> read_head_unbounded(tcp::socket& client) {
    std::string buffer;
    buffer.reserve(http::kHeadReadSize);
    std::array<char, http::kHeadReadSize> chunk;
    for (;;) {
        auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk), kTuple);
        if (ec == asio::error::eof) co_return tl::unexpected(std::string("early eof reading HTTP request"));
        if (ec) co_return tl::unexpected(base::os_error_text(ec));
        buffer.append(chunk.data(), n);
        // A complete head within the limit is taken even when the same read brought bytes past the
        // limit: whether it does depends only on how the client's writes were split.
        if (auto end = http::head_end(buffer); end && *end <= http::kHeadLimit) {
            RequestHead out;
            out.leftover = buffer.substr(*end);
            buffer.resize(*end);
            out.head = std::move(buffer);
            co_return out;
        }
        if (buffer.size() > http::kHeadLimit)
            co_return tl::unexpected(std::string("HTTP request head too large"));
    }
}

asio::awaitable<void> read_into(mux::MuxStream& stream, std::optional<mux::StreamRead>& out) {
    out = co_await stream.read();
}

// "10" for whole seconds, "0.25" otherwise.
std::string seconds_text(std::chrono::steady_clock::duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000);
    return fmt::format("{}", static_cast<double>(ms) / 1000.0);
}

bool is_ipv6(const tqrdx::TargetAddr& t) {
    return t.kind == tqrdx::TargetAddr::Kind::Ipv6;
}

asio::awaitable<tl::expected<upstream::OpenedStream, std::string>> open_through(
    std::shared_ptr<const InboundContext> ctx, std::string purpose, std::string upstream_id,
    tqrdx::StreamOpen open) {
    co_return co_await upstream::open_stream(*ctx->clients, *ctx->config, std::move(purpose),
                                             std::move(upstream_id), std::move(open));
}

// The fallback a CONNECT may move to when its stream closes during setup.
std::optional<std::string> usable_fallback(const InboundContext& ctx, const std::string& routed) {
    const auto& fallback = ctx.config->settings.fallback_upstream;
    if (!fallback || *fallback == routed || !ctx.clients->contains(*fallback)) return std::nullopt;
    return fallback;
}

asio::awaitable<Result> tunnel(tcp::socket& client, std::shared_ptr<const InboundContext> ctx,
                               http::ProxyRequest request, std::string upstream_id,
                               HttpProxyTimings timings) {
    // What does not fit into the open request follows it as stream data.
    std::string& data = request.initial_data;
    const std::size_t carried = std::min(data.size(), tqrdx::kMaxInitialData);
    base::Bytes remainder(data.begin() + static_cast<std::ptrdiff_t>(carried), data.end());

    TunnelRequest setup;
    setup.purpose = request.is_connect ? kConnectPurpose : kPlainPurpose;
    setup.fallback = usable_fallback(*ctx, upstream_id);
    setup.upstream_id = std::move(upstream_id);
    setup.is_connect = request.is_connect;
    setup.open.target = request.destination;
    setup.open.set_initial_data(
        base::Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(carried)));

    StreamOpener opener = [ctx](std::string purpose, std::string id, tqrdx::StreamOpen open) {
        return open_through(ctx, std::move(purpose), std::move(id), std::move(open));
    };
    std::shared_ptr<const upstream::UpstreamClientMap> clients = ctx->clients;
    FailureRecorder record = [clients](const std::string& id) {
        auto it = clients->find(id);
        if (it != clients->end()) it->second->health().record_failure(std::chrono::steady_clock::now());
    };
    auto established =
        co_await establish_tunnel(std::move(setup), std::move(opener), std::move(record), timings);
    if (!established) co_return tl::unexpected(fmt::format("open stream failed: {}", established.error()));

    mux::MuxStream& stream = established->opened.stream;
    ctx->counters->add(base::Counter::DataBytesSent, carried);
    if (!remainder.empty()) {
        const std::size_t n = remainder.size();
        auto written = co_await stream.write(std::move(remainder));
        if (!written) co_return tl::unexpected(written.error().display());
        ctx->counters->add(base::Counter::DataBytesSent, n);
    }
    if (request.is_connect) {
        auto [ec, n] = co_await asio::async_write(client, asio::buffer(http::kConnectionEstablished), kTuple);
        (void)n;
        if (ec) co_return tl::unexpected(base::os_error_text(ec));
    }
    co_return co_await relay_stream(client, stream, *ctx->counters, std::move(established->first),
                                    std::move(request.body));
}

// A direct request: the target's addresses are known before anything is answered, so this client's
// own listener or a blocked address gets 403 instead of a connection.
asio::awaitable<Result> direct(tcp::socket& client, const InboundContext& ctx, http::ProxyRequest request) {
    auto endpoints = co_await resolve_direct_target(request.destination, ctx.direct_resolver());
    if (!endpoints) {
        // As a failed connect after the 200 always did: the client sees its tunnel close.
        if (request.is_connect) {
            auto [ec, n] = co_await asio::async_write(client, asio::buffer(http::kConnectionEstablished), kTuple);
            (void)ec;
            (void)n;
        }
        co_return tl::unexpected(std::move(endpoints.error()));
    }
    auto allowed = screen_direct_endpoints(std::move(*endpoints), ctx, request.destination);
    if (allowed.empty()) {
        co_await respond(client, http::kForbidden);
        co_return Result{};
    }
    if (request.is_connect) {
        auto [ec, n] = co_await asio::async_write(client, asio::buffer(http::kConnectionEstablished), kTuple);
        (void)n;
        if (ec) co_return Result{};  // the client left before its tunnel existed
    }
    co_return co_await run_direct_connection(client, std::move(allowed), std::move(request.initial_data), *ctx.counters,
                                             std::move(request.body));
}

}  // namespace

asio::awaitable<tl::expected<RequestHead, std::string>> read_request_head(
    tcp::socket& client, std::chrono::steady_clock::duration deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto raced = co_await (read_head_unbounded(client) || timer.async_wait(kTuple));
    if (raced.index() == 1) co_return tl::unexpected(std::string("timeout reading HTTP request head"));
    co_return std::move(std::get<0>(raced));
}

asio::awaitable<ConfirmResult> await_connect_confirmation(mux::MuxStream& stream, bool server_confirms,
                                                          const HttpProxyTimings& timings) {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             server_confirms ? timings.confirm_wait : timings.unconfirmed_wait);
    // The read stores what it got before the race is decided, so a message that lands just as the
    // timer fires is kept rather than dropped with the losing branch.
    std::optional<mux::StreamRead> got;
    co_await (read_into(stream, got) || timer.async_wait(kTuple));
    ConfirmResult out;
    if (!got) {
        out.outcome = server_confirms ? Confirmation::NotConfirmed : Confirmation::Confirmed;
    } else if (got->status == mux::ReadStatus::Data) {
        out.outcome = Confirmation::Confirmed;
        out.first = std::move(got->data);
    } else {
        out.outcome = Confirmation::Closed;
    }
    co_return out;
}

asio::awaitable<tl::expected<EstablishedTunnel, std::string>> establish_tunnel(TunnelRequest request,
                                                                               StreamOpener opener,
                                                                               FailureRecorder record_failure,
                                                                               HttpProxyTimings timings) {
    const std::string purpose = request.purpose;
    const std::string routed = request.upstream_id;
    const std::string wait_text = seconds_text(timings.confirm_wait);

    auto opened = co_await opener(purpose, routed, request.open);
    if (!opened) co_return tl::unexpected(std::move(opened.error()));
    if (!request.is_connect) co_return EstablishedTunnel(std::move(*opened), std::nullopt);

    ConfirmResult confirm =
        co_await await_connect_confirmation(opened->stream, opened->caps.connect_confirm(), timings);
    // A caller that gave up learned nothing about the upstream.
    bool gave_up = base::gave_up(co_await asio::this_coro::cancellation_state);
    if (gave_up) co_return tl::unexpected(fmt::format("{}: cancelled", purpose));
    switch (confirm.outcome) {
        case Confirmation::Confirmed:
            co_return EstablishedTunnel(std::move(*opened), std::move(confirm.first));
        case Confirmation::NotConfirmed:
            record_failure(routed);
            co_return tl::unexpected(fmt::format("{}: tunnel({}) did not confirm upstream connect within {}s",
                                                 purpose, routed, wait_text));
        case Confirmation::Closed:
            record_failure(routed);
            break;
    }
    if (!request.fallback) {
        co_return tl::unexpected(
            fmt::format("{}: tunnel({}) closed during HTTP CONNECT setup", purpose, routed));
    }

    const std::string fallback = *request.fallback;
    base::diag::log_route_line(
        fmt::format("warn: {}: tunnel({}) closed during HTTP CONNECT setup; retrying fallback tunnel({})",
                    purpose, routed, fallback));
    auto retried = co_await opener(purpose, fallback, request.open);
    if (!retried) co_return tl::unexpected(std::move(retried.error()));
    ConfirmResult again =
        co_await await_connect_confirmation(retried->stream, retried->caps.connect_confirm(), timings);
    gave_up = base::gave_up(co_await asio::this_coro::cancellation_state);
    if (gave_up) co_return tl::unexpected(fmt::format("{}: cancelled", purpose));
    switch (again.outcome) {
        case Confirmation::Confirmed:
            co_return EstablishedTunnel(std::move(*retried), std::move(again.first));
        case Confirmation::NotConfirmed:
            co_return tl::unexpected(
                fmt::format("{}: fallback tunnel({}) did not confirm upstream connect within {}s", purpose,
                            fallback, wait_text));
        case Confirmation::Closed:
            break;
    }
    co_return tl::unexpected(
        fmt::format("{}: fallback tunnel({}) closed during HTTP CONNECT setup", purpose, fallback));
}

asio::awaitable<Result> serve_http_proxy(tcp::socket client, std::shared_ptr<const InboundContext> ctx,
                                         HttpProxyTimings timings) {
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
    std::optional<tqrdx::TargetAddr> target = normalize_client_target(std::move(request->destination));
    if (target) target = unfake_target(*ctx, *target);
    if (!target || is_ipv6(*target)) {
        co_await respond(client, http::kBadGateway);
        co_return Result{};
    }
    request->destination = std::move(*target);

    routing::RouteTarget route = ctx->route(request->destination);
    switch (route.kind) {
        case routing::RouteTarget::Kind::Block:
            co_await respond(client, http::kForbidden);
            co_return Result{};
        case routing::RouteTarget::Kind::Direct:
            co_return co_await direct(client, *ctx, std::move(*request));
        case routing::RouteTarget::Kind::Tunnel:
            break;
    }
    co_return co_await tunnel(client, std::move(ctx), std::move(*request), std::move(route.upstream),
                              timings);
}

}  // namespace zelp::inbound
