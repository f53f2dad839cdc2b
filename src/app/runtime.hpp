#pragma once
// The asynchronous runtime: one io_context run by one worker thread per logical processor.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <tl/expected.hpp>
#include <vector>

#include "app/fatal_error.hpp"

namespace zelp::app {

class Runtime {
  public:
    // Starts one worker thread running the given body (tests pass one that fails).
    using ThreadStarter = std::function<std::thread(std::function<void()>)>;

    // `threads` 0 means one per logical processor. Throws when a worker cannot be started, after
    // stopping and joining those that did start.
    explicit Runtime(unsigned threads = 0, const ThreadStarter& start = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() { return *io_; }

    // Runs `task` on the runtime and blocks the calling thread until it ends.
    template <class T>
    T block_on(asio::awaitable<T> task) {
        std::promise<T> done;
        auto result = done.get_future();
        asio::co_spawn(*io_, std::move(task), [&done](std::exception_ptr e, T value) {
            if (e) {
                done.set_exception(e);
            } else {
                done.set_value(std::move(value));
            }
        });
        return result.get();
    }

    // Stops the workers and destroys every task still pending, so whatever they own is released.
    void shutdown();

  private:
    std::unique_ptr<asio::io_context> io_;  // the scheduler; gone after shutdown()
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;  // keeps workers alive
    std::vector<std::thread> workers_;  // one per logical processor
};

// Runs the main task to its end, shuts the runtime down and gives the exit status: 0, or 1 after one
// "Error: " line (also when an exception escapes the task, which would otherwise abort the process).
int run_to_exit(Runtime& runtime, asio::awaitable<tl::expected<void, FatalError>> main_task);

}  // namespace zelp::app
