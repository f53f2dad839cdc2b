#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace zelp::base {
namespace {

// Order survives growth while the items wrap around the end of the slots.
TEST(RingBuffer, KeepsOrderAcrossWrapAndGrowth) {
    RingBuffer<std::unique_ptr<int>> ring;
    int next_in = 0, next_out = 0;
    auto push = [&](int n) {
        for (int i = 0; i < n; ++i) ring.push_back(std::make_unique<int>(next_in++));
    };
    auto pop = [&](int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_FALSE(ring.empty());
            EXPECT_EQ(*ring.front(), next_out++);
            ring.pop_front();
        }
    };
    push(3);
    pop(2);
    push(3);  // wraps inside the first four slots
    push(7);  // grows with the head in the middle
    EXPECT_EQ(ring.size(), 11u);
    pop(11);
    EXPECT_TRUE(ring.empty());
    push(5);
    ring.clear();
    EXPECT_TRUE(ring.empty());
    push(2);
    next_out = next_in - 2;
    pop(2);
}

}  // namespace
}  // namespace zelp::base
