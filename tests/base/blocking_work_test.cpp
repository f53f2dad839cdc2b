// Blocking work leaves the I/O thread and its result comes back to the awaiting coroutine, which goes on
// on its own thread.

#include "base/blocking_work.hpp"

#include <gtest/gtest.h>

#include <memory>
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

TEST(BlockingWork, RunsOffTheIoThreadAndResumesOnIt) { testing_support::run([] { return hand_off(); }); }

}  // namespace
}  // namespace zelp::base
