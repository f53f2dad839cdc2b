#pragma once

#include <span>
#include <string>

namespace zelp::app {

// The argument after the first one that is exactly "--config" (the program path takes part in the
// scan); the default path when there is none or it is the last argument. Everything else is ignored.
std::string choose_config_path(std::span<const std::string> args);

}  // namespace zelp::app
