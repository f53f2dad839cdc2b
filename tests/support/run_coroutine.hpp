#pragma once
// Runs a coroutine test body on its own io_context (on this thread, plus ZELP_TEST_THREADS - 1 more) and
// fails the test when it does not finish within 60 s. The body may take its executor.

#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/blocking_work.hpp"

namespace testing_support {

// ASSERT_* cannot return from a coroutine; this ends the test body instead.
inline void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("requirement failed: ") + what);
}

// Threads that run the test's io_context: 1 unless ZELP_TEST_THREADS says more (the ThreadSanitizer run
// uses several, as production does).
inline int test_threads() {
    const char* v = std::getenv("ZELP_TEST_THREADS");
    int n = v ? std::atoi(v) : 1;
    return n > 1 ? n : 1;
}

// On a context the caller owns: for tests whose objects hold connections beyond the body, the context
// must outlive them. The body runs on a strand, so the test's own coroutines (spawned on the executor it
// is given) never race each other, while the code under test runs on its own strands on every thread.
template <class Body>
void run(asio::io_context& io, Body body) {
    io.restart();
    std::atomic<bool> done = false;
    std::exception_ptr failure;
    asio::any_io_executor ex = asio::make_strand(io.get_executor());
    auto task = [&] {
        if constexpr (std::is_invocable_v<Body, asio::any_io_executor>) {
            return body(ex);
        } else {
            return body();
        }
    };
    asio::co_spawn(ex, task(), [&](std::exception_ptr e) {
        failure = e;
        done = true;
        io.stop();
    });
    std::vector<std::thread> extra;
    for (int i = 1; i < test_threads(); ++i)
        extra.emplace_back([&io] { io.run_for(std::chrono::seconds(60)); });
    io.run_for(std::chrono::seconds(60));
    io.stop();
    for (auto& t : extra) t.join();
    ASSERT_TRUE(done) << "test body did not finish";
    if (failure) std::rethrow_exception(failure);
}

template <class Body>
void run(Body body) {
    asio::io_context io;
    run(io, std::move(body));
    // A blocking job that handed back its result may still hold this context's executor for a moment.
    zelp::base::settle_blocking_work();
}

}  // namespace testing_support
