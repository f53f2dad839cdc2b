#pragma once
// A budget for lines that outside input can trigger at will (a client's failures, accept errors under
// a descriptor shortage): at most `per_window` lines in each window, the rest counted and reported in
// one line when the next line is let through after its window ended.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace zelp::base {

class LineLimiter {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Verdict {
        bool print = false;            // this line may be written
        std::uint64_t suppressed = 0;  // lines held back in windows that have ended, reported once
    };

    explicit LineLimiter(
        std::uint32_t per_window, std::chrono::seconds window = std::chrono::seconds(10),
        Clock clock = [] { return std::chrono::steady_clock::now(); });

    // Counts one line against the budget.
    Verdict admit();

    std::chrono::seconds window() const { return window_; }

  private:
    std::uint32_t per_window_;
    std::chrono::seconds window_;
    Clock clock_;
    std::mutex mutex_;  // held for the counters only
    std::chrono::steady_clock::time_point window_start_{};
    bool started_ = false;
    std::uint32_t printed_ = 0;     // in the current window
    std::uint64_t suppressed_ = 0;  // not yet reported
};

}  // namespace zelp::base
