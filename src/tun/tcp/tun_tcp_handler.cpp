#include "tun/tcp/tun_tcp_handler.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <utility>
#include <vector>

#include "base/blocking_work.hpp"
#include "base/diag.hpp"
#include "base/strand.hpp"
#include "session/direct_opener.hpp"
#include "session/failure_line.hpp"
#include "session/relay.hpp"
#include "session/socket_end.hpp"
#include "session/stream_end.hpp"
#include "session/stream_opener.hpp"
#include "session/target.hpp"
#include "tqrdx/stream_open.hpp"
#include "tun/tcp/tun_end.hpp"

namespace zelp::tun {

namespace {

using asio::ip::tcp;
using Result = tl::expected<void, base::ConnError>;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The IPv4 endpoints to try for a direct target, in order: a name through the egress resolver (it
// blocks, so it runs on the blocking pool).
asio::awaitable<tl::expected<session::Endpoints, base::ConnError>> direct_endpoints(
    const TunTcpContext& ctx, const tqrdx::TargetAddr& target, const base::IpAddr& gateway) {
    session::Endpoints out;
    auto add = [&out, port = target.port](const base::IpAddr& ip) {
        out.emplace_back(asio::ip::make_address_v4(ip.v4_bytes()), port);
    };
    if (target.kind != tqrdx::TargetAddr::Kind::Domain) {
        add(base::IpAddr::v4({target.ip[0], target.ip[1], target.ip[2], target.ip[3]}));
        co_return out;
    }
    if (ctx.egress_resolver) {
        auto lookup = [resolver = ctx.egress_resolver, name = target.domain, gateway] {
            return resolver->lookup(name, gateway);
        };
        tl::expected<std::vector<base::IpAddr>, dns::EgressError> answer =
            tl::unexpected(dns::EgressError(dns::EgressError::Kind::NoAnswer));
        try {
            answer = co_await base::run_blocking(std::move(lookup));
        } catch (const std::exception& e) {
            co_return tl::unexpected(base::ConnError::io(e.what()));
        }
        if (!answer) co_return tl::unexpected(base::ConnError::io(answer.error().display()));
        for (const base::IpAddr& ip : *answer) {
            if (ip.is_v4()) add(ip);
        }
    }
    if (out.empty())
        co_return tl::unexpected(base::ConnError(base::ConnErrorKind::Refused, "no addresses resolved"));
    co_return out;
}

// The connector of direct sockets: kept off the device, with the handler's connect deadline. The
// context travels as a parameter: a lambda's captures would die with the closure first.
asio::awaitable<tl::expected<tcp::socket, base::ConnError>> connect_around_device(
    std::shared_ptr<const DirectEgress> egress, std::chrono::steady_clock::duration deadline,
    tcp::endpoint at) {
    const base::SocketAddr target(base::IpAddr::v4(at.address().to_v4().to_bytes()), at.port());
    auto connecting = connect_direct_tcp(*egress, target, deadline);  // named: no temporary inside co_await
    co_return co_await std::move(connecting);
}

asio::awaitable<Result> carry_tunnelled(const TunTcpContext& ctx, TunTcpStream& app,
                                        const tqrdx::TargetAddr& target, const session::RoutePlan& plan) {
    tqrdx::StreamOpen open;
    open.command = tqrdx::kCommandTcpConnect;
    open.target = target;  // no initial data: the application's first bytes follow as stream data
    // named: no temporary inside co_await
    auto open_op =
        session::open_pooled(ctx, std::string(tun_open_purpose(plan)), plan.upstream, std::move(open));
    auto opened = co_await std::move(open_op);
    if (!opened) co_return tl::unexpected(std::move(opened.error()));
    TunEnd app_end(app);
    session::RelayOptions options;
    co_return co_await session::relay_with_stream(app_end, opened->stream, *ctx.counters, std::move(options));
}

asio::awaitable<Result> carry_direct(const TunTcpContext& ctx, TunTcpStream& app,
                                     const tqrdx::TargetAddr& target) {
    auto endpoints = co_await direct_endpoints(ctx, target, *ctx.egress->physical_gateway);
    if (!endpoints) co_return tl::unexpected(std::move(endpoints.error()));
    session::DirectConnector connector = [egress = ctx.egress,
                                          deadline = ctx.direct_connect_deadline](tcp::endpoint at) {
        return connect_around_device(egress, deadline, at);
    };
    auto socket =
        co_await session::connect_direct(std::move(*endpoints), connector, session::NoDelay::BestEffort);
    if (!socket) co_return tl::unexpected(std::move(socket.error()));
    TunEnd app_end(app);
    session::RelayOptions options;
    co_return co_await session::relay_with_socket(app_end, *socket, *ctx.counters, std::move(options));
}

asio::awaitable<Result> carry(const TunTcpContext& ctx, TunTcpStream& app, const tqrdx::TargetAddr& target,
                              const session::RoutePlan& plan) {
    switch (plan.kind) {
        case session::RoutePlan::Kind::Block:
            break;
        case session::RoutePlan::Kind::Fail:
            co_return tl::unexpected(base::ConnError(base::ConnErrorKind::Refused, plan.error));
        case session::RoutePlan::Kind::Tunnel:
            co_return co_await carry_tunnelled(ctx, app, target, plan);
        case session::RoutePlan::Kind::Direct:
            co_return co_await carry_direct(ctx, app, target);
    }
    co_return Result{};
}

// The owner of the connection's source socket, if the tables answer within the limit; never fails
// (an unreadable table, or a slow one, is no owner).
// Lookups waiting for or running on the blocking pool, which other work shares: a burst of SYNs routes
// the connections beyond this many without a name rather than queue a table scan for each.
constexpr int kMaxLookupsInFlight = 64;
std::atomic<int> lookups_in_flight{0};

asio::awaitable<std::optional<routing::ProcessInfo>> owner_of(const TunTcpContext& ctx,
                                                              base::SocketAddr source) {
    if (!ctx.processes) co_return std::nullopt;
    if (lookups_in_flight.fetch_add(1, std::memory_order_relaxed) >= kMaxLookupsInFlight) {
        lookups_in_flight.fetch_sub(1, std::memory_order_relaxed);
        co_return std::nullopt;
    }
    // The count drops when the lookup ends, not when the wait for it does.
    auto lookup = [processes = ctx.processes, source]() -> std::optional<routing::ProcessInfo> {
        std::optional<routing::ProcessInfo> found;
        try {
            found = processes->lookup_process(source);
        } catch (const std::exception&) {
        }
        lookups_in_flight.fetch_sub(1, std::memory_order_relaxed);
        return found;
    };
    auto answered = co_await base::run_blocking_within(std::move(lookup), ctx.process_lookup_limit);
    if (!answered) co_return std::nullopt;
    co_return std::move(*answered);
}

}  // namespace

TunTcpTarget tun_tcp_target(const base::SocketAddr& destination, const split_dns::SplitDnsState* split_dns) {
    if (destination.ip().is_v6()) {
        return TunTcpTarget{std::nullopt,
                            fmt::format("tun-tcp: drop IPv6 flow {}:{} because ZELP egress is IPv4-only",
                                        destination.ip().to_string(), destination.port())};
    }
    auto target = session::normalize_target(split_dns,
                                            tqrdx::TargetAddr::from_ip(destination.ip(), destination.port()));
    if (!target) return TunTcpTarget{std::nullopt, std::nullopt};
    return TunTcpTarget{std::move(*target), std::nullopt};
}

session::DirectPolicy tun_direct_policy(bool split_direct, bool gateway_known) {
    session::DirectPolicy policy;
    policy.leaves_directly = split_direct;
    policy.path_known = gateway_known;
    policy.unknown_path_error = "tun: split_direct enabled but physical gateway is unknown";
    return policy;
}

std::string_view tun_open_purpose(const session::RoutePlan& plan) {
    return plan.direct_as_tunnel ? "tun: open stream (direct-to-tunnel)" : "tun: open stream";
}

std::optional<std::string> tun_tcp_error_line(const base::ConnError& error, bool verbose_routes) {
    return session::failure_line("tun tcp: ", error, verbose_routes);
}

asio::awaitable<void> run_tun_tcp_handler(std::shared_ptr<const TunTcpContext> ctx,
                                          NewTcpConnection connection) {
    TunTcpStream app = std::move(connection.stream);
    TunTcpTarget found = tun_tcp_target(to_socket_addr(connection.destination), ctx->split_dns.get());
    if (!found.target) {
        if (found.line) base::diag::line(*found.line);
        co_return;
    }
    const tqrdx::TargetAddr& target = *found.target;

    // One of this client's own direct sockets entered the device: carrying it would open another
    // connection that enters again, until no descriptor is left.
    if (ctx->egress && ctx->egress->connecting->contains(connection.source.port)) {
        if (ctx->loop_lines->admit().print) {
            base::diag::line(
                fmt::format("tun tcp: refused a connection to {} from this client's own direct socket "
                            "(its route leads back into the device)",
                            target.to_string()));
        }
        app.abort();
        co_return;
    }
    std::optional<routing::ProcessInfo> owner = co_await owner_of(*ctx, to_socket_addr(connection.source));

    gameboost::ProcessName name;
    if (owner) name = owner->name;
    const bool pinned = ctx->gameboost && ctx->gameboost->is_gameboost_app(name);
    const bool gateway_known = ctx->egress && ctx->egress->physical_gateway.has_value();
    session::RoutePlan plan =
        session::plan_route(*ctx, target, name, pinned, tun_direct_policy(ctx->split_direct, gateway_known));

    Result carried = co_await carry(*ctx, app, target, plan);
    if (!carried) {
        // What was not carried to its end must not look like a clean end to the application.
        app.abort();
        auto line = tun_tcp_error_line(carried.error(), base::diag::verbose_routes_enabled());
        if (line) base::diag::line(*line);
    }
    // `app` goes now: the application sees the end of the stream (a FIN after what was written).
}

asio::awaitable<void> run_tcp_accept_loop(std::shared_ptr<NewTcpConnectionChannel> queue,
                                          std::shared_ptr<const TunTcpContext> ctx) {
    for (;;) {
        auto receive = queue->async_receive(kTuple);
        auto [ec, connection] = co_await std::move(receive);
        if (ec) co_return;
        asio::co_spawn(base::make_connection_strand(queue->get_executor()),
                       run_tun_tcp_handler(ctx, std::move(connection)), asio::detached);
    }
}

}  // namespace zelp::tun
