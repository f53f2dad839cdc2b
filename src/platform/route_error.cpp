#include "platform/route_error.hpp"

#include <fmt/format.h>

namespace zelp::platform {

std::string RouteError::display() const {
    if (kind_ == Kind::CommandFailed) return fmt::format("command failed (exit {}): {}", exit_code_, text_);
    return fmt::format("io: {}", text_);
}

std::string_view RouteError::debug_name() const {
    return kind_ == Kind::CommandFailed ? "CommandFailed" : "Io";
}

}  // namespace zelp::platform
