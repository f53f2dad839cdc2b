#pragma once
// The error of a route or adapter tool run.

#include <string>
#include <string_view>

namespace zelp::platform {

class RouteError {
  public:
    enum class Kind {
        CommandFailed,  // the tool ran and exited non-zero
        Io,             // the tool did not start, or an input was invalid
    };

    static RouteError command_failed(std::string cmd, int exit_code) {
        return RouteError(Kind::CommandFailed, std::move(cmd), exit_code);
    }
    static RouteError io(std::string text) { return RouteError(Kind::Io, std::move(text), 0); }

    Kind kind() const { return kind_; }
    int exit_code() const { return exit_code_; }
    // "command failed (exit {}): {}" with the command as run, or "io: {}".
    std::string display() const;
    std::string_view debug_name() const;

  private:
    RouteError(Kind kind, std::string text, int exit_code)
        : kind_(kind), text_(std::move(text)), exit_code_(exit_code) {}

    Kind kind_;          // which variant
    std::string text_;   // CommandFailed: the command line; Io: the underlying error's text
    int exit_code_ = 0;  // CommandFailed only
};

}  // namespace zelp::platform
