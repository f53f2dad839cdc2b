#include "app/runtime.hpp"

#include <fmt/format.h>

#include "platform/process.hpp"

namespace zelp::app {

Runtime::Runtime(unsigned threads)
    : io_(std::make_unique<asio::io_context>()), work_(asio::make_work_guard(*io_)) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    workers_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        workers_.emplace_back([this, i] {
            platform::set_current_thread_name(fmt::format("zelp-worker-{}", i));
            io_->run();
        });
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    if (!io_) return;
    work_.reset();
    io_->stop();
    for (std::thread& t : workers_) {
        if (t.joinable()) t.join();
    }
    workers_.clear();
    // Destroying the context destroys the handlers of unfinished tasks without running them, which
    // unwinds their coroutine frames and releases what they own.
    io_.reset();
}

}  // namespace zelp::app
