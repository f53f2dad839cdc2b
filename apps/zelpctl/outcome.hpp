#pragma once
// What zelpctl prints and how it exits, for a reply in hand or for an exchange that failed.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "zelpctl/command_line.hpp"

namespace zelp::zelpctl {

// Exit statuses, also listed in the usage text and the README.
inline constexpr int kExitDone = 0;
inline constexpr int kExitUsage = 1;
inline constexpr int kExitNotRunning = 2;  // nothing listens on the name
inline constexpr int kExitNoReply = 3;     // closed without a byte: the client would not answer us
inline constexpr int kExitErrReply = 4;    // the client answered "err"
inline constexpr int kExitBadReply = 5;    // timed out, cut short, too long or malformed
inline constexpr int kExitImpostor = 6;    // another user's process serves the name

// The largest reply read; a status document with many upstreams stays far below it.
inline constexpr std::uint32_t kMaxReplyLength = 16u << 20;

enum class ExchangeFailure {
    NotRunning,          // connect refused, or the name is unknown
    ClosedWithoutReply,  // the connection ended (or was reset) before the first reply byte
    TimedOut,            // no connection or no complete reply within the timeout
    CutShort,            // the connection ended inside the reply
    TooLong,             // the reply's length is above kMaxReplyLength
    NotOurServer,        // the name is served by a process of another user: nothing was sent
    Io,                  // any other socket error
};

struct ExchangeError {
    ExchangeFailure failure = ExchangeFailure::Io;
    std::error_code error;  // the system error behind Io (and NotRunning), for the message
};

struct Outcome {
    int exit_code = kExitDone;
    std::string out;  // for standard output
    std::string err;  // for standard error, whole lines
};

// The answer to `options.command` whose reply body is `body`.
Outcome describe_reply(const Options& options, std::string_view body);

// The message and exit status of an exchange that brought no reply.
Outcome describe_failure(const Options& options, const ExchangeError& error);

}  // namespace zelp::zelpctl
