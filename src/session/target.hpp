#pragma once
// What a connection's target becomes before it is routed, whichever front it came in by. Block rules
// are written for hosts: a name that the system's resolver reads as an address ("2130706435",
// "0x7f000003") must meet the rules as that address, and an address in the fake-IP range stands for
// the name the split-DNS server handed it out for.

#include <optional>
#include <string_view>
#include <tl/expected.hpp>

#include "routing/route_connection.hpp"
#include "split_dns/split_dns_state.hpp"
#include "tqrdx/target_addr.hpp"

namespace zelp::session {

// Why a target reaches nothing.
enum class TargetRefusal {
    ControlCharacter,     // a name holding a byte below 0x20 or DEL: no resolver looks it up as sent
    Ipv6,                 // egress is IPv4-only
    UnmappedFakeAddress,  // a fake address that stands for no name (any more)
};

// The target as routing sees it: a name written as an address becomes that address, a fake address
// the name it stands for (same port). Refused: a name with a control character, an IPv6 target, a
// fake address that maps to no name.
tl::expected<tqrdx::TargetAddr, TargetRefusal> normalize_target(const split_dns::SplitDnsState* split_dns,
                                                                tqrdx::TargetAddr target);

// A target in the fake-IP range replaced by the name it stands for (same port); nothing when the
// address maps to no name. Other targets are returned as they are.
std::optional<tqrdx::TargetAddr> unfake_target(const split_dns::SplitDnsState* split_dns,
                                               const tqrdx::TargetAddr& target);

// Whether a name holds a byte below 0x20 or DEL.
bool has_control_character(std::string_view name);

// The host routing matches: the name, or the address.
routing::RouteHost route_host(const tqrdx::TargetAddr& target);

}  // namespace zelp::session
