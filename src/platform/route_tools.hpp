#pragma once
// Route and adapter management for TUN mode: the two half-default routes on the adapter, host and
// prefix routes around it through the physical gateway, the adapter's address and DNS servers, and the
// IPv6 blackhole. Every change is a run of the system's network tool, one after another; all calls
// block, so callers run them on the blocking-work pool.
//
// This is the Linux implementation (iproute2, and resolvectl for the adapter's DNS servers). The
// Windows command lines of the same operations are built in platform/windows/.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/ip_addr.hpp"
#include "platform/command.hpp"
#include "platform/route_error.hpp"

namespace zelp::platform {

// Runs one tool; run_command in production, a script in tests.
using CommandRunner =
    std::function<tl::expected<CommandOutput, std::string>(const std::vector<std::string>&)>;

struct TunNetworkPlan {
    std::vector<base::IpAddr> bypass_host_ips;  // upstream server addresses; IPv6 ones get no route
    std::vector<std::string> bypass_routes;     // CIDR texts kept on the physical network
    std::vector<base::IpAddr> dns_servers;      // the adapter's DNS servers; the first two are used
    std::string interface_alias;                // the adapter's name
    base::IpAddr gateway;                       // the physical default gateway (IPv4)
    base::IpAddr tun_address;                   // the adapter's IPv4 address
    std::uint8_t prefix_len = 24;               // its prefix length
    std::uint16_t mtu = 0;                      // the adapter's MTU; 0 leaves it as it is
};

struct RouteUndoEntry {
    std::string cidr;                            // as added
    std::string gateway;                         // dotted gateway, "0.0.0.0" for a route on the adapter
    std::optional<std::string> interface_alias;  // the adapter, for the two half-default routes only

    friend bool operator==(const RouteUndoEntry&, const RouteUndoEntry&) = default;
};

struct PinnedHostRoute {
    std::string cidr;     // "<address>/32"
    std::string gateway;  // dotted gateway
};

// The routes one successful setup added; dropping it removes them (the adapter's address and DNS
// servers belong to the adapter and stay). One owner; the undo runs once.
class RouteGuard {
  public:
    RouteGuard(RouteGuard&& other) noexcept;
    RouteGuard& operator=(RouteGuard&& other) noexcept;
    RouteGuard(const RouteGuard&) = delete;
    RouteGuard& operator=(const RouteGuard&) = delete;
    ~RouteGuard() { undo(); }

    const std::vector<RouteUndoEntry>& undo_entries() const { return undo_; }
    bool ipv6_blackhole() const { return ipv6_blackhole_; }
    const TunNetworkPlan& plan() const { return plan_; }

    // Removes the routes in the order they were added, then the IPv6 blackhole; failures are ignored.
    void undo();

  private:
    friend class RouteTools;
    RouteGuard(CommandRunner run, TunNetworkPlan plan) : run_(std::move(run)), plan_(std::move(plan)) {}

    CommandRunner run_;                 // runs the removals
    std::vector<RouteUndoEntry> undo_;  // in the order added
    bool ipv6_blackhole_ = false;       // the IPv6 blackhole routes were added
    TunNetworkPlan plan_;               // kept for the guard's lifetime
};

class RouteTools {
  public:
    // How the adapter's DNS servers are set: through systemd-resolved, or not at all (one warning line;
    // the user points the system resolver at the split-DNS server).
    enum class AdapterDns { SystemdResolved, Unmanaged };

    // The system's tools; systemd-resolved is used when it is running for this network namespace.
    RouteTools();
    RouteTools(CommandRunner run, AdapterDns dns) : run_(std::move(run)), dns_(dns) {}

    // The current IPv4 default gateway, from the first default route with a usable gateway.
    std::optional<base::IpAddr> discover_physical_gateway() const;

    // The whole TUN network setup, in order: adapter address (and MTU), routes of the bypass hosts and
    // prefixes through the gateway, adapter DNS, the half-default routes, the IPv6 blackhole. A failed
    // route add returns its error at once and leaves the routes added so far in place; a failure of the
    // DNS step (no server, or the command) removes them before the error returns.
    tl::expected<RouteGuard, RouteError> apply_tun_network(TunNetworkPlan plan) const;

    // Removes half-default routes of an earlier run: those on a device that carries `tun_address`, or
    // with it as their gateway. Everything else is left alone; failures are ignored.
    void cleanup_stale_half_default_routes(const base::IpAddr& tun_address, std::string_view alias) const;

    // A /32 route for `ip` (IPv4) through `gateway`, replacing any route of that address.
    tl::expected<PinnedHostRoute, RouteError> pin_host_route(const base::IpAddr& ip,
                                                             const base::IpAddr& gateway) const;
    // Removes a pinned route; the outcome is ignored.
    void unpin_host_route(const PinnedHostRoute& pinned) const;

  private:
    tl::expected<void, RouteError> run_tool(const std::vector<std::string>& argv) const;

    CommandRunner run_;  // runs each tool
    AdapterDns dns_;     // how the adapter's DNS servers are set
};

// Runs `argv` with `run`: exit 0 is success, another exit code CommandFailed with the command as run,
// a tool that did not start Io with the system's text.
tl::expected<void, RouteError> run_route_tool(const CommandRunner& run, const std::vector<std::string>& argv);

}  // namespace zelp::platform
