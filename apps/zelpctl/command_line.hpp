#pragma once
// zelpctl's command line: which request to send, where, and how to print the answer.

#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace zelp::zelpctl {

enum class Command {
    Ping,       // is the client alive
    Status,     // its status document
    On,         // serve new inbound connections
    Off,        // close new inbound connections at once
    Quit,       // end the client
    ModeProxy,  // ask for proxy mode (accepted, changes nothing)
    ModeTun,    // ask for TUN mode (refused while running)
};

inline constexpr int kDefaultTimeoutSeconds = 5;

struct Options {
    Command command = Command::Ping;               // the request to send
    bool json = false;                             // print the reply's JSON as it came
    bool help = false;                             // print the usage and send nothing
    std::string socket_name;                       // abstract socket name, without the leading '@'
    int timeout_seconds = kDefaultTimeoutSeconds;  // for connecting and for the reply
};

// The usage text, ending in a line feed.
std::string usage();

// Options from the arguments after the program name; the reason when they make no command.
tl::expected<Options, std::string> parse_arguments(std::span<const std::string_view> args);

// The compact JSON request body for `command`.
std::string request_body(Command command);

}  // namespace zelp::zelpctl
