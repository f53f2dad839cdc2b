#pragma once
// Reading iproute2's JSON output (`ip -j`). Only the members named here are read; anything else in the
// output, and output that is not the expected JSON at all, is passed over.
//
//   ip -j -4 route show:  [{"dst":"default","gateway":"192.0.2.1","dev":"eth0","flags":[]},
//                          {"dst":"0.0.0.0/1","dev":"tun0","scope":"link","flags":["linkdown"]}]
//   ip -j -4 addr show:   [{"ifindex":3,"ifname":"tun0","addr_info":[{"family":"inet","local":"10.7.0.2",
//                          "prefixlen":24}]}]

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_addr.hpp"

namespace zelp::platform {

struct IpRoute {
    std::string dst;                      // "default", "0.0.0.0/1", "192.0.2.0/24", ...
    std::optional<base::IpAddr> gateway;  // IPv4 next hop; none for a route on the link itself
    std::string dev;                      // the device, "" when the output names none
};

// IPv4 routes of `ip -j -4 route show`; an empty list when the text is not such a list.
std::vector<IpRoute> parse_ip_routes(std::string_view json);

// The first default route's gateway that is neither 0.0.0.0 nor in 127.0.0.0/8.
std::optional<base::IpAddr> default_gateway(const std::vector<IpRoute>& routes);

// The devices of `ip -j -4 addr show` that carry `address`, in listed order.
std::vector<std::string> devices_with_address(std::string_view json, const base::IpAddr& address);

}  // namespace zelp::platform
