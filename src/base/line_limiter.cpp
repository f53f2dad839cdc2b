#include "base/line_limiter.hpp"

namespace zelp::base {

LineLimiter::LineLimiter(std::uint32_t per_window, std::chrono::seconds window, Clock clock)
    : per_window_(per_window), window_(window), clock_(std::move(clock)) {}

LineLimiter::Verdict LineLimiter::admit() {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    if (!started_ || now - window_start_ >= window_) {
        started_ = true;
        window_start_ = now;
        printed_ = 0;
    }
    Verdict v;
    if (printed_ >= per_window_) {
        ++suppressed_;
        return v;
    }
    ++printed_;
    v.print = true;
    // Held-back lines are reported with the first line of a later window, never inside the window
    // that held them back (that would be one more line in it).
    if (printed_ == 1) {
        v.suppressed = suppressed_;
        suppressed_ = 0;
    }
    return v;
}

}  // namespace zelp::base
