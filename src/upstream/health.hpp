#pragma once
// The per-upstream health record and its circuit breaker: three consecutive failures open it for 30 s
// (re-armed by every further failure); a successful connect closes it; once its time has passed, the
// next check closes it with the count cleared (no half-open trial).

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace zelp::upstream {

using Clock = std::chrono::steady_clock;

inline constexpr std::uint32_t kBreakerThreshold = 3;

class HealthRecord {
  public:
    explicit HealthRecord(Clock::duration open_time = std::chrono::seconds(30)) : open_time_(open_time) {}

    // Waits for the lock. Prints the breaker line from the third consecutive failure on.
    void record_failure(Clock::time_point now);
    // Waits for the lock. `connect_duration` is folded into the smoothed estimate.
    void record_success(Clock::duration connect_duration);
    // Never waits: a busy lock counts as healthy. An expired breaker is closed here.
    bool check_degraded(Clock::time_point now);

    struct Snapshot {
        std::optional<Clock::time_point> open_until;  // set while the breaker is open or expired
        double connect_ms = 0;                        // smoothed connect time, 0 before the first sample
        std::uint32_t consecutive_failures = 0;
    };
    // Never waits; nothing when the lock is busy.
    std::optional<Snapshot> try_snapshot();
    // The same for a status report, which also closes a breaker whose time has passed.
    std::optional<Snapshot> try_snapshot_closing_expired(Clock::time_point now);
    // The lock, held as a busy writer holds it: lets a test show that readers never wait.
    std::unique_lock<std::mutex> hold_lock() { return std::unique_lock(mutex_); }

  private:
    std::mutex mutex_;           // held for field updates only
    Clock::duration open_time_;  // 30 s
    Snapshot state_;
};

}  // namespace zelp::upstream
