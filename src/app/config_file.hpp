#pragma once

#include <string>
#include <tl/expected.hpp>

#include "app/fatal_error.hpp"
#include "config/client_config.hpp"

namespace zelp::app {

// Larger files are refused before they are read into memory: a mistaken path such as /dev/zero
// must end in an error line, not in exhausted memory.
inline constexpr std::size_t kMaxConfigFileBytes = 64u << 20;

// Reads the whole file, requires UTF-8 and parses it. Errors read
// "failed to read config \"<path>\": <os error>" or "failed to parse config \"<path>\": <reader error>".
tl::expected<config::ClientConfig, FatalError> load_config_file(const std::string& path);

}  // namespace zelp::app
