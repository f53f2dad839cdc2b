#pragma once
// The process's pool for blocking work: child processes, the system resolver, /proc scans. Coroutines
// hand a blocking call to it and resume on their own executor when it returns, so no I/O thread ever
// waits on a child process.

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace zelp::base {

// Created on first use and never destroyed: a job still blocked when the process ends must not hold up
// its exit.
asio::thread_pool& blocking_pool();

// Waits until no pool thread holds anything of an I/O context (a job's result handed back, its copy of
// the caller's executor gone), or `limit` passes. An I/O context must not be destroyed while a pool
// thread still holds its executor, so its owner calls this after stopping it and before destroying it.
void settle_blocking_work(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

namespace detail {
std::atomic<int>& blocking_jobs_in_flight();

template <class R>
struct BlockingSignatureOf {
    using type = void(std::exception_ptr, R);
};
template <>
struct BlockingSignatureOf<void> {
    using type = void(std::exception_ptr);
};
template <class F>
using BlockingSignature = typename BlockingSignatureOf<std::invoke_result_t<F&>>::type;

// Runs one job on a pool thread and posts its outcome to the awaiting coroutine's executor. The job
// counts as in flight until everything it held (the coroutine's executor included) is released.
template <class F, class Handler>
void start_blocking(F work, Handler handler) {
    blocking_jobs_in_flight().fetch_add(1, std::memory_order_relaxed);
    asio::post(
        blocking_pool(), [job = std::optional<F>(std::move(work)), handler = std::move(handler)]() mutable {
            {
                using R = std::invoke_result_t<F&>;
                auto ex = asio::get_associated_executor(handler);
                std::exception_ptr failure;
                if constexpr (std::is_void_v<R>) {
                    try {
                        (*job)();
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    job.reset();
                    asio::post(ex, [h = std::move(handler), failure]() mutable { std::move(h)(failure); });
                } else {
                    std::optional<R> result;
                    try {
                        result.emplace((*job)());
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    job.reset();
                    asio::post(ex, [h = std::move(handler), failure, result = std::move(result)]() mutable {
                        if (failure) {
                            std::move(h)(failure, R{});
                        } else {
                            std::move(h)(nullptr, std::move(*result));
                        }
                    });
                }
            }
            blocking_jobs_in_flight().fetch_sub(1, std::memory_order_release);
        });
}
}  // namespace detail

// Runs `work` on the blocking pool and gives its result to the awaiting coroutine, which resumes on
// its own executor. `work` lives on the pool thread for as long as the call runs.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work) {
    return asio::async_initiate<decltype(asio::use_awaitable), detail::BlockingSignature<F>>(
        [](auto handler, F w) { detail::start_blocking(std::move(w), std::move(handler)); },
        asio::use_awaitable, std::move(work));
}

// Runs `work` on the blocking pool and waits at most `limit` for it: its result, or nothing when the
// limit passed first. The work still runs to its end on the pool; a result that comes too late is
// dropped. For answers that are only worth having soon (a process name for a routing decision).
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_blocking_within(
    F work, std::chrono::steady_clock::duration limit) {
    using R = std::invoke_result_t<F&>;
    using Reply = asio::experimental::concurrent_channel<void(std::error_code, R)>;
    auto executor = co_await asio::this_coro::executor;
    auto reply = std::make_shared<Reply>(executor, 1);
    detail::blocking_jobs_in_flight().fetch_add(1, std::memory_order_relaxed);
    asio::post(blocking_pool(), [job = std::optional<F>(std::move(work)), reply]() mutable {
        try {
            R result = (*job)();
            reply->try_send(std::error_code{}, std::move(result));
        } catch (...) {
            reply->try_send(std::make_error_code(std::errc::io_error), R{});
        }
        job.reset();
        // The reply holds the caller's executor: let go of it before the job stops counting as in flight.
        reply.reset();
        detail::blocking_jobs_in_flight().fetch_sub(1, std::memory_order_release);
    });
    asio::steady_timer timer(executor, limit);
    using namespace asio::experimental::awaitable_operators;
    constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
    // The reply channel is this call's alone: abandoning its receive loses nothing anyone waits for.
    auto outcome = co_await (reply->async_receive(tuple) || timer.async_wait(tuple));
    if (outcome.index() != 0) co_return std::nullopt;
    auto [ec, result] = std::move(std::get<0>(outcome));
    if (ec) co_return std::nullopt;
    co_return std::optional<R>(std::move(result));
}

}  // namespace zelp::base
