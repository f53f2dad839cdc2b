#include "base/line_limiter.hpp"

#include <gtest/gtest.h>

namespace zelp::base {
namespace {

using namespace std::chrono_literals;

TEST(LineLimiter, BudgetPerWindowAndOneReportOfWhatWasHeldBack) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    LineLimiter limiter(2, 10s, [&] { return now; });
    EXPECT_TRUE(limiter.admit().print);
    EXPECT_TRUE(limiter.admit().print);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(limiter.admit().print);

    now += 9s;  // same window
    EXPECT_FALSE(limiter.admit().print);

    now += 1s;  // a new window: the first line carries the count of the six held back
    auto first = limiter.admit();
    EXPECT_TRUE(first.print);
    EXPECT_EQ(first.suppressed, 6u);
    auto second = limiter.admit();
    EXPECT_TRUE(second.print);
    EXPECT_EQ(second.suppressed, 0u);  // reported once only

    now += 30s;
    EXPECT_EQ(limiter.admit().suppressed, 0u);
}

}  // namespace
}  // namespace zelp::base
