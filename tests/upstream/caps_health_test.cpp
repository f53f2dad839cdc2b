/*
 * Checks upstream policy functions against fixed inputs. The CAPS check turns one control message
 * into acceptance or an exact error text, and negotiation merges the client's limits with the
 * server's. Rotation ages come from a lifetime and a random fraction, and the health record opens
 * a circuit breaker after repeated failures. Stderr is captured in the health tests because each
 * trip of the breaker logs a line.
 */
#include <gtest/gtest.h>

#include "support/stderr_capture.hpp"
#include "upstream/caps.hpp"
#include "upstream/health.hpp"
#include "upstream/timing.hpp"

namespace zelp::upstream {
namespace {

using namespace std::chrono_literals;
using testing_support::StderrCapture;

// Unwraps the encoding result, so a frame that cannot be encoded stops the test here instead of
// becoming a case.
base::Bytes encoded(const tqrdx::ControlFrame& f) {
    return tqrdx::encode_control(f).value();
}

TEST(ServerCaps, Verdicts) {
    struct Case {
        base::Bytes message;
        const char* error;  // nullptr: accepted
    };
    // Errors are compared as whole strings, so any change of wording in the checker shows up as a
    // failing case.
    const Case cases[] = {
        {encoded(tqrdx::Caps{0, 0x21, 16, 0, 3}), nullptr},
        {encoded(tqrdx::Caps{1, 0x21, 16, 0, 3}), "server CAPS violates v0 (version=1)"},
        {encoded(tqrdx::Caps{0, 0, 16, 0, 3}), "server CAPS violates v0 (version=0)"},
        {encoded(tqrdx::HeartbeatPing{{0, 0, 0, 1}}),
         "expected CAPS, got HeartbeatPing { value: [0, 0, 0, 1] }"},
        {base::Bytes{0x50, 1, 2}, "truncated TQRDX payload"},
        {base::Bytes{0x99}, "unknown TQRDX control op 0x99"},
    };
    for (const Case& c : cases) {
        auto verdict = check_server_caps(c.message);
        if (c.error) {
            // ASSERT leaves the test before error() is read from a result that holds no error.
            ASSERT_FALSE(verdict) << c.error;
            EXPECT_EQ(verdict.error(), c.error);
        } else {
            EXPECT_TRUE(verdict);
        }
    }
}

TEST(ServerCaps, Negotiation) {
    NegotiatedCaps n = negotiate(kClientCaps, tqrdx::Caps{0, 0x21, 16, 0, 3});
    // A zero inflight limit from the server leaves the client's 262'144, and connect_confirm is
    // set for flags 0x21.
    EXPECT_EQ(n, (NegotiatedCaps{0, 0x21, 16, 262'144, 3}));
    EXPECT_TRUE(n.connect_confirm());
    // The server's 200 is cut to the client's 64, while its nonzero inflight limit of 1000 is
    // taken as it is.
    EXPECT_EQ(negotiate(kClientCaps, tqrdx::Caps{0, 0x0F, 200, 1000, 1}),
              (NegotiatedCaps{0, 0x0F, 64, 1000, 1}));
    EXPECT_FALSE(negotiate(kClientCaps, tqrdx::Caps{0, 0x0F, 200, 1000, 1}).connect_confirm());
    EXPECT_EQ(negotiate({0, 1, 8, 0, 1}, {0, 1, 8, 0, 2}).max_inflight_bytes, 0u);  // neither has a value
}

TEST(RotationAge, Table) {
    EXPECT_EQ(rotation_age(0, 0.5), std::nullopt);
    EXPECT_EQ(rotation_age(20, 0.0), 30s);  // never below 30 s
    EXPECT_EQ(rotation_age(20, 0.99), 30s);
    // For a lifetime of 3600 s the fraction spreads the age over 2700 s to just under 4500 s.
    EXPECT_EQ(rotation_age(3600, 0.0), 2700s);       // 45 minutes
    EXPECT_EQ(rotation_age(3600, 0.999999), 4499s);  // just under 75 minutes
    EXPECT_EQ(rotation_age(3601, 0.5), std::chrono::seconds(3601 - 900 + 900));
    // Saturates at ten years.
    EXPECT_EQ(rotation_age(UINT64_MAX, 0.9), std::chrono::seconds(10ll * 365 * 24 * 3600));  // saturates
}

TEST(HealthRecord, BreakerOpensRearmsAndCloses) {
    HealthRecord h;
    auto t0 = Clock::now();
    StderrCapture cap;
    h.record_failure(t0);
    h.record_failure(t0 + 1s);
    EXPECT_FALSE(h.check_degraded(t0 + 1s));
    // The breaker opens for 30 s counted from this failure.
    h.record_failure(t0 + 2s);  // the third: open until t0 + 32 s
    EXPECT_TRUE(h.check_degraded(t0 + 31s));
    // Another failure while open restarts the 30 s from t0 + 10 s instead of adding to the old
    // deadline.
    h.record_failure(t0 + 10s);  // re-armed: open until t0 + 40 s
    EXPECT_TRUE(h.check_degraded(t0 + 39s));
    // At exactly the deadline it counts as passed.
    EXPECT_FALSE(h.check_degraded(t0 + 40s));  // passed: closed, count cleared
    h.record_failure(t0 + 41s);                // one new failure does not reopen it
    EXPECT_FALSE(h.check_degraded(t0 + 42s));
    EXPECT_EQ(cap.finish(),
              "upstream health: circuit breaker tripped after 3 consecutive failures; retrying in 30 s\n"
              "upstream health: circuit breaker tripped after 4 consecutive failures; retrying in 30 s\n");
    // Only the failure at t0 + 41 s remains in the count.
    EXPECT_EQ(h.try_snapshot()->consecutive_failures, 1u);
}

TEST(HealthRecord, SuccessClosesAndSmooths) {
    HealthRecord h;
    auto t0 = Clock::now();
    StderrCapture cap;
    for (int i = 0; i < 3; ++i) h.record_failure(t0);
    cap.finish();
    h.record_success(100ms);
    EXPECT_FALSE(h.check_degraded(t0));
    auto s = h.try_snapshot().value();
    EXPECT_EQ(s.consecutive_failures, 0u);
    EXPECT_DOUBLE_EQ(s.connect_ms, 100.0);  // the first sample is taken as it is
    h.record_success(200ms);
    // Smoothed with weight 0.1 on the new sample: 0.1 × 200 + 0.9 × 100 = 110 ms.
    EXPECT_DOUBLE_EQ(h.try_snapshot()->connect_ms, 0.1 * 200 + 0.9 * 100);
}

}  // namespace
}  // namespace zelp::upstream

namespace zelp::upstream {
namespace {

// The production values; every test that waits uses shorter injected ones.
TEST(UpstreamTimings, Defaults) {
    UpstreamTimings t;
    EXPECT_EQ(t.connect_deadline, 12s);
    EXPECT_EQ(t.caps_deadline, 12s);
    EXPECT_EQ(t.pool_full_wait, 20ms);
    EXPECT_EQ(t.heartbeat_interval, 10s);
    EXPECT_EQ(t.heartbeat_deadline, 20s);
    EXPECT_EQ(t.breaker_open_time, 30s);
    EXPECT_EQ(t.connect_retry_step, 750ms);
    EXPECT_EQ(t.stream_retry_step, 15ms);
    EXPECT_EQ(t.fallback_race_delay, 3s);
    EXPECT_EQ(t.warmup_limit, 8s);
}

}  // namespace
}  // namespace zelp::upstream
