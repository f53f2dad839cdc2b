/*
 * Builds the Windows tool invocations for routes, adapter addresses, DNS, IPv6 blackholing and the
 * network profile, as ToolCommand values holding a program name and a separate argument list;
 * nothing here runs them. The route.exe builders go through split_cidr and can fail with its
 * RouteError, while the netsh and PowerShell builders always succeed. undo_route and
 * stale_route_removal choose between the netsh and route.exe forms, so removal matches how a route
 * was added.
 */
#include "platform/windows/route_commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/command.hpp"
#include "platform/split_cidr.hpp"

namespace zelp::platform::windows {

namespace {

// Every netsh builder goes through here, so all of them name the same program.
ToolCommand netsh(std::vector<std::string> args) {
    return ToolCommand{"netsh.exe", std::move(args)};
}

std::string arg(std::string_view key, std::string_view value) {
    return fmt::format("{}={}", key, value);
}

}  // namespace

std::string ToolCommand::text() const {
    // The program is put ahead of the arguments so that command_text sees the full argv, in the
    // order it is run.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return command_text(argv);
}

tl::expected<ToolCommand, RouteError> add_route(std::string_view cidr, std::string_view gateway) {
    auto split = split_cidr(cidr);
    // A malformed cidr yields split_cidr's own error unchanged; the gateway is copied as given and
    // is not checked here.
    if (!split) return tl::unexpected(split.error());
    return ToolCommand{"route.exe",
                       {"add", split->network, "mask", split->mask, std::string(gateway), "metric", "1"}};
}

tl::expected<ToolCommand, RouteError> delete_route(std::string_view cidr, std::string_view gateway) {
    auto split = split_cidr(cidr);
    if (!split) return tl::unexpected(split.error());
    // The same arguments as add_route, less the metric, so a route added there is named the same
    // way here.
    return ToolCommand{"route.exe", {"delete", split->network, "mask", split->mask, std::string(gateway)}};
}

ToolCommand gateway_discovery() {
    return ToolCommand{"route.exe", {"PRINT", "0.0.0.0"}};
}

ToolCommand stale_route_listing() {
    return ToolCommand{"route.exe", {"PRINT", "-4"}};
}

ToolCommand half_default_route_add(std::string_view cidr, std::string_view alias) {
    return netsh({"interface", "ipv4", "add", "route", arg("prefix", cidr), arg("interface", alias),
                  "nexthop=0.0.0.0", "metric=1", "store=active"});
}

ToolCommand half_default_route_delete(std::string_view cidr, std::string_view alias) {
    return netsh({"interface", "ipv4", "delete", "route", arg("prefix", cidr), arg("interface", alias),
                  "nexthop=0.0.0.0", "store=active"});
}

ToolCommand adapter_address(std::string_view alias, const base::IpAddr& tun_address, unsigned prefix) {
    return netsh({"interface", "ip", "set", "address", arg("name", alias), "static", tun_address.to_string(),
                  mask_text(std::min(prefix, 32u))});
}

ToolCommand first_dns_server(std::string_view alias, const base::IpAddr& server) {
    return netsh({"interface", "ip", "set", "dns", arg("name", alias), "static", server.to_string()});
}

ToolCommand second_dns_server(std::string_view alias, const base::IpAddr& server) {
    // index=2 puts this server after the one that first_dns_server set, so it is meant to run
    // after that call.
    return netsh({"interface", "ip", "add", "dns", arg("name", alias), server.to_string(), "index=2"});
}

ToolCommand ipv6_blackhole_add(std::string_view prefix) {
    // The bare "1" is the interface index; the callers pass each entry of kIpv6BlackholePrefixes
    // in turn.
    return netsh({"interface", "ipv6", "add", "route", std::string(prefix), "1", "metric=1", "store=active"});
}

ToolCommand ipv6_blackhole_delete(std::string_view prefix) {
    return netsh({"interface", "ipv6", "delete", "route", std::string(prefix), "1"});
}

std::string powershell_single_quoted(std::string_view text) {
    // PowerShell ends a single-quoted string at the ASCII quote and also at the typographic single
    // quotes U+2018, U+2019, U+201A and U+201B; each is doubled, which PowerShell reads back as one.
    static constexpr std::string_view kTypographic[] = {"\u2018", "\u2019", "\u201A", "\u201B"};
    std::string out = "'";
    // i counts bytes, and each branch moves it past what it consumed: one byte for an ASCII quote
    // or an ordinary byte, three for a typographic quote.
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\'') {
            out += "''";
            ++i;
            continue;
        }
        bool doubled = false;
        for (std::string_view q : kTypographic) {
            // Only a full three-byte match is doubled; any other byte, UTF-8 or not, is copied as
            // it is, so "it's" becomes 'it''s'.
            if (text.substr(i).starts_with(q)) {
                out.append(q).append(q);
                i += q.size();
                doubled = true;
                break;
            }
        }
        if (!doubled) out.push_back(text[i++]);
    }
    out.push_back('\'');
    return out;
}

ToolCommand network_profile(std::string_view alias) {
    // The doubled braces come out as literal PowerShell braces; only the quoted alias fills the {}
    // slot. The profile is looked up and set again on each pass, and the loop breaks on the first
    // pass that finds it.
    std::string script = fmt::format(
        "for ($i = 0; $i -lt 10; $i++) {{ $profile = Get-NetConnectionProfile -InterfaceAlias {} "
        "-ErrorAction "
        "SilentlyContinue; if ($profile) {{ $profile | Set-NetConnectionProfile -NetworkCategory Private "
        "-ErrorAction SilentlyContinue; break; }}; Start-Sleep -Milliseconds 200; }}",
        powershell_single_quoted(alias));
    // The whole script is passed as one argument after -Command.
    return ToolCommand{"powershell.exe",
                       {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", std::move(script)}};
}

tl::expected<ToolCommand, RouteError> undo_route(std::string_view cidr, std::string_view gateway,
                                                 const std::optional<std::string>& alias) {
    // Without an alias, even an on-link gateway falls back to route.exe delete; only that path can
    // fail, with split_cidr's error.
    if (gateway == "0.0.0.0" && alias) return half_default_route_delete(cidr, *alias);
    return delete_route(cidr, gateway);
}

std::vector<ToolCommand> stale_route_removal(const StaleHalfDefaultRoute& route, std::string_view alias) {
    std::vector<ToolCommand> commands;
    // An on-link route gets two commands (netsh, then route.exe), and any other route gets only
    // the route.exe one; if delete_route failed, its command would be left out and no error
    // reported.
    if (route.gateway == "0.0.0.0") commands.push_back(half_default_route_delete(route.cidr, alias));
    // Both cidrs are well formed, so the route.exe line always builds.
    if (auto del = delete_route(route.cidr, route.gateway)) commands.push_back(std::move(*del));
    return commands;
}

}  // namespace zelp::platform::windows
