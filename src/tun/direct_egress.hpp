#pragma once
// Direct egress in TUN mode: sockets that leave the machine around the TUN device. The half-default
// routes send all IPv4 traffic into the device, so a direct TCP socket is bound to the physical link
// (where its route lookup finds the physical default route), and a direct UDP socket to a public
// address gets a /32 route through the physical gateway. Route changes and the blocking connect run on
// the blocking pool, never on an I/O thread.

#include <tl/expected.hpp>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <optional>
#include <string>

#include "base/ip_addr.hpp"
#include "platform/route_tools.hpp"

namespace zelp::tun {

// What every direct socket needs, shared read-only by the TUN tasks.
struct DirectEgress {
    platform::RouteTools routes;                   // pins and unpins the host routes
    std::optional<base::IpAddr> physical_gateway;  // found at TUN start-up; none when discovery found nothing
    std::optional<std::string> physical_link;      // the link that reaches the gateway (link_towards)
};

// The name of the link a packet to `gateway` leaves by (the gateway is on a link of its own, so the
// device's half-default routes do not change the answer); nothing when no link has that address.
std::optional<std::string> link_towards(const base::IpAddr& gateway);

// A TCP connection to `target` (IPv4) through the physical gateway, bound to the physical link. Only
// when that link is unknown or the process may not bind to it does the target get a /32 route, for the
// connect only;
// the connection then stays on the link it left by, whatever the routes say later.
// Errors: "direct egress supports IPv4 targets only", "host route install failed: {}", or the system's
// text of the socket or connect failure.
asio::awaitable<tl::expected<asio::ip::tcp::socket, std::string>> connect_direct_tcp(const DirectEgress& egress,
                                                                                     base::SocketAddr target);

}  // namespace zelp::tun
