#pragma once
// The process-wide notices of UDP handling: lines printed at most once per key and window, the
// de-duplicated game-policy line, and the GameBoost refusal with the count the status report shows.
// Clocks and the line sink are injectable so the windows can be tested without waiting.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zelp::gameboost {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
using LineSink = std::function<void(std::string_view)>;

SteadyClock system_steady_clock();
LineSink diagnostic_sink();  // base::diag::line

// Keys admitted at most once per window. The map keeps only keys seen within the window once it grows
// past a bound, which changes no answer: an older key would be admitted anyway.
class KeyWindow {
  public:
    static constexpr std::size_t kPruneAbove = 4096;

    KeyWindow(std::chrono::steady_clock::duration window, SteadyClock clock)
        : window_(window), clock_(std::move(clock)) {}

    // True (and the key's time set to now) unless the key was admitted less than one window ago.
    bool admit(std::string key);
    std::size_t size() const;

  private:
    std::chrono::steady_clock::duration window_;
    SteadyClock clock_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_;  // key -> last admitted
    std::chrono::steady_clock::time_point last_prune_{};                           // the last sweep of last_
};

// A line printed at most once every 10 s per notice key; suppressed lines are simply dropped.
class NoticeTable {
  public:
    static constexpr std::chrono::seconds kInterval{10};

    explicit NoticeTable(SteadyClock clock = system_steady_clock(), LineSink sink = diagnostic_sink())
        : window_(kInterval, std::move(clock)), sink_(std::move(sink)) {}

    // The text is formatted only when the line is printed. True when printed.
    template <class... Args>
    bool notice(std::string_view key, fmt::format_string<Args...> text, Args&&... args) {
        if (!window_.admit(std::string(key))) return false;
        sink_(fmt::format(text, std::forward<Args>(args)...));
        return true;
    }

  private:
    KeyWindow window_;
    LineSink sink_;
};

// "game_policy ..." lines, each (app, target, decision, reason) at most once every 10 s.
class GamePolicyLog {
  public:
    static constexpr std::chrono::seconds kWindow{10};

    explicit GamePolicyLog(SteadyClock clock = system_steady_clock(), LineSink sink = diagnostic_sink())
        : window_(kWindow, std::move(clock)), sink_(std::move(sink)) {}

    // `app` is the process name ("unknown" when absent). True when printed.
    bool report(std::optional<std::string_view> app, std::string_view target, std::string_view decision,
                std::string_view reason, bool native_udp_game_realtime_enabled);

  private:
    KeyWindow window_;
    LineSink sink_;
};

// Game traffic refused for lack of a low-latency path: one line every time, and a count.
class GameBoostRefusals {
  public:
    explicit GameBoostRefusals(LineSink sink = diagnostic_sink()) : sink_(std::move(sink)) {}

    void refuse(std::string_view target, std::string_view reason);
    std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }

  private:
    LineSink sink_;
    std::atomic<std::uint64_t> count_{0};
};

// The set every UDP path prints through: one per process, created at start-up and shared.
struct UdpNotices {
    NoticeTable notices;
    GamePolicyLog game_policy;
    GameBoostRefusals refusals;
};

}  // namespace zelp::gameboost
