#include "app/command_line.hpp"

#include <algorithm>

#include "app/build_info.hpp"

namespace zelp::app {

std::string choose_config_path(std::span<const std::string> args) {
    auto it = std::find(args.begin(), args.end(), "--config");
    if (it == args.end() || std::next(it) == args.end()) return std::string(kDefaultConfigPath);
    return *std::next(it);
}

}  // namespace zelp::app
