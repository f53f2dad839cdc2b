#include "app/runtime.hpp"

#include <fmt/format.h>

#include "base/blocking_work.hpp"
#include "base/diag.hpp"
#include "platform/process.hpp"

namespace zelp::app {

Runtime::Runtime(unsigned threads, const ThreadStarter& start)
    : io_(std::make_unique<asio::io_context>()), work_(asio::make_work_guard(*io_)) {
    if (threads == 0) threads = platform::available_processors();
    workers_.reserve(threads);
    try {
        for (unsigned i = 0; i < threads; ++i) {
            std::function<void()> body = [this, i] {
                platform::set_current_thread_name(fmt::format("zelp-worker-{}", i));
                io_->run();
            };
            workers_.push_back(start ? start(std::move(body)) : std::thread(std::move(body)));
        }
    } catch (...) {
        // Joinable threads must not be destroyed: that would end the process without a word.
        shutdown();
        throw;
    }
}

int run_to_exit(Runtime& runtime, asio::awaitable<tl::expected<void, FatalError>> main_task) {
    tl::expected<void, FatalError> result;
    try {
        result = runtime.block_on(std::move(main_task));
    } catch (const std::exception& e) {
        result = tl::unexpected(FatalError::message(std::string("main task failed: ") + e.what()));
    } catch (...) {
        result = tl::unexpected(FatalError::message("main task failed"));
    }
    // The runtime goes first, so every task still running is cancelled before the process reports.
    runtime.shutdown();
    if (!result) {
        base::diag::line(result.error().error_line());
        return 1;
    }
    return 0;
}

Runtime::~Runtime() {
    shutdown();
}

void Runtime::shutdown() {
    if (!io_) return;
    work_.reset();
    io_->stop();
    for (std::thread& t : workers_) {
        if (t.joinable()) t.join();
    }
    workers_.clear();
    // Blocking jobs hand their results back through this context's executors: let the ones that are
    // finishing let go of them first (a job stuck in a command is not waited for long).
    base::settle_blocking_work();
    // Destroying the context destroys the handlers of unfinished tasks without running them, which
    // unwinds their coroutine frames and releases what they own.
    io_.reset();
}

}  // namespace zelp::app
