/*
 * Tests of rate-limited and deduplicated log lines, driven by a hand-advanced clock with each
 * emitted line collected. NoticeTable and GamePolicyLog allow one line per key per window, and
 * GameBoostRefusals prints every refusal and counts it. KeyWindow keeps its key table bounded by
 * pruning keys whose window has expired.
 */
#include "gameboost/udp_notices.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelp::gameboost {
namespace {

using namespace std::chrono_literals;

// Both callbacks capture `this`, so the fixture must outlive whatever holds them; time moves only
// when a test adds to `now`.
struct Fixture {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    std::vector<std::string> lines;
    SteadyClock clock() {
        return [this] { return now; };
    }
    LineSink sink() {
        return [this](std::string_view l) { lines.emplace_back(l); };
    }
};

// Trace: a line at t, a suppressed call at t+9999ms, a line at exactly t+10s, then a suppressed
// call at t+15s. The suppressed call does not restart the window, but each emitted line does.
TEST(UdpNotices, NoticeOncePerKeyAndWindow) {
    Fixture f;
    NoticeTable table(f.clock(), f.sink());
    EXPECT_TRUE(table.notice("generic_udp443_drop", "tun-udp: drop {}", 1));
    f.now += 9999ms;
    EXPECT_FALSE(table.notice("generic_udp443_drop", "tun-udp: drop {}", 2));
    EXPECT_TRUE(table.notice("direct_udp_drop", "other key {}", 3));  // keys are independent
    f.now += 1ms;                                                     // 10 s after the first line
    EXPECT_TRUE(table.notice("generic_udp443_drop", "tun-udp: drop {}", 4));
    f.now += 5s;
    EXPECT_FALSE(
        table.notice("generic_udp443_drop", "tun-udp: drop {}", 5));  // the window restarts at each line
    EXPECT_EQ(f.lines, (std::vector<std::string>{"tun-udp: drop 1", "other key 3", "tun-udp: drop 4"}));
}

// The key is app, target, decision and reason; the realtime flag is not part of it, so the second
// call is suppressed. A missing app prints as "unknown", which makes lines[4] the nullopt report
// and lines[5] the one sent after the window.
TEST(UdpNotices, GamePolicyLineDeduplicatedByAppTargetDecisionReason) {
    Fixture f;
    GamePolicyLog log(f.clock(), f.sink());
    EXPECT_TRUE(log.report("marathon.exe", "35.217.10.1:50002", "DROP", "legacy_forbidden", true));
    EXPECT_FALSE(log.report("marathon.exe", "35.217.10.1:50002", "DROP", "legacy_forbidden", false));
    EXPECT_TRUE(log.report("marathon.exe", "35.217.10.1:50002", "DROP", "route_block", true));
    EXPECT_TRUE(log.report("marathon.exe", "35.217.10.1:50002", "LEGACY_COMPAT", "route_block", true));
    EXPECT_TRUE(log.report("marathon.exe", "35.217.10.1:50003", "DROP", "legacy_forbidden", true));
    EXPECT_TRUE(log.report(std::nullopt, "35.217.10.1:50002", "DROP", "legacy_forbidden", true));
    f.now += 10s;
    EXPECT_TRUE(log.report("marathon.exe", "35.217.10.1:50002", "DROP", "legacy_forbidden", false));
    ASSERT_EQ(f.lines.size(), 6u);
    EXPECT_EQ(f.lines[0],
              "game_policy app=marathon.exe target=35.217.10.1:50002 decision=DROP reason=legacy_forbidden "
              "policy_version=marathon_scoped_native_v12 build_id=2026-05-31-squad-direct-game-udp-v20 "
              "native_udp_game_realtime_enabled=true");
    EXPECT_EQ(f.lines[4],
              "game_policy app=unknown target=35.217.10.1:50002 decision=DROP reason=legacy_forbidden "
              "policy_version=marathon_scoped_native_v12 build_id=2026-05-31-squad-direct-game-udp-v20 "
              "native_udp_game_realtime_enabled=true");
    EXPECT_TRUE(f.lines[5].ends_with("native_udp_game_realtime_enabled=false"));
}

// Over two rounds the policy line is printed once, because the second report falls inside its
// window, while both refusals print in full and are counted.
TEST(UdpNotices, RefusalEveryTimeWithCountBesideOnePolicyLine) {
    Fixture f;
    GamePolicyLog log(f.clock(), f.sink());
    GameBoostRefusals refusals(f.sink());
    for (int i = 0; i < 2; ++i) {
        log.report("game.exe", "1.2.3.4:3074", "DROP", "direct_egress_unavailable", false);
        refusals.refuse("1.2.3.4:3074", "direct egress unavailable");
        f.now += 1s;
    }
    EXPECT_EQ(refusals.count(), 2u);
    ASSERT_EQ(f.lines.size(), 3u);
    EXPECT_TRUE(f.lines[0].starts_with("game_policy app=game.exe"));
    const std::string refusal =
        "GameBoost UDP unavailable for 1.2.3.4:3074; legacy UDP_ASSOCIATE fallback is forbidden to avoid "
        "high ping "
        "(direct egress unavailable)";
    EXPECT_EQ(f.lines[1], refusal);
    EXPECT_EQ(f.lines[2], refusal);
}

// Filling the table to kPruneAbove keys and admitting one more after their window lets the prune
// drop every expired key, leaving size 1. Pruning must not change any verdict.
TEST(UdpNotices, WindowTableStaysBoundedWithoutForgettingRecentKeys) {
    Fixture f;
    KeyWindow window(10s, f.clock());
    for (std::size_t i = 0; i < KeyWindow::kPruneAbove; ++i)
        ASSERT_TRUE(window.admit("old" + std::to_string(i)));
    f.now += 10s;
    ASSERT_TRUE(window.admit("recent"));  // the old keys are pruned here
    EXPECT_EQ(window.size(), 1u);
    f.now += 5s;
    EXPECT_FALSE(window.admit("recent"));  // still inside its window after the prune
    EXPECT_TRUE(window.admit("old0"));     // pruned or not, its window has passed
}

}  // namespace
}  // namespace zelp::gameboost
