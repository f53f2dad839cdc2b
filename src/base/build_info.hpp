#pragma once

#include <string_view>

namespace zelp::base {

// Fixed at build time; printed first at start-up and quoted by the game-policy lines.
inline constexpr std::string_view kBuildId = "2026-05-31-squad-direct-game-udp-v20";
inline constexpr std::string_view kGamePolicyVersion = "marathon_scoped_native_v12";

}  // namespace zelp::base
