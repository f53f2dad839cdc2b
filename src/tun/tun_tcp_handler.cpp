#include "tun/tun_tcp_handler.hpp"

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
#include "inbound/handler_error.hpp"
#include "inbound/inbound_context.hpp"
#include "tqrdx/stream_open.hpp"
#include "tun/tun_relay.hpp"
#include "upstream/open_stream.hpp"

namespace zelp::tun {

namespace {

using asio::ip::tcp;
using Result = tl::expected<void, std::string>;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

routing::RouteHost route_host(const tqrdx::TargetAddr& target) {
    if (target.kind == tqrdx::TargetAddr::Kind::Domain) return routing::RouteHost(target.domain);
    return routing::RouteHost(base::IpAddr::v4({target.ip[0], target.ip[1], target.ip[2], target.ip[3]}));
}

// The IPv4 addresses to try for a direct target, in order: a name through the egress resolver (it
// blocks, so it runs on the blocking pool).
asio::awaitable<tl::expected<std::vector<base::IpAddr>, std::string>> direct_addresses(
    const TunTcpContext& ctx, const tqrdx::TargetAddr& target, const base::IpAddr& gateway) {
    using Addresses = std::vector<base::IpAddr>;
    if (target.kind != tqrdx::TargetAddr::Kind::Domain) {
        co_return Addresses{base::IpAddr::v4({target.ip[0], target.ip[1], target.ip[2], target.ip[3]})};
    }
    Addresses out;
    if (ctx.egress_resolver) {
        auto lookup = [resolver = ctx.egress_resolver, name = target.domain, gateway] {
            return resolver->lookup(name, gateway);
        };
        tl::expected<Addresses, dns::EgressError> answer = tl::unexpected(dns::EgressError(dns::EgressError::Kind::NoAnswer));
        try {
            answer = co_await base::run_blocking(std::move(lookup));
        } catch (const std::exception& e) {
            co_return tl::unexpected(std::string(e.what()));
        }
        if (!answer) co_return tl::unexpected(answer.error().display());
        for (const base::IpAddr& ip : *answer) {
            if (ip.is_v4()) out.push_back(ip);
        }
    }
    if (out.empty()) co_return tl::unexpected(std::string("no addresses resolved"));
    co_return out;
}

// A direct connection to the target's first IPv4 address that answers; the last failure otherwise.
asio::awaitable<tl::expected<tcp::socket, std::string>> connect_direct(const TunTcpContext& ctx,
                                                                       const tqrdx::TargetAddr& target) {
    const base::IpAddr gateway = *ctx.egress->physical_gateway;
    auto addresses = co_await direct_addresses(ctx, target, gateway);
    if (!addresses) co_return tl::unexpected(std::move(addresses.error()));
    std::string last_error;
    for (const base::IpAddr& ip : *addresses) {
        const base::SocketAddr at(ip, target.port);
        auto connected = co_await connect_direct_tcp(*ctx.egress, at, ctx.direct_connect_deadline);
        if (connected) co_return std::move(*connected);
        last_error = std::move(connected.error());
    }
    co_return tl::unexpected(std::move(last_error));
}

asio::awaitable<Result> carry_tunnelled(const TunTcpContext& ctx, TunTcpStream& app, const tqrdx::TargetAddr& target,
                                        const TunTcpPlan& plan) {
    tqrdx::StreamOpen open;
    open.command = tqrdx::kCommandTcpConnect;
    open.target = target;  // no initial data: the application's first bytes follow as stream data
    // named: no temporary inside co_await
    auto open_op = upstream::open_stream(*ctx.clients, *ctx.config, plan.purpose, plan.upstream, std::move(open));
    auto opened = co_await std::move(open_op);
    if (!opened) co_return tl::unexpected(std::move(opened.error()));
    co_return co_await relay_tun_stream(app, opened->stream, *ctx.counters);
}

asio::awaitable<Result> carry_direct(const TunTcpContext& ctx, TunTcpStream& app, const tqrdx::TargetAddr& target) {
    auto socket = co_await connect_direct(ctx, target);
    if (!socket) co_return tl::unexpected(std::move(socket.error()));
    std::error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);  // the application's own segments set the pace
    co_return co_await relay_tun_socket(app, *socket, *ctx.counters);
}

asio::awaitable<Result> carry(const TunTcpContext& ctx, TunTcpStream& app, const tqrdx::TargetAddr& target,
                              const TunTcpPlan& plan) {
    switch (plan.kind) {
        case TunTcpPlan::Kind::Close:
            break;
        case TunTcpPlan::Kind::Fail:
            co_return tl::unexpected(plan.error);
        case TunTcpPlan::Kind::Tunnel:
            co_return co_await carry_tunnelled(ctx, app, target, plan);
        case TunTcpPlan::Kind::Direct:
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

asio::awaitable<std::optional<routing::ProcessInfo>> owner_of(const TunTcpContext& ctx, base::SocketAddr source) {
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
        return TunTcpTarget{std::nullopt, fmt::format("tun-tcp: drop IPv6 flow {}:{} because ZELP egress is IPv4-only",
                                                      destination.ip().to_string(), destination.port())};
    }
    auto target = inbound::unfake_target(split_dns, tqrdx::TargetAddr::from_ip(destination.ip(), destination.port()));
    return TunTcpTarget{std::move(target), std::nullopt};
}

TunTcpPlan plan_tun_tcp(const routing::RouteTarget& route, bool split_direct, bool gateway_known,
                        const std::string& default_upstream) {
    TunTcpPlan plan;
    switch (route.kind) {
        case routing::RouteTarget::Kind::Block:
            plan.kind = TunTcpPlan::Kind::Close;
            break;
        case routing::RouteTarget::Kind::Tunnel:
            plan.kind = TunTcpPlan::Kind::Tunnel;
            plan.upstream = route.upstream;
            plan.purpose = "tun: open stream";
            break;
        case routing::RouteTarget::Kind::Direct:
            if (!split_direct) {
                plan.kind = TunTcpPlan::Kind::Tunnel;
                plan.upstream = default_upstream;
                plan.purpose = "tun: open stream (direct-to-tunnel)";
            } else if (gateway_known) {
                plan.kind = TunTcpPlan::Kind::Direct;
            } else {
                plan.kind = TunTcpPlan::Kind::Fail;
                plan.error = "tun: split_direct enabled but physical gateway is unknown";
            }
            break;
    }
    return plan;
}

std::optional<std::string> tun_tcp_error_line(std::string_view error_text, bool verbose_routes) {
    if (inbound::is_noise_error(error_text) && !verbose_routes) return std::nullopt;
    return fmt::format("tun tcp: {}", error_text);
}

asio::awaitable<void> run_tun_tcp_handler(std::shared_ptr<const TunTcpContext> ctx, NewTcpConnection connection) {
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
            base::diag::line(fmt::format("tun tcp: refused a connection to {} from this client's own direct socket "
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
    routing::RouteTarget route = routing::route_connection(*ctx->rules, route_host(target), target.port, name, pinned,
                                                           *ctx->config, inbound::breaker_check(ctx->clients));
    const bool gateway_known = ctx->egress && ctx->egress->physical_gateway.has_value();
    TunTcpPlan plan = plan_tun_tcp(route, ctx->split_direct, gateway_known, ctx->config->default_upstream);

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
        asio::co_spawn(base::make_connection_strand(queue->get_executor()), run_tun_tcp_handler(ctx, std::move(connection)),
                       asio::detached);
    }
}

}  // namespace zelp::tun
