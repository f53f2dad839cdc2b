#pragma once
// The built-in tables GameBoost classifies with: one definition each. The port and name tables are
// constants; the address prefixes are longest-prefix tables built once on first use.

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string_view>

#include "base/ip_addr.hpp"
#include "routing/prefix_table.hpp"

namespace zelp::gameboost {

struct PortRange {
    std::uint16_t first;  // inclusive
    std::uint16_t last;   // inclusive
};

constexpr bool in_ranges(std::span<const PortRange> ranges, std::uint16_t port) {
    for (const PortRange& r : ranges) {
        if (port >= r.first && port <= r.last) return true;
    }
    return false;
}

// Valve's relay network.
inline constexpr PortRange kValveRelayPorts[] = {{27000, 27200}};
// Marathon's realtime endpoints listen on these ports of its two prefixes.
inline constexpr PortRange kMarathonRealtimePorts[] = {{50001, 50004}};
// Ports that, with a game domain or a STUN/DTLS payload, mark game traffic.
inline constexpr PortRange kGameTrafficPorts[] = {{3478, 3481},   {5349, 5349},   {7790, 7790},
                                                  {8443, 8443},   {15000, 15000}, {19294, 19344},
                                                  {27000, 27200}, {50000, 65535}};
// Game ports of domain (and public IPv4) targets.
inline constexpr PortRange kDomainGamePorts[] = {{3074, 3074}, {6672, 6673},   {7777, 7784},
                                                 {7790, 7790}, {15000, 15050}, {27000, 27200}};
// STUN/TURN and voice media ports.
inline constexpr PortRange kRealtimeMediaPorts[] = {{3478, 3481}, {19294, 19344}, {2053, 2053},
                                                    {2083, 2083}, {5349, 5349},   {8443, 8443}};

// Marathon's executables, lower case.
inline constexpr std::string_view kMarathonExecutables[] = {"marathon-win64-shipping.exe", "marathoneac.exe",
                                                            "marathon.exe"};

// Domain suffixes, lower case, without leading or trailing dots.
inline constexpr std::string_view kValveDomains[] = {"steampowered.com", "steamcommunity.com",
                                                     "steamcontent.com", "steamserver.net",
                                                     "steamstatic.com",  "valvesoftware.com"};
inline constexpr std::string_view kEpicDomains[] = {"epicgames.com", "epicgames.dev"};
inline constexpr std::string_view kVoiceChatDomains[] = {
    "discord.com",           "discord.gg",       "discordapp.com",
    "discordapp.net",        "discord.media",    "discordcdn.com",
    "discord.dev",           "discord.new",      "discord.gift",
    "discordstatus.com",     "dis.gd",           "discord.co",
    "discord.gifts",         "discordmerch.com", "discordpartygames.com",
    "discord-activities.com"};

static_assert(std::size(kValveDomains) == 6 && std::size(kEpicDomains) == 2 &&
              std::size(kVoiceChatDomains) == 16);

// A cloud provider's application hosts that carry Marathon's quality-of-service probes (one port) and
// game servers (a port range).
struct CloudGameHosts {
    std::string_view suffix;
    std::string_view qos_prefix;  // 11 characters
    std::uint16_t qos_port;
    std::string_view server_prefix;  // 8 characters
    PortRange server_ports;
};
inline constexpr CloudGameHosts kCloudGameHosts{
    "cloudapp.azure.com", "qos-server-", 3075, "gamehost", {30000, 31999}};
static_assert(kCloudGameHosts.qos_prefix.size() == 11 && kCloudGameHosts.server_prefix.size() == 8);

// Names under these never leave the local network.
inline constexpr std::string_view kLocalNameSuffixes[] = {".local", ".lan", ".home"};

// A set of IPv4 networks over the routing library's longest-prefix table.
class Ipv4Prefixes {
  public:
    Ipv4Prefixes(std::initializer_list<std::string_view> cidrs);
    bool contains(const base::IpAddr& ip) const {
        return ip.is_v4() && table_.longest_match(routing::ipv4_key(ip.v4_bytes())) != nullptr;
    }

  private:
    routing::Ipv4PrefixTable table_;
};

struct PrefixTables {
    Ipv4Prefixes valve_relay;        // Valve's relay network
    Ipv4Prefixes marathon_realtime;  // Marathon's realtime endpoints (with kMarathonRealtimePorts)
    Ipv4Prefixes local_ipv4;         // never leaves the local network
    Ipv4Prefixes fake_ip_range;      // the fake-IP pool's range
};
const PrefixTables& tables();

}  // namespace zelp::gameboost
