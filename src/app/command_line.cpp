/*
 * Picks the configuration path from the raw argument list, using a fixed relative default when no
 * usable "--config" value is present.
 */
#include "app/command_line.hpp"

#include <algorithm>
#include <string_view>

namespace zelp::app {

namespace {
// Relative to the current directory.
constexpr std::string_view kDefaultConfigPath = "deploy/zelp-client.toml";
}  // namespace

std::string choose_config_path(std::span<const std::string> args) {
    auto it = std::find(args.begin(), args.end(), "--config");
    // A trailing "--config" has no value to take, so it counts as absent: {"zelp", "--config"}
    // gives the default path.
    if (it == args.end() || std::next(it) == args.end()) return std::string(kDefaultConfigPath);
    return *std::next(it);
}

}  // namespace zelp::app
