/*
 * Helpers over the shared inbound context: the direct resolver, a routing decision for a target,
 * and mapping a fake-range IPv4 target back to its domain. The breaker check keeps the upstream
 * client map alive in its closure and reads each client's health at call time.
 */
#include "inbound/inbound_context.hpp"

#include "gameboost/payload_shapes.hpp"

namespace zelp::inbound {

const dns::DirectResolver* InboundContext::direct_resolver() const {
    // Null unless the DNS settings exist and split DNS was set up.
    if (!config->settings.dns || !split_dns) return nullptr;
    return split_dns->resolver.get();
}

routing::RouteTarget InboundContext::route(const tqrdx::TargetAddr& target) const {
    // An IPv4 target uses only the first four bytes of its ip array.
    routing::RouteHost host = target.kind == tqrdx::TargetAddr::Kind::Domain
                                  ? routing::RouteHost(target.domain)
                                  : routing::RouteHost(target.kind == tqrdx::TargetAddr::Kind::Ipv4
                                                           ? base::IpAddr::v4({target.ip[0], target.ip[1], target.ip[2],
                                                                               target.ip[3]})
                                                           : base::IpAddr::v6(target.ip));
    return routing::route_connection(*rules, host, target.port, std::nullopt, false, *config, breaker_check(clients));
}

std::optional<tqrdx::TargetAddr> unfake_target(const InboundContext& ctx, const tqrdx::TargetAddr& target) {
    return unfake_target(ctx.split_dns.get(), target);
}

std::optional<tqrdx::TargetAddr> unfake_target(const split_dns::SplitDnsState* split_dns,
                                               const tqrdx::TargetAddr& target) {
    // Only IPv4 addresses can be fake; domains and IPv6 pass through unchanged.
    if (target.kind != tqrdx::TargetAddr::Kind::Ipv4) return target;
    base::IpAddr ip = base::IpAddr::v4({target.ip[0], target.ip[1], target.ip[2], target.ip[3]});
    if (!gameboost::is_fake_ip_range(ip)) return target;
    auto name = split_dns ? split_dns->pool->reverse_lookup(ip) : std::nullopt;
    // A fake address with no split DNS state, or no reverse entry in the pool, yields nothing
    // rather than the fake IP itself.
    if (!name) return std::nullopt;
    return tqrdx::TargetAddr::from_domain(std::move(*name), target.port);
}

routing::BreakerCheck breaker_check(std::shared_ptr<const upstream::UpstreamClientMap> clients) {
    return [clients = std::move(clients)](const std::string& id) {
        auto it = clients->find(id);
        // An upstream id missing from the map counts as healthy.
        if (it == clients->end()) return routing::BreakerState::Healthy;
        bool degraded = it->second->health().check_degraded(std::chrono::steady_clock::now());
        return degraded ? routing::BreakerState::Degraded : routing::BreakerState::Healthy;
    };
}

}  // namespace zelp::inbound
