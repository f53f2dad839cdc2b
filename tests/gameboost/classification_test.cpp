/*
 * Table-driven tests of the game traffic classifiers: domain suffix matching and vendor lists,
 * cloud host names tied to ports, address prefixes and port ranges for relay and realtime
 * endpoints, payload shapes, and the GameBoostPolicy decisions built on them. Targets come from
 * the ip and dom helpers. Each policy is built from configured process names and two flags: the
 * second turns on realtime handling and the third the generic UDP 443 check, and the cases show
 * what each flag changes. Prefix tables are checked at their edges, and port ranges with the port
 * just inside and just outside each end.
 */
#include "gameboost/classification.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "target_helpers.hpp"

namespace zelp::gameboost {
namespace {

using namespace testing_targets;
using Bytes = std::vector<std::uint8_t>;
using Profile = GameBoostProfile;

// Eight set bytes padded with zeros to 20; the cases only rely on it counting as STUN where kJunk
// does not.
const Bytes kStun = [] {
    Bytes b = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    b.resize(20, 0);
    return b;
}();
// A two-byte prefix of this counts as neither shape in GenericUdp443, so the shape test needs at
// least three bytes.
const Bytes kDtls = {22, 0xFE, 0xFD, 0, 0};
// Matches neither payload shape, so with it only the port or the name can make a case true.
const Bytes kJunk = {0xC3, 0x00, 0x00, 0x00, 0x01, 0x08, 0x11,
                     0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};  // QUIC-like

std::string dotted(std::uint32_t v) {
    return std::to_string(v >> 24) + "." + std::to_string(v >> 16 & 0xFF) + "." +
           std::to_string(v >> 8 & 0xFF) + "." + std::to_string(v & 0xFF);
}

// The first and last address of each network are inside; the addresses just around it are not.
void expect_prefix_edges(const std::vector<std::string>& cidrs, std::uint16_t port,
                         bool (*predicate)(const tqrdx::TargetAddr&)) {
    for (const std::string& cidr : cidrs) {
        auto [net, len] = base::parse_cidr(cidr).value();
        auto b = net.v4_bytes();
        std::uint32_t first = std::uint32_t{b[0]} << 24 | b[1] << 16 | b[2] << 8 | b[3];
        // A /32 is special-cased because shifting a 32-bit value by 32 is undefined; its first and
        // last are the same address.
        std::uint32_t last = first + (len == 32 ? 0 : (~0u >> len));
        EXPECT_TRUE(predicate(ip(dotted(first), port))) << cidr;
        EXPECT_TRUE(predicate(ip(dotted(last), port))) << cidr;
        EXPECT_FALSE(predicate(ip(dotted(first - 1), port))) << cidr;
        EXPECT_FALSE(predicate(ip(dotted(last + 1), port))) << cidr;
    }
}

TEST(GameBoostDomains, SuffixMatchAndLists) {
    struct Case {
        const char* name;
        const char* suffix;
        bool match;
    };
    // Matching ignores case and any number of trailing dots, needs a label boundary before the
    // suffix, and an empty name, a lone dot or a parent label never matches.
    const Case cases[] = {
        {"steampowered.com", "steampowered.com", true},
        {"store.SteamPowered.COM.", "steampowered.com", true},
        {"store.steampowered.com..", "steampowered.com", true},
        {"xsteampowered.com", "steampowered.com", false},
        {"steampowered.com.evil", "steampowered.com", false},
        {"com", "steampowered.com", false},
        {"", "steampowered.com", false},
        {".", "steampowered.com", false},
    };
    for (const Case& c : cases) EXPECT_EQ(domain_suffix_match(c.name, c.suffix), c.match) << c.name;

    // The vendor lists use the same rules: case and a trailing dot are ignored, and a longer label
    // or an extra label after the domain does not match.
    EXPECT_TRUE(is_valve_domain("cdn.SteamStatic.com"));
    EXPECT_TRUE(is_valve_domain("valvesoftware.com."));
    EXPECT_FALSE(is_valve_domain("epicgames.com"));
    EXPECT_TRUE(is_epic_domain("fortnite.epicgames.dev"));
    EXPECT_FALSE(is_epic_domain("notepicgames.com"));
    EXPECT_TRUE(is_voice_chat_domain("gateway.discord.gg"));
    EXPECT_TRUE(is_voice_chat_domain("DIS.GD"));
    EXPECT_FALSE(is_voice_chat_domain("discord.gg.example"));
    EXPECT_FALSE(is_voice_chat_domain(""));
}

TEST(GameBoostDomains, CloudGameHosts) {
    struct Case {
        const char* name;
        std::uint16_t port;
        bool match;
    };
    // A name needs one of the host prefixes and the cloud domain suffix; the qos prefix counts
    // only on 3075 and the gamehost prefix only on 30000 to 31999 inclusive.
    const Case cases[] = {
        {"qos-server-eu.westeurope.cloudapp.azure.com", 3075, true},
        {"QOS-SERVER-eu.westeurope.CLOUDAPP.azure.com.", 3075, true},
        {"qos-server-eu.westeurope.cloudapp.azure.com", 3074, false},
        {"qos-server-eu.westeurope.cloudapp.azure.com", 30000,
         false},  // the qos prefix counts with 3075 only
        {"gamehost12.westeurope.cloudapp.azure.com", 30000, true},
        {"gamehost12.westeurope.cloudapp.azure.com", 31999, true},
        {"gamehost12.westeurope.cloudapp.azure.com", 29999, false},
        {"gamehost12.westeurope.cloudapp.azure.com", 32000, false},
        {"gamehost12.westeurope.cloudapp.azure.com", 3075, false},
        {"qos-server-eu.example.com", 3075, false},
        {"gamehos.cloudapp.azure.com", 30000, false},
        {"cloudapp.azure.com", 30000, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_cloud_game_target(c.name, c.port), c.match) << c.name << ":" << c.port;
}

TEST(GameBoostTargets, ValveRelay) {
    // Every listed prefix is checked on port 27015, a port the relay accepts.
    expect_prefix_edges({"45.121.184.0/22", "103.10.124.0/23", "146.66.152.0/21", "155.133.0.0/16",
                         "162.254.192.0/21", "185.25.180.0/22", "205.196.6.0/24"},
                        27015, is_valve_relay_target);
    struct Case {
        tqrdx::TargetAddr target;
        bool relay;
    };
    // IPv4 relay ports run from 27000 to 27200 inclusive; a steamserver.net name counts on 27017
    // but not 443, and other names and IPv6 never count.
    const Case cases[] = {
        {ip("155.133.1.1", 27015), true},         {ip("155.133.1.1", 28000), false},
        {ip("155.133.1.1", 26999), false},        {ip("155.133.1.1", 27000), true},
        {ip("155.133.1.1", 27200), true},         {ip("155.133.1.1", 27201), false},
        {dom("cm.steamserver.net", 27017), true}, {dom("cm.steamserver.net", 443), false},
        {dom("example.com", 27015), false},       {ip("2001:db8::1", 27015), false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_valve_relay_target(c.target), c.relay) << c.target.to_string();
}

TEST(GameBoostTargets, GameTargetsAndGamePorts) {
    struct Case {
        tqrdx::TargetAddr target;
        bool game_target;
        bool game_port_target;
    };
    // is_game_target needs a game address or domain and a matching port, while is_game_port_target
    // goes by port alone; a private IPv4 or an IPv6 target fails both even on a game port.
    const Case cases[] = {
        {ip("155.133.1.1", 27015), true, true},
        {ip("155.133.1.1", 28000), false, false},
        {ip("8.8.8.8", 27015), false, true},
        {dom("api.steampowered.com", 27015), true, true},
        {dom("api.steampowered.com", 3074), false, true},
        {dom("fortnite.epicgames.com", 7777), true, true},
        {dom("fortnite.epicgames.com", 15050), true, true},
        {dom("fortnite.epicgames.com", 15051), false, false},
        {dom("fortnite.epicgames.com", 443), false, false},
        {ip("2001:db8::1", 27015), false, false},
        {ip("192.168.1.1", 3074), false, false},
        {ip("10.0.0.1", 7777), false, false},
        {ip("8.8.8.8", 3074), false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_game_target(c.target), c.game_target) << c.target.to_string();
        EXPECT_EQ(is_game_port_target(c.target), c.game_port_target) << c.target.to_string();
    }
    // Every edge of the game ports of domain targets.
    for (auto [port, in] : std::vector<std::pair<std::uint16_t, bool>>{
             {3073, false},  {3074, true},  {3075, false},  {6671, false}, {6672, true},  {6673, true},
             {6674, false},  {7776, false}, {7777, true},   {7784, true},  {7785, false}, {7789, false},
             {7790, true},   {7791, false}, {14999, false}, {15000, true}, {15050, true}, {15051, false},
             {26999, false}, {27000, true}, {27200, true},  {27201, false}}) {
        EXPECT_EQ(is_game_port_target(dom("example.com", port)), in) << port;
    }
}

TEST(GameBoostTargets, MarathonRealtimeEndpoints) {
    // The realtime ports are 50001 to 50004 inclusive, and a domain target never qualifies.
    expect_prefix_edges({"35.217.0.0/16", "104.29.0.0/16"}, 50002, is_marathon_realtime_endpoint);
    for (auto [port, in] : std::vector<std::pair<std::uint16_t, bool>>{
             {50000, false}, {50001, true}, {50004, true}, {50005, false}}) {
        EXPECT_EQ(is_marathon_realtime_endpoint(ip("35.217.10.1", port)), in) << port;
    }
    EXPECT_FALSE(is_marathon_realtime_endpoint(dom("marathon.example", 50002)));
}

TEST(GameBoostTargets, GameTraffic) {
    struct Case {
        tqrdx::TargetAddr target;
        Bytes payload;
        bool game;
    };
    // A game domain on a game port counts with no payload; for addresses a STUN or DTLS payload is
    // needed and the port decides: 3478 to 3481, 5349, 7790, 8443, 15000, 19294 to 19344, 443, and
    // 50000 upward. kJunk never counts.
    const Case cases[] = {
        {dom("api.steampowered.com", 27015), {}, true},
        {dom("fortnite.epicgames.com", 50000), {}, true},
        {dom("example.com", 27015), {}, false},
        {dom("example.com", 27015), kStun, true},
        {ip("1.2.3.4", 3478), kStun, true},
        {ip("1.2.3.4", 3478), kJunk, false},
        {ip("1.2.3.4", 3477), kStun, false},
        {ip("1.2.3.4", 3481), kDtls, true},
        {ip("1.2.3.4", 3482), kStun, false},
        {ip("1.2.3.4", 5349), kDtls, true},
        {ip("1.2.3.4", 7790), kStun, true},
        {ip("1.2.3.4", 8443), kStun, true},
        {ip("1.2.3.4", 15000), kStun, true},
        {ip("1.2.3.4", 15001), kStun, false},
        {ip("1.2.3.4", 19293), kStun, false},
        {ip("1.2.3.4", 19294), kStun, true},
        {ip("1.2.3.4", 19344), kStun, true},
        {ip("1.2.3.4", 19345), kStun, false},
        {ip("1.2.3.4", 49999), kDtls, false},
        {ip("1.2.3.4", 50000), kDtls, true},
        {ip("1.2.3.4", 65535), kStun, true},
        {ip("1.2.3.4", 443), kStun, true},
        {ip("1.2.3.4", 443), kDtls, true},
        {ip("1.2.3.4", 443), kJunk, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_game_traffic(c.target, c.payload), c.game) << c.target.to_string();
}

TEST(GameBoostApps, MarathonAndConfiguredApps) {
    // Marathon process names compare without case but must carry the .exe suffix, and a missing
    // name never matches.
    EXPECT_TRUE(is_marathon_configured({"marathon.exe"}));
    EXPECT_TRUE(is_marathon_configured({"other.exe", "marathoneac.exe"}));
    EXPECT_TRUE(is_marathon_configured({"marathon-win64-shipping.exe"}));
    EXPECT_FALSE(is_marathon_configured({"game.exe"}));
    EXPECT_FALSE(is_marathon_configured({}));

    EXPECT_TRUE(is_marathon_app("Marathon.EXE"));
    EXPECT_TRUE(is_marathon_app("MarathonEAC.exe"));
    EXPECT_FALSE(is_marathon_app("marathon"));
    EXPECT_FALSE(is_marathon_app(std::nullopt));

    // Configured apps also compare without case, and an empty list matches no app.
    GameBoostPolicy policy({"game.exe"}, false, false);
    EXPECT_TRUE(policy.is_gameboost_app("GAME.exe"));
    EXPECT_FALSE(policy.is_gameboost_app("other.exe"));
    EXPECT_FALSE(policy.is_gameboost_app(std::nullopt));
    EXPECT_FALSE(GameBoostPolicy({}, false, false).is_gameboost_app("game.exe"));
}

TEST(GameBoostPolicy, RealtimeFlowsAndLegacyForbidden) {
    const GameBoostPolicy realtime({"game.exe", "marathon.exe"}, true, false);
    const GameBoostPolicy not_realtime({"game.exe", "marathon.exe"}, false, false);
    const GameBoostPolicy no_marathon({"game.exe"}, true, false);
    struct Case {
        const GameBoostPolicy* policy;
        ProcessName app;
        tqrdx::TargetAddr target;
        bool realtime_flow;
        bool legacy_forbidden;
    };
    // A configured app is realtime to any target; the Marathon endpoint and the qos host are
    // realtime and forbid legacy UDP even from other apps, but only when realtime is on and
    // marathon.exe is configured. The Valve relay is realtime either way and never forbids legacy
    // UDP.
    const Case cases[] = {
        {&realtime, "Game.exe", ip("8.8.8.8", 9999), true, false},
        {&realtime, "other.exe", ip("35.217.1.1", 50001), true, true},
        {&realtime, std::nullopt, dom("qos-server-a.westeurope.cloudapp.azure.com", 3075), true, true},
        {&realtime, "other.exe", ip("155.133.1.1", 27015), true, false},
        {&realtime, "other.exe", ip("8.8.8.8", 9999), false, false},
        {&not_realtime, "other.exe", ip("35.217.1.1", 50001), false, false},
        {&not_realtime, "other.exe", ip("155.133.1.1", 27015), true, false},
        {&no_marathon, "other.exe", ip("35.217.1.1", 50001), false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.policy->is_realtime_game_flow(c.app, c.target), c.realtime_flow) << c.target.to_string();
        EXPECT_EQ(c.policy->legacy_udp_forbidden(c.target), c.legacy_forbidden) << c.target.to_string();
    }
}

TEST(GameBoostPolicy, NativeUdpEligible) {
    const GameBoostPolicy off({}, false, false);
    const GameBoostPolicy on({}, true, false);
    struct Case {
        tqrdx::TargetAddr target;
        Bytes payload;
        bool eligible_off;  // native_udp_game_realtime_enabled = false
        bool eligible_on;   // ... = true
    };
    // Port 3478 and the listed voice and media ports are eligible with any payload, port 9000 only
    // with STUN, and DTLS only on 443; the realtime flag adds the Valve relay.
    const Case cases[] = {
        {ip("1.2.3.4", 3478), kJunk, true, true},    {ip("1.2.3.4", 3478), {}, true, true},
        {ip("1.2.3.4", 9000), kStun, true, true},    {ip("1.2.3.4", 9000), kJunk, false, false},
        {ip("1.2.3.4", 9000), kDtls, false, false},  // DTLS counts on port 443 only
        {ip("1.2.3.4", 443), kDtls, true, true},     {ip("1.2.3.4", 443), kStun, true, true},
        {ip("1.2.3.4", 443), kJunk, false, false},   {dom("media.discord.media", 50010), kJunk, true, true},
        {ip("1.2.3.4", 2053), kJunk, true, true},    {ip("1.2.3.4", 2083), kJunk, true, true},
        {ip("1.2.3.4", 8443), kJunk, true, true},    {ip("1.2.3.4", 19294), kJunk, true, true},
        {ip("1.2.3.4", 19345), kJunk, false, false}, {ip("155.133.1.1", 27015), kJunk, false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(off.native_udp_eligible(c.target, c.payload), c.eligible_off) << c.target.to_string();
        EXPECT_EQ(on.native_udp_eligible(c.target, c.payload), c.eligible_on) << c.target.to_string();
    }
}

TEST(GameBoostPolicy, GenericUdp443) {
    const GameBoostPolicy blocking({}, false, true);
    const GameBoostPolicy open({}, false, false);
    struct Case {
        tqrdx::TargetAddr target;
        Bytes payload;
        bool generic;
    };
    // Only the third flag turns the check on; then UDP 443 is generic unless the payload has a
    // STUN or DTLS shape or the name is a voice chat domain, and an empty payload counts as
    // generic.
    const Case cases[] = {
        {ip("1.2.3.4", 443), kJunk, true},
        {ip("1.2.3.4", 443), kStun, false},
        {ip("1.2.3.4", 443), kDtls, false},
        {ip("1.2.3.4", 443), {22, 0xFE}, true},  // shorter than 3 bytes: neither shape
        {ip("1.2.3.4", 443), {}, true},
        {dom("www.example.com", 443), kJunk, true},
        {dom("voice.discord.gg", 443), kJunk, false},
        {ip("1.2.3.4", 444), kJunk, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(blocking.is_generic_udp443(c.target, c.payload), c.generic) << c.target.to_string();
        EXPECT_FALSE(open.is_generic_udp443(c.target, c.payload)) << c.target.to_string();
    }
}

TEST(GameBoostPolicy, Profiles) {
    const GameBoostPolicy marathon({"marathon.exe"}, false, false);
    const GameBoostPolicy eac_only({"marathoneac.exe"}, false, false);
    const GameBoostPolicy none({}, false, false);
    const GameBoostPolicy others({"game.exe"}, false, false);
    const Profile native_marathon{Profile::Kind::Native, "marathon_profile"};
    const Profile native_qos{Profile::Kind::Native, "marathon_qos"};
    const Profile native_valve{Profile::Kind::Native, "valve_relay_native"};
    const Profile compat{Profile::Kind::CompatFallback, "marathon_compat_fallback"};
    const Profile no_profile = Profile::none();
    struct Case {
        const GameBoostPolicy* policy;
        ProcessName app;
        tqrdx::TargetAddr target;
        Profile profile;
    };
    const Case cases[] = {
        {&marathon, std::nullopt, ip("35.217.10.1", 50002), native_marathon},
        {&marathon, "browser.exe", ip("35.217.10.1", 50002), native_marathon},
        {&marathon, "marathon.exe", ip("35.217.10.1", 50005), compat},
        // The endpoint rules come before the Marathon process's compat profile.
        {&marathon, "marathon.exe", ip("35.217.10.1", 50002), native_marathon},
        {&marathon, "marathon.exe", dom("qos-server-a.westeurope.cloudapp.azure.com", 3075), native_qos},
        {&marathon, "marathon.exe", ip("155.133.1.1", 27015), native_valve},
        {&marathon, "marathon.exe", ip("192.168.1.1", 50002), no_profile},
        {&marathon, "other.exe", dom("qos-server-a.westeurope.cloudapp.azure.com", 3075), native_qos},
        {&marathon, "other.exe", ip("155.133.1.1", 27015), native_valve},
        {&marathon, "other.exe", dom("api.steampowered.com", 27015), native_valve},
        {&marathon, "marathon.exe", dom("printer.LAN.", 50005), no_profile},
        {&marathon, "marathon.exe", dom("nas.local", 8080), no_profile},
        {&marathon, "marathon.exe", dom("router.home", 8080), no_profile},
        {&marathon, "marathon.exe", dom("homes.example", 8080), compat},
        {&marathon, "marathon.exe", dom("lan", 8080), compat},
        {&marathon, "marathon.exe", ip("198.18.0.5", 50005), no_profile},
        {&marathon, "marathon.exe", ip("198.19.255.255", 50005), no_profile},
        {&marathon, "marathon.exe", ip("198.20.0.1", 50005), compat},
        {&marathon, "marathon.exe", ip("2001:db8::1", 50005), no_profile},
        {&marathon, "marathon.exe", ip("8.8.8.8", 1023), no_profile},
        {&marathon, "marathon.exe", ip("8.8.8.8", 1024), compat},
        {&marathon, "marathon.exe", ip("8.8.8.8", 1900), no_profile},
        {&marathon, "marathon.exe", ip("8.8.8.8", 5353), no_profile},
        {&marathon, "MARATHON.EXE", ip("8.8.8.8", 9000), compat},
        {&marathon, "other.exe", ip("8.8.8.8", 9000), no_profile},
        {&marathon, std::nullopt, ip("8.8.8.8", 9000), no_profile},
        {&eac_only, "marathon-win64-shipping.exe", ip("8.8.8.8", 9000), compat},
        {&none, std::nullopt, ip("35.217.10.1", 50002), no_profile},
        {&none, "marathon.exe", ip("155.133.1.1", 27015), no_profile},
        {&others, "game.exe", ip("155.133.1.1", 27015), no_profile},
    };
    // Profile is compared field by field, kind and name, so no equality operator is needed.
    for (const Case& c : cases) {
        Profile p = c.policy->gameboost_profile(c.app, c.target);
        EXPECT_EQ(p.kind, c.profile.kind) << c.target.to_string() << " from " << c.app.value_or("-");
        EXPECT_EQ(p.name, c.profile.name) << c.target.to_string() << " from " << c.app.value_or("-");
    }
}

}  // namespace
}  // namespace zelp::gameboost
