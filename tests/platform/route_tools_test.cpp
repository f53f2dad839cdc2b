// The order of the setup's commands and how their results are judged, with a scripted runner in place
// of the tools; and the iproute2 JSON readers on output shapes the namespace tests do not produce.

#include "platform/route_tools.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include "platform/iproute_json.hpp"
#include "platform/tun_route_setup.hpp"
#include "support/stderr_capture.hpp"

namespace zelp::platform {
namespace {

using Lines = std::vector<std::string>;

base::IpAddr ip(const char* text) {
    return *base::parse_ip(text);
}

// Records every command; a command whose text is in `exit_codes` exits with that code, one in
// `cannot_start` does not start, one in `outputs` prints that; all others exit 0.
struct ScriptedTools {
    std::map<std::string, int> exit_codes;
    std::map<std::string, std::string> outputs;
    std::set<std::string> cannot_start;
    // The log is shared through the pointer, so the test sees what the runner recorded. The maps
    // and set are copied into the runner when runner() is called, so later changes to them are not
    // seen by runners made earlier.
    std::shared_ptr<Lines> ran = std::make_shared<Lines>();

    CommandRunner runner() const {
        return [ran = ran, script = *this](
                   const std::vector<std::string>& argv) -> tl::expected<CommandOutput, std::string> {
            std::string text = command_text(argv);
            ran->push_back(text);
            // A command listed in cannot_start yields an error string, not an output, as a program
            // that fails to start would.
            if (script.cannot_start.count(text)) {
                return tl::unexpected(std::string("No such file or directory (os error 2)"));
            }
            CommandOutput out;
            if (auto it = script.exit_codes.find(text); it != script.exit_codes.end())
                out.exit_code = it->second;
            if (auto it = script.outputs.find(text); it != script.outputs.end()) out.stdout_text = it->second;
            return out;
        };
    }
    // The default is SystemdResolved, so the setup sets DNS through resolvectl unless a test
    // passes Unmanaged.
    RouteTools tools(RouteTools::AdapterDns dns = RouteTools::AdapterDns::SystemdResolved) const {
        return RouteTools(runner(), dns);
    }
};

TunNetworkPlan plan() {
    TunNetworkPlan p;
    p.bypass_host_ips = {ip("192.0.2.10"), ip("2001:db8::1"), ip("192.0.2.11")};
    p.bypass_routes = {"10.0.0.1/8"};
    p.dns_servers = {ip("127.0.0.1"), ip("127.0.0.2"), ip("127.0.0.3")};
    p.interface_alias = "Vantrel";
    p.gateway = ip("192.0.2.1");
    p.tun_address = ip("10.7.0.2");
    p.prefix_len = 24;
    return p;
}

// Removals in the order the guard runs them: the bypass routes in setup order, then the halves,
// then the blackholes. No DNS command appears among them.
const Lines kUndo = {
    "ip route del 192.0.2.10/32 via 192.0.2.1", "ip route del 192.0.2.11/32 via 192.0.2.1",
    "ip route del 10.0.0.1/8 via 192.0.2.1",    "ip route del 0.0.0.0/1 dev Vantrel",
    "ip route del 128.0.0.0/1 dev Vantrel",     "ip -6 route del blackhole ::/1",
    "ip -6 route del blackhole 8000::/1",
};

TEST(RouteTools, SetupRunsEachStepInOrderAndTheGuardUndoesOnce) {
    ScriptedTools script;
    {
        auto guard = script.tools().apply_tun_network(plan());
        ASSERT_TRUE(guard) << guard.error().display();
        // IPv6 upstream addresses get no route; of three DNS servers two are set.
        const Lines setup = {
            "ip addr replace 10.7.0.2/24 dev Vantrel",
            "ip link set dev Vantrel up",
            "ip route replace 192.0.2.10/32 via 192.0.2.1",
            "ip route replace 192.0.2.11/32 via 192.0.2.1",
            "ip route replace 10.0.0.1/8 via 192.0.2.1",
            "resolvectl dns -- Vantrel 127.0.0.1 127.0.0.2",
            "resolvectl domain -- Vantrel ~.",
            "ip route add 0.0.0.0/1 dev Vantrel",
            "ip route add 128.0.0.0/1 dev Vantrel",
            "ip -6 route add blackhole ::/1",
            "ip -6 route add blackhole 8000::/1",
        };
        // The setup adds the bypass routes before the two halves, so the paths around the adapter
        // exist before everything else is sent into it.
        EXPECT_EQ(*script.ran, setup);
        script.ran->clear();

        // Moving empties the old guard: its undo runs nothing, and only the moved-to guard removes
        // the routes.
        RouteGuard moved = std::move(*guard);
        guard->undo();  // the moved-from guard has nothing left to undo
        EXPECT_TRUE(script.ran->empty());
    }
    // Destroying the moved-to guard at the end of the scope runs exactly kUndo, once.
    EXPECT_EQ(*script.ran, kUndo);
}

TEST(RouteTools, RouteFailuresKeepWhatWasAddedDnsFailuresUndoIt) {
    struct Case {
        std::string failing;  // the command that exits 1
        std::string error;
        Lines undone;  // removals after the failure
    };
    // A failing route step removes nothing, and this holds for the address step, a bypass route
    // and a half-default route alike. A failing DNS step removes the three bypass routes already
    // added, which are kUndo's first three.
    const Case cases[] = {
        {"ip addr replace 10.7.0.2/24 dev Vantrel",
         "command failed (exit 1): ip addr replace 10.7.0.2/24 dev Vantrel",
         {}},
        {"ip route replace 192.0.2.11/32 via 192.0.2.1",
         "command failed (exit 1): ip route replace 192.0.2.11/32 via 192.0.2.1",
         {}},
        {"ip route replace 10.0.0.1/8 via 192.0.2.1",
         "command failed (exit 1): ip route replace 10.0.0.1/8 via 192.0.2.1",
         {}},
        {"resolvectl domain -- Vantrel ~.",
         "command failed (exit 1): resolvectl domain -- Vantrel ~.",
         {kUndo.begin(), kUndo.begin() + 3}},
        {"ip route add 128.0.0.0/1 dev Vantrel",
         "command failed (exit 1): ip route add 128.0.0.0/1 dev Vantrel",
         {}},
    };
    for (const Case& c : cases) {
        ScriptedTools script;
        script.exit_codes[c.failing] = 1;
        auto guard = script.tools().apply_tun_network(plan());
        ASSERT_FALSE(guard) << c.failing;
        EXPECT_EQ(guard.error().display(), c.error);
        auto failed_at = std::find(script.ran->begin(), script.ran->end(), c.failing);
        ASSERT_NE(failed_at, script.ran->end());
        // Everything run after the failing command counts as removal, so an empty list also shows
        // the setup stopped at the failure.
        EXPECT_EQ(Lines(failed_at + 1, script.ran->end()), c.undone) << c.failing;
    }

    ScriptedTools script;
    auto p = plan();
    p.dns_servers.clear();
    auto guard = script.tools().apply_tun_network(p);
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().display(), "io: TUN mode requires at least one DNS server");
    // With no DNS servers the setup fails with an io error after the bypass routes are in, and the
    // last three commands are their removals.
    EXPECT_EQ(Lines(script.ran->end() - 3, script.ran->end()), Lines(kUndo.begin(), kUndo.begin() + 3));
}

TEST(RouteTools, LinesPrintedDuringSetup) {
    // Without systemd-resolved the adapter gets no DNS servers and one line says what to do instead.
    // Of the IPv6 blackhole, only a tool that cannot start is reported; a refusal is not.
    ScriptedTools script;
    // The ::/1 add cannot start, while the 8000::/1 add exits 2. Only the first is printed, yet
    // the guard still reports the blackhole as set.
    script.cannot_start.insert("ip -6 route add blackhole ::/1");
    script.exit_codes["ip -6 route add blackhole 8000::/1"] = 2;
    testing_support::StderrCapture capture;
    auto guard = script.tools(RouteTools::AdapterDns::Unmanaged).apply_tun_network(plan());
    std::string printed = capture.finish();
    ASSERT_TRUE(guard);
    EXPECT_TRUE(guard->ipv6_blackhole());
    EXPECT_EQ(
        printed,
        "warn: systemd-resolved does not serve this network namespace, so the DNS servers of `Vantrel` were "
        "not set; point the system "
        "resolver at 127.0.0.1 instead\n"
        "[routes] IPv6 blackhole add ::/1 failed: io: No such file or directory (os error 2)\n");
    // Unmanaged runs no resolvectl command at all.
    for (const std::string& line : *script.ran) EXPECT_FALSE(line.starts_with("resolvectl")) << line;
}

TEST(RouteTools, PinsAndTheirFailures) {
    ScriptedTools script;
    // Only the pin of .9 is scripted to fail, so .8 pins with replace and unpins with del, both as
    // a /32.
    script.cannot_start.insert("ip route replace 192.0.2.9/32 via 192.0.2.1");
    auto pinned = script.tools().pin_host_route(ip("192.0.2.8"), ip("192.0.2.1"));
    ASSERT_TRUE(pinned);
    script.tools().unpin_host_route(*pinned);
    EXPECT_EQ(*script.ran, (Lines{"ip route replace 192.0.2.8/32 via 192.0.2.1",
                                  "ip route del 192.0.2.8/32 via 192.0.2.1"}));
    // A tool that cannot start becomes an io error carrying the start failure's text.
    EXPECT_EQ(script.tools().pin_host_route(ip("192.0.2.9"), ip("192.0.2.1")).error().display(),
              "io: No such file or directory (os error 2)");
}

TEST(TunRouteSetup, WhatStartUpPrints) {
    struct Case {
        // The discovery result is either the discovery task's error, no gateway, or a gateway
        // found.
        GatewayDiscovery discovery;
        std::string address;
        std::string line;
        std::string address_step;  // the first command run, "" when none
    };
    const GatewayDiscovery found = ip("192.0.2.1");
    // Discovery failures and TUN addresses that are not strict IPv4 end start-up before any
    // command runs. A prefix that parses, such as +16, is used as is, even 40. A failing command
    // is reported with "continuing without managed routes".
    const Case cases[] = {
        {tl::unexpected(std::string("worker panicked")), "10.7.0.2/24",
         "tun: route setup failed: gateway discovery task failed: worker panicked", ""},
        {std::nullopt, "10.7.0.2/24", "tun: route setup failed: could not discover physical default gateway",
         ""},
        {found, "/24", "tun: route setup failed: invalid TUN address `/24`", ""},
        {found, "10.7.0.2.1/24", "tun: route setup failed: invalid TUN address `10.7.0.2.1/24`", ""},
        {found, "010.007.000.002/8", "tun: route setup failed: invalid TUN address `010.007.000.002/8`", ""},
        // Without "/", or with a number that does not parse, the prefix is 24.
        {found, "10.7.0.2", "zelp-tun: routes applied (gateway 192.0.2.1)",
         "ip addr replace 10.7.0.2/24 dev Vantrel"},
        {found, "10.7.0.2/x", "zelp-tun: routes applied (gateway 192.0.2.1)",
         "ip addr replace 10.7.0.2/24 dev Vantrel"},
        {found, "10.7.0.2/+16", "zelp-tun: routes applied (gateway 192.0.2.1)",
         "ip addr replace 10.7.0.2/16 dev Vantrel"},
        // The tool refuses a prefix above 32.
        {found, "10.7.0.2/40",
         "tun: route setup failed, continuing without managed routes: command failed (exit 1): ip addr "
         "replace "
         "10.7.0.2/40 dev Vantrel",
         "ip addr replace 10.7.0.2/40 dev Vantrel"},
    };
    for (const Case& c : cases) {
        ScriptedTools script;
        // Every case scripts /40 to fail, but only the /40 case runs that command.
        script.exit_codes["ip addr replace 10.7.0.2/40 dev Vantrel"] = 1;
        testing_support::StderrCapture capture;
        auto guard = set_up_tun_routes(script.tools(), c.discovery, c.address, plan());
        std::string printed = capture.finish();
        EXPECT_EQ(printed, c.line + "\n") << c.address;
        // Only the success line starts with zelp-tun, so a guard exists exactly in those cases;
        // the /40 failure leaves none.
        EXPECT_EQ(guard.has_value(), c.line.starts_with("zelp-tun")) << c.address;
        EXPECT_EQ(script.ran->empty() ? "" : script.ran->front(), c.address_step) << c.address;
        if (guard) guard->undo();
    }
}

TEST(IprouteJson, DefaultGatewayAndDevices) {
    struct Case {
        const char* json;
        std::optional<base::IpAddr> gateway;
    };
    // The first default route counts only if its gateway is IPv4 and neither loopback nor 0.0.0.0.
    // Routes without a gateway are skipped. An IPv6 gateway or a non-default destination gives no
    // gateway, and so does input that is not a list, is cut short or is empty.
    const Case cases[] = {
        {R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0","flags":[]}])", ip("192.0.2.1")},
        {R"([{"dst":"default","gateway":"127.0.0.1","dev":"lo"},{"dst":"default","gateway":"0.0.0.0","dev":"x"},
             {"dst":"default","dev":"ppp0","scope":"link"},{"dst":"default","gateway":"192.0.2.9","dev":"e1"}])",
         ip("192.0.2.9")},
        {R"([{"dst":"0.0.0.0/1","gateway":"192.0.2.1"},{"dst":"default","gateway":"fe80::1"}])",
         std::nullopt},
        {R"({"dst":"default","gateway":"192.0.2.1"})", std::nullopt},  // not a list
        {R"([{"dst":"default","gateway":"192.0.2.1")", std::nullopt},  // cut short
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(default_gateway(parse_ip_routes(c.json)), c.gateway) << c.json;

    // A device matches when any addr_info entry's local equals the address, with or without family
    // or prefixlen. Items without a string ifname and items that are not objects are skipped, and
    // the list order is kept.
    const char* addrs = R"([{"ifindex":1,"ifname":"lo","addr_info":[{"family":"inet","local":"127.0.0.1"}]},
        {"ifindex":5,"ifname":"tun0","addr_info":[{"local":"10.7.0.3"},{"local":"10.7.0.2","prefixlen":24}]},
        {"ifindex":6,"ifname":"tun1","addr_info":[]},{"ifname":7},"junk",
        {"ifindex":8,"ifname":"tun2","addr_info":[{"family":"inet","local":"10.7.0.2"}]}])";
    EXPECT_EQ(devices_with_address(addrs, ip("10.7.0.2")), (std::vector<std::string>{"tun0", "tun2"}));
    // Unparsable input gives an empty list rather than an error.
    EXPECT_TRUE(devices_with_address("[", ip("10.7.0.2")).empty());
}

}  // namespace
}  // namespace zelp::platform
