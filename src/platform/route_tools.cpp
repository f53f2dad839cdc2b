#include "platform/route_tools.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <tuple>
#include <utility>

#include "base/diag.hpp"
#include "platform/iproute_json.hpp"
#include "platform/split_cidr.hpp"

namespace zelp::platform {

namespace {

using Argv = std::vector<std::string>;

constexpr std::string_view kOnAdapter = "0.0.0.0";  // gateway text of a route on the adapter itself
constexpr std::array<std::string_view, 2> kHalfDefaults = {"0.0.0.0/1", "128.0.0.0/1"};
constexpr std::array<std::string_view, 2> kIpv6Halves = {"::/1", "8000::/1"};

// resolved answers on this socket while it runs (systemd 246 and later).
constexpr const char* kResolvedSocket = "/run/systemd/resolve/io.systemd.Resolve";

// The iproute2 form of a CIDR text; its errors are the setup's errors for a bad bypass prefix.
tl::expected<std::string, RouteError> ip_prefix(std::string_view cidr) {
    auto split = split_cidr(cidr);
    if (!split) return tl::unexpected(split.error());
    return fmt::format("{}/{}", split->network, split->prefix);
}

Argv route_via(std::string_view verb, std::string_view prefix, std::string_view gateway) {
    return {"ip", "route", std::string(verb), std::string(prefix), "via", std::string(gateway)};
}

Argv route_on(std::string_view verb, std::string_view prefix, std::string_view dev) {
    return {"ip", "route", std::string(verb), std::string(prefix), "dev", std::string(dev)};
}

Argv ipv6_blackhole_route(std::string_view verb, std::string_view prefix) {
    return {"ip", "-6", "route", std::string(verb), "blackhole", std::string(prefix)};
}

// The removal of one added route: on the adapter by device, the others by gateway.
void remove_route(const CommandRunner& run, const RouteUndoEntry& entry) {
    if (entry.gateway == kOnAdapter && entry.interface_alias) {
        (void)run_route_tool(run, route_on("del", entry.cidr, *entry.interface_alias));
        return;
    }
    auto prefix = ip_prefix(entry.cidr);
    if (prefix) (void)run_route_tool(run, route_via("del", *prefix, entry.gateway));
}

bool same_file(const char* a, const char* b) {
    struct stat sa {
    }, sb{};
    return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// resolved serves the links of the init process's network namespace. Run in another one (a container,
// a test's private namespace), resolvectl would hand our device's index to resolved, which would apply
// the servers to whatever link has that index in its own namespace.
// Only root may look at the init process's namespace; a client that runs with CAP_NET_ADMIN alone is
// taken to be in the host's namespace, where such a client normally runs.
bool resolved_serves_us() {
    struct stat st {};
    if (::stat(kResolvedSocket, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    struct stat init_ns {};
    if (::stat("/proc/1/ns/net", &init_ns) != 0) return errno == EACCES;
    return same_file("/proc/self/ns/net", "/proc/1/ns/net");
}

}  // namespace

tl::expected<void, RouteError> run_route_tool(const CommandRunner& run,
                                              const std::vector<std::string>& argv) {
    auto output = run(argv);
    if (!output) return tl::unexpected(RouteError::io(std::move(output.error())));
    if (output->exit_code != 0) {
        return tl::unexpected(RouteError::command_failed(command_text(argv), output->exit_code));
    }
    return {};
}

RouteGuard::RouteGuard(RouteGuard&& other) noexcept
    : run_(std::move(other.run_)),
      undo_(std::exchange(other.undo_, {})),
      ipv6_blackhole_(std::exchange(other.ipv6_blackhole_, false)),
      plan_(std::move(other.plan_)) {}

RouteGuard& RouteGuard::operator=(RouteGuard&& other) noexcept {
    if (this != &other) {
        undo();
        run_ = std::move(other.run_);
        undo_ = std::exchange(other.undo_, {});
        ipv6_blackhole_ = std::exchange(other.ipv6_blackhole_, false);
        plan_ = std::move(other.plan_);
    }
    return *this;
}

void RouteGuard::undo() {
    for (const RouteUndoEntry& entry : undo_) remove_route(run_, entry);
    undo_.clear();
    if (ipv6_blackhole_) {
        for (std::string_view prefix : kIpv6Halves)
            (void)run_route_tool(run_, ipv6_blackhole_route("del", prefix));
        ipv6_blackhole_ = false;
    }
}

RouteTools::RouteTools()
    : run_(run_command), dns_(resolved_serves_us() ? AdapterDns::SystemdResolved : AdapterDns::Unmanaged) {}

tl::expected<void, RouteError> RouteTools::run_tool(const std::vector<std::string>& argv) const {
    return run_route_tool(run_, argv);
}

std::optional<base::IpAddr> RouteTools::discover_physical_gateway() const {
    // The exit status says nothing useful here: output that lists no default route gives none.
    auto output = run_({"ip", "-j", "-4", "route", "show", "default"});
    if (!output) return std::nullopt;
    return default_gateway(parse_ip_routes(output->stdout_text));
}

tl::expected<RouteGuard, RouteError> RouteTools::apply_tun_network(TunNetworkPlan plan) const {
    const std::string alias = plan.interface_alias;
    const std::string gateway = plan.gateway.to_string();
    const std::string tun_cidr = fmt::format("{}/{}", plan.tun_address.to_string(), plan.prefix_len);

    // The adapter's address and link state; nothing else has run when this fails.
    if (auto st = run_tool({"ip", "addr", "replace", tun_cidr, "dev", alias}); !st)
        return tl::unexpected(st.error());
    Argv link{"ip", "link", "set", "dev", alias};
    if (plan.mtu != 0) {
        link.push_back("mtu");
        link.push_back(std::to_string(plan.mtu));
    }
    link.push_back("up");
    if (auto st = run_tool(link); !st) return tl::unexpected(st.error());

    // From here on every route added is in the guard. A failed route add returns at once and the routes
    // added so far stay (the guard lets go of them first); only a failure of the DNS step removes them.
    RouteGuard guard(run_, std::move(plan));
    const TunNetworkPlan& p = guard.plan_;
    auto routes_stay = [&guard](RouteError e) {
        guard.undo_.clear();
        return tl::unexpected(std::move(e));
    };

    // The upstream servers stay on the physical network (IPv4 only: IPv6 is blackholed below).
    for (const base::IpAddr& host : p.bypass_host_ips) {
        if (!host.is_v4()) continue;
        std::string cidr = host.to_string() + "/32";
        if (auto st = run_tool(route_via("replace", cidr, gateway)); !st) return routes_stay(st.error());
        guard.undo_.push_back({cidr, gateway, std::nullopt});
    }
    for (const std::string& cidr : p.bypass_routes) {
        auto prefix = ip_prefix(cidr);
        if (!prefix) return routes_stay(prefix.error());
        if (auto st = run_tool(route_via("replace", *prefix, gateway)); !st) return routes_stay(st.error());
        guard.undo_.push_back({cidr, gateway, std::nullopt});
    }

    // The adapter's DNS servers, before any traffic is steered into the adapter.
    if (p.dns_servers.empty())
        return tl::unexpected(RouteError::io("TUN mode requires at least one DNS server"));
    if (dns_ == AdapterDns::SystemdResolved) {
        // "--": a device name may begin with "-", which resolvectl would take for an option.
        Argv dns{"resolvectl", "dns", "--", alias, p.dns_servers[0].to_string()};
        if (p.dns_servers.size() >= 2) dns.push_back(p.dns_servers[1].to_string());
        if (auto st = run_tool(dns); !st) return tl::unexpected(st.error());
        // "~." makes the adapter's servers the ones for every name, not only for a search domain.
        if (auto st = run_tool({"resolvectl", "domain", "--", alias, "~."}); !st)
            return tl::unexpected(st.error());
    } else {
        base::diag::line(
            fmt::format("warn: systemd-resolved does not serve this network namespace, so the DNS servers of "
                        "`{}` were not "
                        "set; point the system "
                        "resolver at {} instead",
                        alias, p.dns_servers[0].to_string()));
    }

    // Steer everything else into the adapter: two halves beat any default route.
    for (std::string_view half : kHalfDefaults) {
        if (auto st = run_tool(route_on("add", half, alias)); !st) return routes_stay(st.error());
        guard.undo_.push_back({std::string(half), std::string(kOnAdapter), alias});
    }

    // IPv6 must not leave around the tunnel. Only a tool that cannot start is reported; a host without
    // IPv6 refuses the routes, which is fine.
    for (std::string_view half : kIpv6Halves) {
        auto st = run_tool(ipv6_blackhole_route("add", half));
        if (!st && st.error().kind() == RouteError::Kind::Io) {
            base::diag::line(
                fmt::format("[routes] IPv6 blackhole add {} failed: {}", half, st.error().display()));
        }
    }
    guard.ipv6_blackhole_ = true;
    return guard;
}

void RouteTools::cleanup_stale_half_default_routes(const base::IpAddr& tun_address,
                                                   std::string_view /*alias*/) const {
    // iproute2 names a route's device, not its address: find the devices that carry the TUN address,
    // and remove each stale route on exactly the device it was found on.
    auto addresses = run_({"ip", "-j", "-4", "addr", "show"});
    if (!addresses) return;
    auto routes = run_({"ip", "-j", "-4", "route", "show"});
    if (!routes) return;
    const std::vector<std::string> devices = devices_with_address(addresses->stdout_text, tun_address);

    std::vector<std::tuple<std::string, std::string, std::string>> stale;  // cidr, gateway text, device
    for (const IpRoute& route : parse_ip_routes(routes->stdout_text)) {
        if (std::find(kHalfDefaults.begin(), kHalfDefaults.end(), route.dst) == kHalfDefaults.end()) continue;
        bool on_tun_device = std::find(devices.begin(), devices.end(), route.dev) != devices.end();
        if (!on_tun_device && route.gateway != tun_address) continue;
        auto key = std::make_tuple(
            route.dst, route.gateway ? route.gateway->to_string() : std::string(kOnAdapter), route.dev);
        if (std::find(stale.begin(), stale.end(), key) == stale.end()) stale.push_back(std::move(key));
    }
    for (const auto& [cidr, gateway, dev] : stale) {
        Argv del{"ip", "route", "del", cidr};
        if (gateway != kOnAdapter) {
            del.push_back("via");
            del.push_back(gateway);
        }
        if (!dev.empty()) {
            del.push_back("dev");
            del.push_back(dev);
        }
        (void)run_tool(del);
    }
}

tl::expected<PinnedHostRoute, RouteError> RouteTools::pin_host_route(const base::IpAddr& ip,
                                                                     const base::IpAddr& gateway) const {
    if (!ip.is_v4() || !gateway.is_v4()) {
        return tl::unexpected(RouteError::io(
            fmt::format("host route {} via {} is not IPv4", ip.to_string(), gateway.to_string())));
    }
    PinnedHostRoute pinned{ip.to_string() + "/32", gateway.to_string()};
    if (auto st = run_tool(route_via("replace", pinned.cidr, pinned.gateway)); !st)
        return tl::unexpected(st.error());
    return pinned;
}

void RouteTools::unpin_host_route(const PinnedHostRoute& pinned) const {
    (void)run_tool(route_via("del", pinned.cidr, pinned.gateway));
}

}  // namespace zelp::platform
