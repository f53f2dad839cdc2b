#pragma once
// The Windows command lines of route and adapter management, built exactly as route.exe, netsh.exe and
// powershell.exe are run. Pure: a Windows backend runs them; the tests pin every argument.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/ip_addr.hpp"
#include "platform/route_error.hpp"
#include "platform/windows/route_print.hpp"

namespace zelp::platform::windows {

struct ToolCommand {
    std::string program;            // found through the executable search path
    std::vector<std::string> args;  // passed as separate arguments

    // The command as reported in errors: the program and its arguments joined by single spaces.
    std::string text() const;
    friend bool operator==(const ToolCommand&, const ToolCommand&) = default;
};

// The two IPv6 halves that are blackholed, in the order they are added and deleted.
inline constexpr std::array<std::string_view, 2> kIpv6BlackholePrefixes = {"::/1", "8000::/1"};

// route.exe add NETWORK mask MASK GATEWAY metric 1 (network and mask from split_cidr, whose errors pass
// through).
tl::expected<ToolCommand, RouteError> add_route(std::string_view cidr, std::string_view gateway);
// route.exe delete NETWORK mask MASK GATEWAY
tl::expected<ToolCommand, RouteError> delete_route(std::string_view cidr, std::string_view gateway);

ToolCommand gateway_discovery();    // route.exe PRINT 0.0.0.0
ToolCommand stale_route_listing();  // route.exe PRINT -4

// A half-default route on the adapter (netsh, store=active so a reboot removes it).
ToolCommand half_default_route_add(std::string_view cidr, std::string_view alias);
ToolCommand half_default_route_delete(std::string_view cidr, std::string_view alias);

// The adapter's static address; `prefix` above 32 gives the mask of 32.
ToolCommand adapter_address(std::string_view alias, const base::IpAddr& tun_address, unsigned prefix);
ToolCommand first_dns_server(std::string_view alias, const base::IpAddr& server);
ToolCommand second_dns_server(std::string_view alias, const base::IpAddr& server);

// On interface index 1 (the loopback pseudo-interface), which drops what it is given.
ToolCommand ipv6_blackhole_add(std::string_view prefix);
ToolCommand ipv6_blackhole_delete(std::string_view prefix);

// PowerShell marks the adapter's connection profile Private, waiting up to 10 x 200 ms for it to exist.
ToolCommand network_profile(std::string_view alias);

// `text` as a PowerShell single-quoted string literal.
std::string powershell_single_quoted(std::string_view text);

// How a route added by the setup is removed: netsh for a half-default route on the adapter (gateway
// "0.0.0.0" with the alias), route.exe delete otherwise.
tl::expected<ToolCommand, RouteError> undo_route(std::string_view cidr, std::string_view gateway,
                                                 const std::optional<std::string>& alias);

// How the start-up cleanup removes one stale half-default route: an on-link one (gateway "0.0.0.0")
// first through netsh on the configured adapter, then, in every case, route.exe delete.
std::vector<ToolCommand> stale_route_removal(const StaleHalfDefaultRoute& route, std::string_view alias);

}  // namespace zelp::platform::windows
