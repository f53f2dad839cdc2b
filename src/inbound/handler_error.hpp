#pragma once
// Which failures of a proxy connection deserve a line: a client that went away mid-transfer is
// normal life for a proxy and is shown only with verbose route lines.

#include <optional>
#include <string>
#include <string_view>

namespace zelp::inbound {

// The platform's codes for a connection the peer aborted or reset, and for a write to a connection
// the peer closed. Windows reports the first two as 10053 and 10054.
inline constexpr int kConnectionAbortedCode = 103;  // ECONNABORTED
inline constexpr int kConnectionResetCode = 104;    // ECONNRESET
inline constexpr int kBrokenPipeCode = 32;          // EPIPE, "Broken pipe (os error 32)"

// A failure that is normal life for a proxy rather than a fault: a connection aborted, reset or broken
// by the peer ("Broken pipe"), or the multiplexer's "dispatcher closed". The TUN handler shares it.
bool is_noise_error(std::string_view error_text);

// The "client conn ended: {}" line for a handler's error text, or nothing when it is noise and
// verbose route lines are off: a connection aborted, reset or broken by the peer, or the multiplexer's
// "dispatcher closed".
std::optional<std::string> handler_error_line(std::string_view error_text, bool verbose_routes);

}  // namespace zelp::inbound
