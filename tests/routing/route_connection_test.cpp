/*
 * Checks that `route_connection` turns a rule-set decision into a `RouteTarget`. The outcome
 * depends on upstream health reported by a breaker callback, on pinning and on the configured
 * fallback upstream. The tests also check the line written to stderr with and without
 * ZELP_VERBOSE_ROUTES. `config_with` builds a configuration with two upstreams, "main" as the
 * default, and the fallback chosen per case.
 */
#include "routing/route_connection.hpp"

#include <gtest/gtest.h>

#include "routing_fixture.hpp"
#include "support/stderr_capture.hpp"

namespace zelp::routing {
namespace {

using namespace testing_fixture;
using testing_support::ScopedEnv;
using testing_support::StderrCapture;

// Both "main" and "backup" are present so that either can be a fallback or a rule target. Only the
// fallback varies between cases.
config::ValidatedConfig config_with(std::optional<std::string> fallback) {
    config::ValidatedConfig cfg;
    for (const char* id : {"main", "backup"}) {
        config::UpstreamConfig u;
        u.id = id;
        cfg.settings.upstreams.push_back(u);
    }
    cfg.settings.fallback_upstream = std::move(fallback);
    cfg.default_upstream = "main";
    return cfg;
}

TEST(RouteConnection, DecisionsAndLines) {
    auto routing = routing_of({rule().suffix({"direct.test"}), rule().suffix({"blocked.test"}).to("block"),
                               rule().suffix({"backup.test"}).to("chain", "backup")});
    auto set = RuleSet::compile(routing, upstream_ids(), {}, nullptr).value();
    // Builds a breaker check that reports only the upstream `id` as degraded and every other one
    // as healthy.
    auto degraded = [](std::string id) {
        return
            [id](const std::string& u) { return u == id ? BreakerState::Degraded : BreakerState::Healthy; };
    };
    struct Case {
        const char* name;
        RouteHost host;
        bool pinned;
        std::optional<std::string> fallback;
        BreakerCheck check;
        RouteTarget target;
        const char* quiet;    // printed without the verbose switch ("" for nothing)
        const char* verbose;  // printed with it
    };
    // Direct and block decisions always print. A healthy tunnel prints only when verbose. A
    // degraded tunnel that falls back prints in both modes and changes the target. Pinning or a
    // missing fallback keeps "main" and prints only when verbose.
    const std::vector<Case> cases = {
        {"direct",
         name("a.direct.test"),
         false,
         std::nullopt,
         {},
         {RouteTarget::Kind::Direct, {}},
         "route a.direct.test:443 -> direct\n",
         "route a.direct.test:443 -> direct\n"},
        {"blocked",
         name("blocked.test"),
         false,
         std::nullopt,
         {},
         {RouteTarget::Kind::Block, {}},
         "route blocked.test:443 -> block\n",
         "route blocked.test:443 -> block\n"},
        {"healthy",
         name("x.backup.test"),
         false,
         std::nullopt,
         degraded("main"),
         {RouteTarget::Kind::Tunnel, "backup"},
         "",
         "route x.backup.test:443 -> tunnel(backup)\n"},
        {"degraded to fallback",
         addr("10.0.0.1"),
         false,
         "backup",
         degraded("main"),
         {RouteTarget::Kind::Tunnel, "backup"},
         "route 10.0.0.1:443 -> tunnel(main) [DEGRADED] → fallback tunnel(backup)\n",
         "route 10.0.0.1:443 -> tunnel(main) [DEGRADED] → fallback tunnel(backup)\n"},
        {"degraded, pinned",
         addr("10.0.0.1"),
         true,
         "backup",
         degraded("main"),
         {RouteTarget::Kind::Tunnel, "main"},
         "",
         "route 10.0.0.1:443 -> tunnel(main) [PINNED, degraded, fallback suppressed]\n"},
        {"degraded, no fallback",
         addr("10.0.0.1"),
         false,
         std::nullopt,
         degraded("main"),
         {RouteTarget::Kind::Tunnel, "main"},
         "",
         "route 10.0.0.1:443 -> tunnel(main) [DEGRADED, no fallback configured]\n"},
    };
    for (const Case& c : cases) {
        auto cfg = config_with(c.fallback);
        for (bool verbose : {false, true}) {
            // The variable is set to "1" or removed for this pass only, so the quiet and verbose
            // runs of a case do not leak into each other.
            ScopedEnv env("ZELP_VERBOSE_ROUTES", verbose ? std::optional<std::string>("1") : std::nullopt);
            // The capture is opened after the environment change, so it holds only what
            // `route_connection` writes.
            StderrCapture cap;
            RouteTarget t = route_connection(set, c.host, 443, std::nullopt, c.pinned, cfg, c.check);
            EXPECT_EQ(cap.finish(), verbose ? c.verbose : c.quiet) << c.name;
            EXPECT_EQ(t, c.target) << c.name;
        }
    }
}

TEST(RouteConnection, UnknownUpstreamFallsBackToTheDefault) {
    // A rule set compiled against more upstreams than the configuration has now.
    std::vector<std::string> ids = {"main", "gone"};
    // The set is compiled against `ids`, which knows "gone", while `config_with` has no such
    // upstream. That makes the routing step meet an unknown upstream.
    auto routing = routing_of({rule().cidr({"2001:db8::/32"}).to("proxy", "gone")});
    auto set = RuleSet::compile(routing, ids, {}, nullptr).value();
    auto cfg = config_with(std::nullopt);
    ScopedEnv env("ZELP_VERBOSE_ROUTES", std::nullopt);
    StderrCapture cap;
    RouteTarget t = route_connection(set, addr("2001:db8::1"), 8443, std::nullopt, false, cfg, {});
    EXPECT_EQ(cap.finish(), "warn: rule referenced unknown upstream `gone`; using default `main`\n");
    EXPECT_EQ(t, (RouteTarget{RouteTarget::Kind::Tunnel, "main"}));
    // An IPv6 host is bracketed so the port stays unambiguous.
    EXPECT_EQ(route_target_text(addr("2001:db8::1"), 8443), "[2001:db8::1]:8443");
}

}  // namespace
}  // namespace zelp::routing
