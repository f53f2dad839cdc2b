/*
 * Turns a routing decision into the plan a front acts on. The context overload first routes the
 * target through route_connection, using the breaker test built over the upstream clients. It then
 * hands the result to the plain overload, which maps Block, Tunnel and Direct. Every tunnel plan
 * is built by tunnel_on, so each one gets its fallback from usable_fallback.
 */
#include "session/route_plan.hpp"

#include "session/target.hpp"
#include "upstream/open_stream.hpp"

namespace zelp::session {

namespace {

// The fallback is computed before upstream is moved into the plan, because usable_fallback still
// reads it.
RoutePlan tunnel_on(std::string upstream, const config::ValidatedConfig& config,
                    const upstream::UpstreamClientMap& clients) {
    RoutePlan plan;
    plan.kind = RoutePlan::Kind::Tunnel;
    plan.fallback = upstream::usable_fallback(clients, config, upstream);
    plan.upstream = std::move(upstream);
    return plan;
}

}  // namespace

RoutePlan plan_route(const routing::RouteTarget& route, const DirectPolicy& direct,
                     const config::ValidatedConfig& config, const upstream::UpstreamClientMap& clients) {
    RoutePlan plan;
    switch (route.kind) {
        case routing::RouteTarget::Kind::Block:
            plan.kind = RoutePlan::Kind::Block;
            break;
        case routing::RouteTarget::Kind::Tunnel:
            plan = tunnel_on(route.upstream, config, clients);
            break;
        case routing::RouteTarget::Kind::Direct:
            // leaves_directly is checked before path_known: direct traffic from a front that
            // tunnels it rides the default upstream and is flagged, whatever path_known says.
            if (!direct.leaves_directly) {
                plan = tunnel_on(config.default_upstream, config, clients);
                plan.direct_as_tunnel = true;
            } else if (direct.path_known) {
                plan.kind = RoutePlan::Kind::Direct;
            } else {
                plan.kind = RoutePlan::Kind::Fail;
                plan.error = direct.unknown_path_error;
            }
            break;
    }
    return plan;
}

RoutePlan plan_route(const SessionContext& ctx, const tqrdx::TargetAddr& target,
                     std::optional<std::string_view> process, bool pinned, const DirectPolicy& direct) {
    routing::RouteTarget route =
        routing::route_connection(*ctx.rules, route_host(target), target.port, process, pinned, *ctx.config,
                                  breaker_check(ctx.clients));
    return plan_route(route, direct, *ctx.config, *ctx.clients);
}

}  // namespace zelp::session
