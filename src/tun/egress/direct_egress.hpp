#pragma once
// Direct egress in TUN mode: sockets that leave the machine around the TUN device. The half-default
// routes send all IPv4 traffic into the device, so a direct TCP socket whose target the kernel would
// route there is bound to the physical link (where its route lookup finds the physical default route),
// and a direct UDP socket to a public address gets a /32 route through the physical gateway. Route
// changes run on the blocking pool; connects run on the I/O threads with a deadline.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <unordered_set>

#include "base/conn_error.hpp"
#include "base/ip_addr.hpp"
#include "platform/route_tools.hpp"

namespace zelp::tun {

// The local ports of direct sockets from their bind until their connect has ended. A connection that
// enters the device from one of them is this client's own socket sent back in by a route: carrying it
// would open another connection that enters again, until no descriptor is left.
class EgressPorts {
  public:
    void add(std::uint16_t port);
    void remove(std::uint16_t port);
    bool contains(std::uint16_t port) const;

  private:
    mutable std::mutex mutex_;                      // held for the set only
    std::unordered_multiset<std::uint16_t> ports_;  // a port may be reused while an older entry lingers
};

// What every direct socket needs, shared read-only by the TUN tasks.
struct DirectEgress {
    platform::RouteTools routes;                   // pins and unpins the host routes
    std::optional<base::IpAddr> physical_gateway;  // found at TUN start-up; none when discovery found nothing
    std::optional<std::string> physical_link;      // the link that reaches the gateway (link_towards)
    std::optional<std::string> device;             // the TUN device: a route into it leads back to us
    // The link the kernel routes an address to now (link_for); tests put a fixed answer here.
    std::function<std::optional<std::string>(const base::IpAddr&)> route_link;
    std::shared_ptr<EgressPorts> connecting = std::make_shared<EgressPorts>();  // sockets still connecting
};

// The link a packet to `target` would leave by now, as the kernel's route lookup answers it (a
// datagram socket's connect sends nothing); nothing when there is no route at all.
std::optional<std::string> link_for(const base::IpAddr& target);

// How long a direct TCP connect may take: as long as an upstream connect. A target that never
// answers costs its own connection this long, and nobody else anything.
inline constexpr std::chrono::seconds kDirectConnectDeadline{12};

// The name of the link a packet to `gateway` leaves by (the gateway is on a link of its own, so the
// device's half-default routes do not change the answer); nothing when no link has that address.
std::optional<std::string> link_towards(const base::IpAddr& gateway);

// Where a direct socket to `target` must go, decided by where the kernel routes the target now rather
// than by its address class: a private address with no route of its own is caught by the device's
// half-default routes like any other.
struct EgressPath {
    enum class Kind {
        Routed,      // the machine's own route reaches it (a local network, loopback): use it as it is
        BindLink,    // the route leads into the device: bind to the physical link
        PinRoute,    // ... and the link is unknown: a /32 through the gateway for the connect only
        Unroutable,  // ... and there is no way around the device: `error`
    };
    Kind kind = Kind::Routed;
    std::string error;
};
EgressPath egress_path(const DirectEgress& egress, const base::IpAddr& target);

// A TCP connection to `target` (IPv4) that leaves around the TUN device (see egress_path). Its local
// port is in egress.connecting while it connects. The connect runs on the I/O threads with `deadline`; only a
// /32 pin, when one is needed, runs on the blocking pool, and the route goes again once the connect is over
// (the connection is then bound to the link it left by). Errors: "direct egress supports IPv4 targets only",
// "host route install failed: {}", the unroutable error, "Connection timed out (os error 110)" at the
// deadline, or the system's text of the socket or connect failure.
asio::awaitable<tl::expected<asio::ip::tcp::socket, base::ConnError>> connect_direct_tcp(
    const DirectEgress& egress, base::SocketAddr target,
    std::chrono::steady_clock::duration deadline = kDirectConnectDeadline);

}  // namespace zelp::tun
