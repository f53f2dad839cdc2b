#pragma once
// What a client's target becomes before it is routed, and which addresses a direct connection may not
// reach. Block rules are written for hosts: a name that the system's resolver reads as an address
// ("2130706435", "0x7f000003") must meet the rules as that address, and a name that resolves to a
// blocked address must not be reached through its name.

#include <asio/ip/tcp.hpp>

#include <optional>
#include <vector>

#include "inbound/inbound_context.hpp"
#include "tqrdx/target_addr.hpp"

namespace zelp::inbound {

// The target as routing sees it: a name written as an address becomes that address (same port);
// nothing when a name holds a control character or DEL (no resolver looks such a name up as sent).
std::optional<tqrdx::TargetAddr> normalize_client_target(tqrdx::TargetAddr target);

// Whether a name holds a byte below 0x20 or DEL.
bool has_control_character(std::string_view name);

// The endpoints of a direct connection it may use: not one of the client's own listeners, and not an
// address a CIDR block rule refuses. When none is left, the one route line saying why is printed.
std::vector<asio::ip::tcp::endpoint> screen_direct_endpoints(std::vector<asio::ip::tcp::endpoint> endpoints,
                                                             const InboundContext& ctx,
                                                             const tqrdx::TargetAddr& target);

}  // namespace zelp::inbound
