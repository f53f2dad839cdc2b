// Blocking work leaves the I/O thread and its result comes back to the awaiting coroutine, which goes on
// on its own thread.

#include "base/blocking_work.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/run_coroutine.hpp"

namespace zelp::base {
namespace {

asio::awaitable<void> hand_off() {
    const auto io_thread = std::this_thread::get_id();
    // The job owns what it captured for as long as it runs.
    auto owned = std::make_unique<std::string>("route");
    auto job = [owned = std::move(owned), io_thread] {
        return std::make_pair(*owned + " done", std::this_thread::get_id() != io_thread);
    };
    auto [text, elsewhere] = co_await run_blocking(std::move(job));
    EXPECT_EQ(text, "route done");
    EXPECT_TRUE(elsewhere);
    if (testing_support::test_threads() == 1) {
        EXPECT_EQ(std::this_thread::get_id(), io_thread);
    }
}

TEST(BlockingWork, RunsOffTheIoThreadAndResumesOnIt) {
    testing_support::run([] { return hand_off(); });
}

// A bounded wait: the answer when it comes in time, nothing when it does not; the late job still runs
// to its end and its result goes nowhere.
asio::awaitable<void> bounded() {
    auto quick = co_await run_blocking_within([] { return 42; }, std::chrono::seconds(10));
    EXPECT_EQ(quick, std::optional<int>(42));
    auto release = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::promise<void>>();
    auto slow_job = [gate = release->get_future().share(), finished] {
        gate.wait();
        finished->set_value();
        return 7;
    };
    auto slow = co_await run_blocking_within(std::move(slow_job), std::chrono::milliseconds(20));
    EXPECT_EQ(slow, std::nullopt);
    release->set_value();
    EXPECT_EQ(finished->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(BlockingWork, ABoundedWaitGivesUpWithoutTheResult) {
    testing_support::run([] { return bounded(); });
}

}  // namespace
}  // namespace zelp::base
