/*
 * Keeps per-upstream health under a mutex. Recording a failure or success waits for the lock; the
 * degraded check and snapshots use try_to_lock and never block. Whichever non-waiting check sees
 * an expired breaker first clears it.
 */
#include "upstream/health.hpp"

#include <fmt/format.h>

#include "base/diag.hpp"

namespace zelp::upstream {

void HealthRecord::record_failure(Clock::time_point now) {
    std::uint32_t count;
    {
        std::lock_guard lock(mutex_);
        count = ++state_.consecutive_failures;
        // The first two failures only count; from the third on, each failure pushes open_until to
        // now + open_time.
        if (count < kBreakerThreshold) return;
        state_.open_until = now + open_time_;
    }
    // The line is built after the lock is released, so printing never holds it.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(open_time_).count();
    base::diag::line(fmt::format(
        "upstream health: circuit breaker tripped after {} consecutive failures; retrying in {} s", count,
        secs));
}

void HealthRecord::record_success(Clock::duration connect_duration) {
    double ms = std::chrono::duration<double, std::milli>(connect_duration).count();
    std::lock_guard lock(mutex_);
    state_.consecutive_failures = 0;
    state_.open_until.reset();
    // Moving average weighting the new sample by 0.1, the first taken as is: 100 ms then 200 ms
    // gives 110 ms.
    state_.connect_ms = state_.connect_ms == 0 ? ms : 0.1 * ms + 0.9 * state_.connect_ms;
}

bool HealthRecord::check_degraded(Clock::time_point now) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    // A busy lock or a closed breaker both report healthy.
    if (!lock.owns_lock() || !state_.open_until) return false;
    if (*state_.open_until > now) return true;
    state_.open_until.reset();
    state_.consecutive_failures = 0;
    return false;
}

std::optional<HealthRecord::Snapshot> HealthRecord::try_snapshot_closing_expired(Clock::time_point now) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    // A breaker whose time has passed is closed before the copy, so the report shows it closed
    // with no failures counted.
    if (state_.open_until && *state_.open_until <= now) {
        state_.open_until.reset();
        state_.consecutive_failures = 0;
    }
    return state_;
}

std::optional<HealthRecord::Snapshot> HealthRecord::try_snapshot() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return state_;
}

}  // namespace zelp::upstream
