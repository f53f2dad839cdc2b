/*
 * Turns a rule match into a concrete route for one connection. `route_connection` asks
 * `RuleSet::match` for a decision and returns Direct or Block at once. For Proxy and Chain it
 * checks the upstream id against the configured upstreams, falling back to `default_upstream` when
 * the id is unknown. It then swaps a degraded upstream for `fallback_upstream`, unless the flow is
 * pinned. Every path logs one route line whose target text comes from `route_target_text`.
 */
#include "routing/route_connection.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/diag.hpp"

namespace zelp::routing {

std::string route_target_text(const RouteHost& host, std::uint16_t port) {
    if (const auto* ip = std::get_if<base::IpAddr>(&host)) {
        // Brackets keep the port's colon apart from the colons inside an IPv6 address, e.g.
        // "[::1]:443".
        if (ip->is_v6()) return fmt::format("[{}]:{}", ip->to_string(), port);
        return fmt::format("{}:{}", ip->to_string(), port);
    }
    // Domain names are printed exactly as given, with no lower-casing or bracketing.
    return fmt::format("{}:{}", std::get<std::string>(host), port);
}

RouteTarget route_connection(const RuleSet& rules, const RouteHost& host, std::uint16_t port,
                             std::optional<std::string_view> process, bool pinned,
                             const config::ValidatedConfig& config, const BreakerCheck& check_degraded) {
    RouteDecision decision = rules.match(host, port, process);
    std::string target = route_target_text(host, port);
    switch (decision.action.kind) {
        case RouteAction::Kind::Direct:
            base::diag::log_route_line(fmt::format("route {} -> direct", target));
            return {RouteTarget::Kind::Direct, {}};
        case RouteAction::Kind::Block:
            base::diag::log_route_line(fmt::format("route {} -> block", target));
            return {RouteTarget::Kind::Block, {}};
        case RouteAction::Kind::Proxy:
        case RouteAction::Kind::Chain:
            // Proxy and Chain both end up as the same Tunnel target, so the difference between the
            // two kinds is not passed on to the caller.
            break;
    }
    std::string upstream = decision.action.upstream;
    const auto& upstreams = config.settings.upstreams;
    bool configured =
        std::any_of(upstreams.begin(), upstreams.end(), [&](const auto& u) { return u.id == upstream; });
    // Unknown ids are not treated as errors here; the route still goes out through the default
    // upstream, with a warning in the log.
    if (!configured) {
        base::diag::log_route_line(
            fmt::format("warn: rule referenced unknown upstream `{}`; using default `{}`", upstream,
                        config.default_upstream));
        upstream = config.default_upstream;
    }
    // An empty checker means no breaker is consulted, so every upstream counts as healthy.
    if (check_degraded && check_degraded(upstream) == BreakerState::Degraded) {
        // A pinned flow stays on its degraded upstream instead of moving to the fallback.
        if (pinned) {
            base::diag::log_route_line(fmt::format(
                "route {} -> tunnel({}) [PINNED, degraded, fallback suppressed]", target, upstream));
            return {RouteTarget::Kind::Tunnel, upstream};
        }
        if (const auto& fallback = config.settings.fallback_upstream) {
            base::diag::log_route_line(fmt::format("route {} -> tunnel({}) [DEGRADED] → fallback tunnel({})",
                                                   target, upstream, *fallback));
            // The fallback's own breaker is not checked before it is returned.
            return {RouteTarget::Kind::Tunnel, *fallback};
        }
        base::diag::log_route_line(
            fmt::format("route {} -> tunnel({}) [DEGRADED, no fallback configured]", target, upstream));
        // With no fallback configured, the degraded upstream is used anyway, so a degraded
        // upstream never turns into a Block.
        return {RouteTarget::Kind::Tunnel, upstream};
    }
    base::diag::log_route_line(fmt::format("route {} -> tunnel({})", target, upstream));
    return {RouteTarget::Kind::Tunnel, upstream};
}

}  // namespace zelp::routing
