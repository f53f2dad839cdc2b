#pragma once
// What TUN start-up does with its gateway discovery: build the plan from the adapter's `address` text
// and apply it, or say in one line why TUN mode goes on without managed routes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/ip_addr.hpp"
#include "platform/route_tools.hpp"

namespace zelp::platform {

struct TunAddress {
    base::IpAddr address;     // the IPv4 address before "/"
    std::uint8_t prefix_len;  // the number after "/", or 24 when there is none or it does not parse
};

// The adapter's `address` text: nothing when the part before "/" is missing, longer than 15 characters
// or not an IPv4 address. A prefix above 32 is kept; the address step then refuses it.
std::optional<TunAddress> parse_tun_address(std::string_view address);

// The outcome of gateway discovery on the blocking pool: the worker's error text, or what it found.
using GatewayDiscovery = tl::expected<std::optional<base::IpAddr>, std::string>;

// Applies `plan` (its gateway, address and prefix filled in here) and prints "zelp-tun: routes applied
// (gateway {})", or prints why not and gives nothing. Blocking.
std::optional<RouteGuard> set_up_tun_routes(const RouteTools& tools, const GatewayDiscovery& discovery,
                                            std::string_view address, TunNetworkPlan plan);

}  // namespace zelp::platform
