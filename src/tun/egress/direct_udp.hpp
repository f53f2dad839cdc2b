#pragma once
// Direct UDP in TUN mode: the flow target turned into an IPv4 socket address, and a UDP socket that
// leaves around the TUN device. A public target gets a /32 route through the physical gateway for as
// long as its socket lives; private networks are reached as the routing table says.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "base/ip_addr.hpp"
#include "dns/direct_resolver.hpp"
#include "platform/route_tools.hpp"
#include "tqrdx/target_addr.hpp"
#include "tun/egress/direct_egress.hpp"

namespace zelp::tun {

// IPv4 addresses that never get a host route: private, loopback, link-local, multicast and the
// limited broadcast. Everything else, shared address space included, counts as public.
bool in_no_route_set(const base::IpAddr& ip);

// The target as an IPv4 socket address; a domain is resolved with `resolver` (its first IPv4 answer).
// Errors: "direct UDP egress supports IPv4 targets only", "direct UDP: no IPv4 address for `{}`", or
// the resolver's own.
asio::awaitable<tl::expected<base::SocketAddr, std::string>> resolve_direct_target(
    const dns::DirectResolver& resolver, const tqrdx::TargetAddr& target);

// A UDP socket for one direct flow, with the host route made for it. Dropping it closes the socket and
// hands the route's removal to the blocking pool; release() does the same and waits for the removal.
class DirectUdpSocket {
  public:
    DirectUdpSocket(asio::ip::udp::socket socket, platform::RouteTools routes,
                    std::vector<platform::PinnedHostRoute> pinned)
        : socket_(std::move(socket)), routes_(std::move(routes)), pinned_(std::move(pinned)) {}
    DirectUdpSocket(DirectUdpSocket&&) = default;
    DirectUdpSocket& operator=(DirectUdpSocket&&) = delete;
    ~DirectUdpSocket();

    asio::ip::udp::socket& socket() { return socket_; }
    const std::vector<platform::PinnedHostRoute>& pinned_routes() const { return pinned_; }

    asio::awaitable<void> release();

  private:
    asio::ip::udp::socket socket_;
    platform::RouteTools routes_;                    // removes the routes
    std::vector<platform::PinnedHostRoute> pinned_;  // empty or one; emptied once removal is under way
};

// A UDP socket towards `target` (IPv4), bound to the application's source port so the peer sees the
// port the application used; when that port is taken here, one line is printed and the system picks
// one. A public target needs the physical gateway. Errors: "direct UDP egress supports IPv4 targets
// only", "direct UDP public egress requires a physical gateway", the route error, or the bind error.
asio::awaitable<tl::expected<DirectUdpSocket, std::string>> open_direct_udp_socket(
    const DirectEgress& egress, base::SocketAddr target, std::uint16_t app_source_port);

}  // namespace zelp::tun
