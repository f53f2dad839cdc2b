#pragma once
// A lookup that leaves through the physical gateway whatever the routing table says: each attempt pins
// a /32 route to the DNS server through the gateway, asks, and removes the route. Blocking (route
// commands and socket time-outs): callers run it on the blocking-work pool.

#include <chrono>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/ip_addr.hpp"
#include "dns/egress_error.hpp"
#include "platform/route_tools.hpp"

namespace zelp::dns {

class EgressResolver {
  public:
    static constexpr std::chrono::milliseconds kSocketTimeout{2000};

    // The built-in servers.
    explicit EgressResolver(platform::RouteTools routes);

    // Exactly these servers and socket time-out (tests pass servers inside their own namespaces).
    static EgressResolver with_servers(platform::RouteTools routes, std::vector<base::SocketAddr> servers,
                                       std::chrono::milliseconds socket_timeout = kSocketTimeout);

    const std::vector<base::SocketAddr>& servers() const { return servers_; }

    // The A records of `name`, asking each server in order through `gateway`; never an empty list. On
    // failure, the error of the last server asked.
    tl::expected<std::vector<base::IpAddr>, EgressError> lookup(std::string_view name,
                                                                const base::IpAddr& gateway) const;

  private:
    EgressResolver(platform::RouteTools routes, std::vector<base::SocketAddr> servers,
                   std::chrono::milliseconds socket_timeout)
        : routes_(std::move(routes)), servers_(std::move(servers)), socket_timeout_(socket_timeout) {}

    tl::expected<std::vector<base::IpAddr>, EgressError> ask(const base::SocketAddr& server,
                                                             std::string_view name) const;

    platform::RouteTools routes_;               // pins and unpins the host routes
    std::vector<base::SocketAddr> servers_;     // asked in this order
    std::chrono::milliseconds socket_timeout_;  // send and receive time-out of each attempt's socket
};

// The built-in servers, in their order of use.
std::vector<base::SocketAddr> builtin_egress_servers();

}  // namespace zelp::dns
