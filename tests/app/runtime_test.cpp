/*
 * Exercises Runtime: block_on returns a coroutine's value computed on a worker, shutdown destroys
 * tasks still waiting, a failing thread starter makes the constructor throw, and run_to_exit maps
 * a main task's outcome to an exit status and a stderr line.
 */
#include "app/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/stderr_capture.hpp"

namespace zelp::app {
namespace {

TEST(Runtime, BlockOnReturnsTheTaskResultFromAWorker) {
    Runtime rt(2);
    auto caller = std::this_thread::get_id();
    auto task = [caller]() -> asio::awaitable<bool> { co_return std::this_thread::get_id() != caller; };
    // The task reports whether it ran on a thread other than the caller's, so true shows block_on
    // handed it to a worker.
    EXPECT_TRUE(rt.block_on(task()));
}

// A task that is still waiting when the runtime shuts down is destroyed, releasing what it owns.
TEST(Runtime, ShutdownReleasesPendingTasks) {
    auto owned = std::make_shared<int>(7);
    // The weak pointer does not own the int; once the lambda's capture is its only owner, expiry
    // after shutdown proves the waiting coroutine frame was destroyed.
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

// A worker that cannot be started: the constructor throws (and does not end the process through a
// joinable thread's destructor); the workers already started are stopped and joined.
TEST(Runtime, AWorkerThatCannotStartFailsTheBuildCleanly) {
    int started = 0;
    // The starter counts its calls and throws on the third, so two workers are already running
    // when construction fails; a final count of 3 shows no further start is tried after the throw.
    Runtime::ThreadStarter start = [&started](std::function<void()> body) {
        if (++started == 3)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    };
    EXPECT_THROW(Runtime(4, start), std::system_error);
    EXPECT_EQ(started, 3);
}

TEST(Runtime, ExitStatusOfTheMainTask) {
    struct Case {
        const char* what;
        int status;
        const char* line;
    };
    auto ok = []() -> asio::awaitable<tl::expected<void, FatalError>> {
        co_return tl::expected<void, FatalError>{};
    };
    auto fails = []() -> asio::awaitable<tl::expected<void, FatalError>> {
        co_return tl::unexpected(FatalError::message("bad config"));
    };
    auto throws = []() -> asio::awaitable<tl::expected<void, FatalError>> {
        throw std::runtime_error("boom");
        co_return tl::expected<void, FatalError>{};
    };
    // Success gives status 0 and no output; a FatalError gives 1 and its error line; an exception
    // gives 1 with its what() text wrapped as a main task failure.
    const std::pair<std::function<asio::awaitable<tl::expected<void, FatalError>>()>, Case> cases[] = {
        {ok, {"ok", 0, ""}},
        {fails, {"error", 1, "Error: \"bad config\"\n"}},
        {throws, {"exception", 1, "Error: \"main task failed: boom\"\n"}},
    };
    for (const auto& [task, c] : cases) {
        Runtime rt(2);
        // A fresh Runtime and capture for each case keep one case's output out of the next.
        testing_support::StderrCapture cap;
        EXPECT_EQ(run_to_exit(rt, task()), c.status) << c.what;
        EXPECT_EQ(cap.finish(), c.line) << c.what;
    }
}

}  // namespace
}  // namespace zelp::app
