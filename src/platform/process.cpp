#include "platform/process.hpp"

#include <pthread.h>

#include <fstream>
#include <iterator>

namespace zelp::platform {

std::vector<std::string> command_line_arguments() {
    // /proc/self/cmdline holds the arguments as NUL-terminated strings, exactly as exec received them.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < raw.size()) {
        std::size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        args.emplace_back(raw, start, end - start);
        start = end + 1;
    }
    return args;
}

void set_current_thread_name(std::string_view name) {
    char buf[16];  // the kernel keeps 15 characters
    std::size_t n = name.copy(buf, sizeof buf - 1);
    buf[n] = '\0';
    ::pthread_setname_np(::pthread_self(), buf);
}

}  // namespace zelp::platform
