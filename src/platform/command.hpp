#pragma once
// Child processes for the system's network tools: a program found through PATH, its arguments passed
// as separate strings (never through a shell), standard output and standard error captured. Blocking:
// callers run it on the blocking-work pool.

#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace zelp::platform {

struct CommandOutput {
    int exit_code = 0;        // the exit status, or 128 + the signal that ended the child
    std::string stdout_text;  // everything the child wrote to standard output
    std::string stderr_text;  // everything the child wrote to standard error
};

// Runs argv[0] with argv[1..] and waits for it to end. The error is the system's text when the program
// cannot be started ("<message> (os error N)").
tl::expected<CommandOutput, std::string> run_command(const std::vector<std::string>& argv);

// The command as it is reported: the program and its arguments separated by single spaces.
std::string command_text(const std::vector<std::string>& argv);

}  // namespace zelp::platform
