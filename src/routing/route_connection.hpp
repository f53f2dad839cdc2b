#pragma once
// The routing decision of one connection or flow, with the upstream resolved: unknown ids go to the
// default upstream, a degraded upstream to the fallback (unless the flow is pinned), and the route line
// is printed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/validation.hpp"
#include "routing/rule_set.hpp"

namespace zelp::routing {

enum class BreakerState { Healthy, Degraded };
// Tests an upstream's circuit breaker without waiting: Degraded only while it is open. Clearing an
// expired breaker is the checker's business. Supplied by the upstream clients.
using BreakerCheck = std::function<BreakerState(const std::string& upstream_id)>;

struct RouteTarget {
    enum class Kind { Direct, Block, Tunnel };
    Kind kind = Kind::Direct;
    std::string upstream;  // Tunnel
    friend bool operator==(const RouteTarget&, const RouteTarget&) = default;
};

// "host:port", or "[v6]:port".
std::string route_target_text(const RouteHost& host, std::uint16_t port);

RouteTarget route_connection(const RuleSet& rules, const RouteHost& host, std::uint16_t port,
                             std::optional<std::string_view> process, bool pinned,
                             const config::ValidatedConfig& config, const BreakerCheck& check_degraded);

}  // namespace zelp::routing
