#pragma once
// Reading `route PRINT` output: the physical default gateway, and half-default routes left bound to the
// TUN address by an earlier run. Only the columns named here are read; localised headings and other
// lines are passed over because they never fit the column rules.
//
//   Network Destination        Netmask          Gateway       Interface  Metric
//             0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.23     25
//             0.0.0.0        128.0.0.0         On-link        10.7.0.2      1

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_addr.hpp"

namespace zelp::platform::windows {

// The output decoded as UTF-8 (invalid sequences replaced), split into lines at "\n" (a trailing "\r"
// dropped) and each line into columns at Unicode white space.
std::vector<std::vector<std::string>> route_output_columns(std::string_view output);

// The first line "0.0.0.0 0.0.0.0 GATEWAY ..." whose gateway is an IPv4 address other than 0.0.0.0 and
// outside 127.0.0.0/8. "On-link" is never a gateway.
std::optional<base::IpAddr> parse_default_gateway(std::string_view output);

struct StaleHalfDefaultRoute {
    std::string cidr;     // "0.0.0.0/1" or "128.0.0.0/1"
    std::string gateway;  // the route's gateway, or "0.0.0.0" for an on-link route

    friend bool operator==(const StaleHalfDefaultRoute&, const StaleHalfDefaultRoute&) = default;
};

// Half-default routes (destination 0.0.0.0 or 128.0.0.0, netmask 128.0.0.0) whose gateway or interface
// is `tun_address` (on-link ones: whose interface is), without duplicates, in the order first seen.
std::vector<StaleHalfDefaultRoute> parse_stale_half_default_routes(std::string_view output,
                                                                   const base::IpAddr& tun_address);

}  // namespace zelp::platform::windows
