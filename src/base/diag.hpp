#pragma once
// Diagnostic lines: the client's only output channel. One line of text per write to standard error,
// no levels, no timestamps.

#include <string_view>

namespace zelp::base::diag {

// Writes `text` plus a line feed to fd 2 with a single write(2), so concurrent lines never interleave.
// Control characters in `text` are written escaped (\n, \u{0}, ...): one call is always one line.
// Failures (no stderr, closed pipe) are ignored; the call never takes a lock.
void line(std::string_view text);

// SIGPIPE would otherwise kill the process when the reader of stderr (or any socket peer) goes away.
void ignore_sigpipe();

// True when ZELP_VERBOSE_ROUTES is set to valid UTF-8 other than exactly "false", "off" or "0".
// Read at every call on purpose: nothing is cached.
bool verbose_routes_enabled();

// Routing decisions and upstream warnings pass through here: direct, block, degraded and warning lines
// are always written, everything else only in verbose mode.
void log_route_line(std::string_view text);

// The filter of log_route_line with the verbose switch given, for callers and tests that decide apart
// from writing.
bool route_line_visible(std::string_view text, bool verbose);

}  // namespace zelp::base::diag
