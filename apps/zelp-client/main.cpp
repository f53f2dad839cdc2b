// Process entry: the runtime, the main task, and the exit status.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "app/main_task.hpp"
#include "app/runtime.hpp"
#include "base/diag.hpp"
#include "platform/process.hpp"

int main() {
    using namespace zelp;
    base::diag::ignore_sigpipe();
    platform::set_current_thread_name("main");

    std::unique_ptr<app::Runtime> runtime;
    try {
        runtime = std::make_unique<app::Runtime>();
    } catch (const std::exception& e) {
        base::diag::line(std::string("Failed building the Runtime: ") + e.what());
        return EXIT_FAILURE;
    }

    auto result = runtime->block_on(app::run_main_task(platform::command_line_arguments()));
    // The runtime goes first, so every task still running is cancelled before the process reports.
    runtime->shutdown();
    if (!result) {
        base::diag::line(result.error().error_line());
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
