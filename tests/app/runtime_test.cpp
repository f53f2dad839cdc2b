#include "app/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

namespace zelp::app {
namespace {

TEST(Runtime, BlockOnReturnsTheTaskResultFromAWorker) {
    Runtime rt(2);
    auto caller = std::this_thread::get_id();
    auto task = [caller]() -> asio::awaitable<bool> { co_return std::this_thread::get_id() != caller; };
    EXPECT_TRUE(rt.block_on(task()));
}

// A task that is still waiting when the runtime shuts down is destroyed, releasing what it owns.
TEST(Runtime, ShutdownReleasesPendingTasks) {
    auto owned = std::make_shared<int>(7);
    std::weak_ptr<int> watch = owned;
    {
        Runtime rt(2);
        asio::co_spawn(
            rt.context(),
            [held = std::move(owned)]() -> asio::awaitable<void> {
                asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
                co_await t.async_wait(asio::use_awaitable);
                (void)held;
            },
            asio::detached);
        auto quick = []() -> asio::awaitable<int> { co_return 1; };
        EXPECT_EQ(rt.block_on(quick()), 1);
        rt.shutdown();
        EXPECT_TRUE(watch.expired());
    }
}

}  // namespace
}  // namespace zelp::app
