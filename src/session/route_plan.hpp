#pragma once
// How a connection is carried once routing has spoken: the one decision every front takes (blocked,
// straight out, or through an upstream with its fallback), in place of a switch in each front.

#include <optional>
#include <string>

#include "routing/route_connection.hpp"
#include "session/session_context.hpp"
#include "tqrdx/target_addr.hpp"

namespace zelp::session {

// What "direct" means for a front. The proxy inbound's sockets always leave over this machine's
// network. TUN traffic leaves around the device only with split_direct and a known physical gateway;
// without split_direct it goes through the tunnel on the default upstream.
struct DirectPolicy {
    bool leaves_directly = true;  // false: direct traffic is tunnelled on the default upstream
    bool path_known = true;       // false: leaving directly is impossible (`unknown_path_error`)
    std::string unknown_path_error;
};

struct RoutePlan {
    enum class Kind {
        Block,   // refused: the front answers its refusal
        Direct,  // a socket over this machine's network
        Tunnel,  // a stream of an upstream
        Fail,    // nothing can carry it: `error` is reported
    };
    Kind kind = Kind::Block;
    std::string upstream;  // Tunnel: the upstream asked for
    std::optional<std::string>
        fallback;  // Tunnel: the configured fallback, when it is another upstream that exists
    bool direct_as_tunnel = false;  // Tunnel: routed direct, but the front tunnels direct traffic
    std::string error;              // Fail

    friend bool operator==(const RoutePlan&, const RoutePlan&) = default;
};

// The plan for a route. `fallback` is kept only when it names another upstream that exists.
RoutePlan plan_route(const routing::RouteTarget& route, const DirectPolicy& direct,
                     const config::ValidatedConfig& config, const upstream::UpstreamClientMap& clients);

// Routes `target` (already normalised) by the rules, the process name and the breakers, then plans it.
RoutePlan plan_route(const SessionContext& ctx, const tqrdx::TargetAddr& target,
                     std::optional<std::string_view> process = std::nullopt, bool pinned = false,
                     const DirectPolicy& direct = {});

}  // namespace zelp::session
