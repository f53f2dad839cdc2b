/*
 * Checks the outcome of gateway discovery, parses the adapter's address text, and only then fills
 * in and applies the route plan. Each refusal prints one line and returns nothing, so TUN mode
 * goes on without managed routes.
 */
#include "platform/tun_route_setup.hpp"

#include <fmt/format.h>

#include "base/diag.hpp"
#include "platform/split_cidr.hpp"

namespace zelp::platform {

std::optional<TunAddress> parse_tun_address(std::string_view address) {
    std::size_t slash = address.find('/');
    std::string_view host = address.substr(0, slash);
    if (host.empty() || host.size() > 15) return std::nullopt;
    auto ip = base::parse_ipv4(host);
    if (!ip) return std::nullopt;
    std::optional<std::uint8_t> prefix;
    if (slash != std::string_view::npos) prefix = parse_prefix_length(address.substr(slash + 1));
    return TunAddress{*ip, prefix.value_or(24)};
}

std::optional<RouteGuard> set_up_tun_routes(const RouteTools& tools, const GatewayDiscovery& discovery,
                                            std::string_view address, TunNetworkPlan plan) {
    // The outer error means the discovery worker failed. An empty inner value means it ran but
    // found no gateway.
    if (!discovery) {
        base::diag::line(
            fmt::format("tun: route setup failed: gateway discovery task failed: {}", discovery.error()));
        return std::nullopt;
    }
    if (!*discovery) {
        base::diag::line("tun: route setup failed: could not discover physical default gateway");
        return std::nullopt;
    }
    auto tun = parse_tun_address(address);
    if (!tun) {
        base::diag::line(fmt::format("tun: route setup failed: invalid TUN address `{}`", address));
        return std::nullopt;
    }
    // These replace whatever gateway, address and prefix the caller's plan carried.
    plan.gateway = **discovery;
    plan.tun_address = tun->address;
    plan.prefix_len = tun->prefix_len;
    auto guard = tools.apply_tun_network(std::move(plan));
    if (!guard) {
        base::diag::line(fmt::format("tun: route setup failed, continuing without managed routes: {}",
                                     guard.error().display()));
        return std::nullopt;
    }
    base::diag::line(fmt::format("zelp-tun: routes applied (gateway {})", (*discovery)->to_string()));
    return std::move(*guard);
}

}  // namespace zelp::platform
