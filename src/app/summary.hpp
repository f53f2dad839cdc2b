#pragma once

#include <string>

#include "config/validation.hpp"

namespace zelp::app {

// "zelp-client config: native_udp_enabled=..., ..., default_upstream=..." for the validated configuration.
std::string config_summary_line(const config::ValidatedConfig& cfg);

}  // namespace zelp::app
