#pragma once
// The process's pool for blocking work: child processes, the system resolver, /proc scans. Coroutines
// hand a blocking call to it and resume on their own executor when it returns, so no I/O thread ever
// waits on a child process.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace zelp::base {

// Created on first use and never destroyed: a job still blocked when the process ends must not hold up
// its exit.
asio::thread_pool& blocking_pool();

namespace detail {
// `work` is a parameter, so it lives in this coroutine's frame for as long as the call runs.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> invoke_blocking(F work) {
    co_return work();
}
}  // namespace detail

// Runs `work` on the blocking pool and gives its result to the awaiting coroutine, which resumes on
// its own executor.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work) {
    return asio::co_spawn(blocking_pool(), detail::invoke_blocking(std::move(work)), asio::use_awaitable);
}

}  // namespace zelp::base
