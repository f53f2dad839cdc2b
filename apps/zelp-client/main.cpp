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
    platform::tune_allocator();
    platform::set_current_thread_name("main");

    std::unique_ptr<app::Runtime> runtime;
    try {
        runtime = std::make_unique<app::Runtime>();
    } catch (...) {
        base::diag::line("Failed building the Runtime");
        return EXIT_FAILURE;
    }
    return app::run_to_exit(*runtime, app::run_main_task(platform::command_line_arguments()));
}
