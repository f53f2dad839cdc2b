#pragma once
// The running process as the operating system describes it: its command line and thread names.
// Windows reads these through GetCommandLineW and SetThreadDescription; Linux through /proc and
// pthreads.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelp::platform {

// Every argument of the process command line, the program path first.
std::vector<std::string> command_line_arguments();

// Names the calling thread (visible in debuggers and /proc); best effort.
void set_current_thread_name(std::string_view name);

// The logical processors this process may run on (its affinity mask, not the machine's count), at
// least 1. A client pinned to one core runs one worker: two workers there only take turns.
unsigned available_processors();

// Keeps freed heap memory for reuse instead of handing it back to the system at once. The data path
// frees and allocates 16-64 KiB payload buffers at a high rate; returning the heap top after every
// burst makes the next burst fault the same pages in again.
void tune_allocator();

// Raises the soft limit on open descriptors to the hard limit (a proxy holds one or two descriptors per
// connection; the usual soft limit of 1024 runs out long before the machine does). The soft limit in
// force afterwards.
std::uint64_t raise_open_file_limit();

}  // namespace zelp::platform
