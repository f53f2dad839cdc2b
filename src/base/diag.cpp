#include "base/diag.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/file.hpp"
#include "base/text.hpp"

namespace zelp::base::diag {

namespace {

// Short lines go out from a stack buffer; only long ones touch the heap.
constexpr std::size_t kStackLine = 1024;

// The whole line, even when a signal cuts a write short (the rest would otherwise be glued to the next
// line); a failure is ignored: diagnostics never disturb the client. Lines up to PIPE_BUF bytes leave in
// one write and so never mix with other threads' lines; longer ones may, and no lock is taken for them,
// so that a slow reader of standard error never makes one thread wait on another.
void write_line(const char* data, std::size_t size) {
    (void)write_all(STDERR_FILENO, std::string_view(data, size));
}

bool has_control(std::string_view text) {
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

}  // namespace

void line(std::string_view text) {
    // Names and texts from local clients and servers end up in lines: a line feed or a NUL in one
    // must not start a line of its own.
    if (has_control(text)) {
        std::string escaped = single_line(text);
        escaped.push_back('\n');
        write_line(escaped.data(), escaped.size());
        return;
    }
    if (text.size() < kStackLine) {
        char buf[kStackLine];
        std::memcpy(buf, text.data(), text.size());
        buf[text.size()] = '\n';
        write_line(buf, text.size() + 1);
        return;
    }
    std::string buf;
    buf.reserve(text.size() + 1);
    buf.append(text);
    buf.push_back('\n');
    write_line(buf.data(), buf.size());
}

void ignore_sigpipe() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
}

bool verbose_routes_enabled() {
    const char* value = std::getenv("ZELP_VERBOSE_ROUTES");
    if (value == nullptr) return false;
    std::string_view v(value);
    if (!is_valid_utf8(v)) return false;
    return v != "false" && v != "off" && v != "0";
}

bool route_line_visible(std::string_view text, bool verbose) {
    return text.find("-> direct") != std::string_view::npos ||
           text.find("-> block") != std::string_view::npos ||
           text.find("[DEGRADED]") != std::string_view::npos || text.starts_with("warn:") || verbose;
}

void log_route_line(std::string_view text) {
    // The environment is consulted only when the line is not visible anyway.
    bool visible = route_line_visible(text, false) || verbose_routes_enabled();
    if (visible) line(text);
}

}  // namespace zelp::base::diag
