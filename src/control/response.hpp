#pragma once
// Responses of the control endpoint: compact JSON with "kind" first and the other members in their
// fixed order.

#include <string>
#include <string_view>

#include "control/status_report.hpp"

namespace zelp::control {

inline constexpr std::string_view kTunSwitchRefused =
    "runtime mode switching not supported; restart with [tun].enabled = true to activate TUN mode";

std::string encode_pong();
std::string encode_ok();
std::string encode_err(std::string_view message);
std::string encode_status(const StatusReport& status);

}  // namespace zelp::control
