// The one plan every front takes from a route: blocked, direct (or tunnelled when the front cannot
// leave directly), or tunnelled with the configured fallback when that is another upstream that exists.

#include "session/route_plan.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zelp::session {
namespace {

using routing::RouteTarget;

// add files an UpstreamClient under the given id, and only ids added this way count as upstreams
// that exist for plan_route; every client shares the same config and counters.
struct Fixture {
    std::shared_ptr<config::ValidatedConfig> cfg = std::make_shared<config::ValidatedConfig>();
    upstream::UpstreamClientMap clients;
    std::shared_ptr<base::TransportCounters> counters = std::make_shared<base::TransportCounters>();

    void add(const std::string& id) {
        config::UpstreamConfig u;
        u.id = id;
        clients.emplace(id, std::make_shared<upstream::UpstreamClient>(u, cfg, counters));
    }
};

TEST(RoutePlan, EachRouteUnderEachDirectPolicy) {
    Fixture fx;
    fx.add("main");
    fx.add("backup");
    // main is the upstream that carries a direct route when the front cannot leave directly;
    // backup is the fallback offered to tunnels on any other upstream.
    fx.cfg->default_upstream = "main";
    fx.cfg->settings.fallback_upstream = "backup";
    using K = RoutePlan::Kind;
    const RouteTarget block{RouteTarget::Kind::Block, {}};
    const RouteTarget direct{RouteTarget::Kind::Direct, {}};
    const RouteTarget to_main{RouteTarget::Kind::Tunnel, "main"};
    const RouteTarget to_backup{RouteTarget::Kind::Tunnel, "backup"};
    // A default-constructed policy lets a direct route stay Direct, as the "direct" case expects.
    const DirectPolicy leaves{};
    DirectPolicy tunnelled;
    tunnelled.leaves_directly = false;
    DirectPolicy no_path;
    // With no known path, a direct route becomes Fail and the plan carries unknown_path_error
    // unchanged.
    no_path.path_known = false;
    no_path.unknown_path_error = "no way out";
    struct Case {
        const char* name;
        RouteTarget route;
        DirectPolicy policy;
        // Compared whole: kind, upstream, fallback, a flag that is true only when the default
        // upstream carries a direct route, and the error text.
        RoutePlan plan;
    };
    const std::vector<Case> cases = {
        {"block", block, leaves, {K::Block, "", std::nullopt, false, ""}},
        {"tunnel with its fallback", to_main, leaves, {K::Tunnel, "main", "backup", false, ""}},
        {"a tunnel on the fallback has no fallback",
         to_backup,
         leaves,
         {K::Tunnel, "backup", std::nullopt, false, ""}},
        {"direct", direct, leaves, {K::Direct, "", std::nullopt, false, ""}},
        {"direct carried by the default upstream",
         direct,
         tunnelled,
         {K::Tunnel, "main", "backup", true, ""}},
        {"direct with no way out", direct, no_path, {K::Fail, "", std::nullopt, false, "no way out"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plan_route(c.route, c.policy, *fx.cfg, fx.clients), c.plan) << c.name;

    // A fallback the configuration names but no client serves is no fallback.
    fx.cfg->settings.fallback_upstream = "gone";
    // "gone" has no entry in fx.clients, so the tunnel to main gets no fallback even though one is
    // configured.
    EXPECT_EQ(plan_route(to_main, leaves, *fx.cfg, fx.clients).fallback, std::nullopt);
}

}  // namespace
}  // namespace zelp::session
