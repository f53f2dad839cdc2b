#pragma once
// The running process as the operating system describes it: its command line and thread names.
// Windows reads these through GetCommandLineW and SetThreadDescription; Linux through /proc and
// pthreads.

#include <string>
#include <string_view>
#include <vector>

namespace zelp::platform {

// Every argument of the process command line, the program path first.
std::vector<std::string> command_line_arguments();

// Names the calling thread (visible in debuggers and /proc); best effort.
void set_current_thread_name(std::string_view name);

}  // namespace zelp::platform
