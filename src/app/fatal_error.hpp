#pragma once

#include <string>

namespace zelp::app {

// The error that ends the main task, and with it the process (status 1).
class FatalError {
  public:
    // A rejected configuration or rule set: printed as the message in quoted form.
    static FatalError message(std::string text) { return FatalError(Kind::Message, std::move(text)); }
    // Anything else (I/O, TOML reader): printed as its diagnostic text as it stands.
    static FatalError diagnostic(std::string text) { return FatalError(Kind::Diagnostic, std::move(text)); }

    // The one "Error: ..." line of a failed start.
    std::string error_line() const;
    const std::string& text() const { return text_; }

  private:
    enum class Kind { Message, Diagnostic };
    FatalError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;         // how the text is rendered
    std::string text_;  // the message, unrendered
};

}  // namespace zelp::app
