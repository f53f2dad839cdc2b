#pragma once
// Runs a coroutine test body on its own io_context, on this thread, and fails the test when it does
// not finish within 60 s. The body may take the context's executor.

#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace testing_support {

// ASSERT_* cannot return from a coroutine; this ends the test body instead.
inline void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("requirement failed: ") + what);
}

// On a context the caller owns: for tests whose objects hold connections beyond the body, the context
// must outlive them.
template <class Body>
void run(asio::io_context& io, Body body) {
    io.restart();
    bool done = false;
    std::exception_ptr failure;
    auto task = [&] {
        if constexpr (std::is_invocable_v<Body, asio::any_io_executor>) {
            return body(io.get_executor());
        } else {
            return body();
        }
    };
    asio::co_spawn(io, task(), [&](std::exception_ptr e) {
        done = true;
        failure = e;
        io.stop();
    });
    io.run_for(std::chrono::seconds(60));
    ASSERT_TRUE(done) << "test body did not finish";
    if (failure) std::rethrow_exception(failure);
}

template <class Body>
void run(Body body) {
    asio::io_context io;
    run(io, std::move(body));
}

}  // namespace testing_support
