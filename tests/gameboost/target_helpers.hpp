/*
 * Test shorthands for building a tqrdx::TargetAddr; ip() calls value() on the parse, so an
 * unparsable literal fails the test.
 */
#pragma once

#include <string>

#include "base/ip_addr.hpp"
#include "tqrdx/target_addr.hpp"

namespace zelp::gameboost::testing_targets {

inline tqrdx::TargetAddr ip(const std::string& text, std::uint16_t port) {
    return tqrdx::TargetAddr::from_ip(base::parse_ip(text).value(), port);
}
inline tqrdx::TargetAddr dom(const std::string& name, std::uint16_t port) {
    return tqrdx::TargetAddr::from_domain(name, port);
}

}  // namespace zelp::gameboost::testing_targets
