/*
 * Rate-limited and counted notice output. KeyWindow remembers when each key was last admitted, and
 * the notice and policy-log classes format and send a line only after admission; refusals always
 * print and count.
 */
#include "gameboost/udp_notices.hpp"

#include "base/build_info.hpp"
#include "base/diag.hpp"

namespace zelp::gameboost {

SteadyClock system_steady_clock() {
    return [] { return std::chrono::steady_clock::now(); };
}

LineSink diagnostic_sink() {
    return [](std::string_view line) { base::diag::line(line); };
}

bool KeyWindow::admit(std::string key) {
    // The clock is read before taking the lock, so a slow injected clock does not hold the mutex.
    auto now = clock_();
    std::lock_guard lock(mutex_);
    auto it = last_.find(key);
    if (it != last_.end()) {
        // A repeat inside the window is rejected without refreshing its time, so the window runs
        // from the last admitted line.
        if (now - it->second < window_) return false;
        it->second = now;
        return true;
    }
    // At most one sweep per window: a burst of new keys all inside their window costs no sweep each.
    if (last_.size() >= kPruneAbove && now - last_prune_ >= window_) {
        // The sweep drops only expired keys, which would be admitted anyway. A map full of fresh
        // keys still grows.
        std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= window_; });
        last_prune_ = now;
    }
    last_.emplace(std::move(key), now);
    return true;
}

std::size_t KeyWindow::size() const {
    std::lock_guard lock(mutex_);
    return last_.size();
}

bool GamePolicyLog::report(std::optional<std::string_view> app, std::string_view target,
                           std::string_view decision, std::string_view reason,
                           bool native_udp_game_realtime_enabled) {
    std::string_view app_text = app ? *app : "unknown";
    // The key joins all four fields with '|', so lines differing only in the realtime flag share
    // one window.
    if (!window_.admit(fmt::format("{}|{}|{}|{}", app_text, target, decision, reason))) return false;
    sink_(
        fmt::format("game_policy app={} target={} decision={} reason={} policy_version={} build_id={} "
                    "native_udp_game_realtime_enabled={}",
                    app_text, target, decision, reason, base::kGamePolicyVersion, base::kBuildId,
                    native_udp_game_realtime_enabled));
    return true;
}

void GameBoostRefusals::refuse(std::string_view target, std::string_view reason) {
    sink_(
        fmt::format("GameBoost UDP unavailable for {}; legacy UDP_ASSOCIATE fallback is forbidden to avoid "
                    "high ping ({})",
                    target, reason));
    // The relaxed increment is enough because the count orders no other memory.
    count_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace zelp::gameboost
