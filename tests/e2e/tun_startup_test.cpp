// TUN mode at start-up, with the real client in this test's private network namespace: a veth pair
// stands in for the physical network (zh0 192.0.2.2/24, default route via 192.0.2.1). The client
// creates the TUN device with its name, address and MTU, routes everything into it but the upstream's
// address, blackholes IPv6, and says so; when the device goes, the loop ends and its routes go with it.
// A device that cannot be opened costs TUN mode only: the SOCKS5 inbound keeps serving.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "platform/command.hpp"

namespace zelp::e2e {
namespace {

using nlohmann::json;

constexpr const char* kActiveLine = "zelp-tun: Vantrel adapter `zt0` active (MTU 1420)";

std::string ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = platform::run_command(argv);
    EXPECT_TRUE(out && out->exit_code == 0)
        << platform::command_text(argv) << (out ? out->stderr_text : out.error());
    return out ? out->stdout_text : "";
}

json ip_json(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"-j"};
    argv.insert(argv.end(), args.begin(), args.end());
    return json::parse(ip(argv));
}

// The physical network: a veth pair whose far end nobody answers on, and the default route over it.
void add_physical_network() {
    ip({"link", "add", "zh0", "type", "veth", "peer", "name", "zg0"});
    ip({"addr", "add", "192.0.2.2/24", "dev", "zh0"});
    ip({"link", "set", "zh0", "up"});
    ip({"link", "set", "zg0", "up"});
    ip({"route", "add", "default", "via", "192.0.2.1"});
}

std::string tun_config(const std::string& tun_extra = "") {
    return "[tun]\nenabled = true\ninterface_name = \"zt0\"\n" + tun_extra +
           "[dns]\nlisten = \"127.0.0.1:53\"\n[[upstreams]]\nid = \"a\"\nserver = \"192.0.2.10:8443\"\nsni = "
           "\"localhost\"\nuuid = \"u\"\n";
}

// "dst dev [gateway]" of each IPv4 or IPv6 route, sorted.
std::vector<std::string> route_summary(const char* family) {
    std::vector<std::string> out;
    for (const auto& r : ip_json({family, "route", "show"})) {
        std::string line = r.value("type", std::string("unicast")) + " " + r.at("dst").get<std::string>();
        if (r.contains("dev")) line += " dev " + r.at("dev").get<std::string>();
        if (r.contains("gateway")) line += " via " + r.at("gateway").get<std::string>();
        out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A line already read, or the next one that matches.
std::optional<std::string> seen_or_wait(ChildProcess& client,
                                        const std::function<bool(std::string_view)>& match) {
    const auto& lines = client.lines();
    auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return match(l); });
    if (it != lines.end()) return *it;
    return client.wait_for_line(match, 20s);
}

TEST(TunStartup, DeviceAddressMtuAndRoutesThenTheirRemovalWhenTheDeviceGoes) {
    add_physical_network();
    TempDir dir;
    dir.write("c.toml", tun_config("mtu = 0\n"));
    auto client = start_client({"--config", "c.toml"}, dir.path());
    ASSERT_TRUE(client->wait_for_line(kActiveLine, 20s)) << testing::PrintToString(client->lines());
    const auto& lines = client->lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "zelp-tun: routes applied (gateway 192.0.2.1)"),
              lines.end())
        << testing::PrintToString(lines);

    json link = ip_json({"link", "show", "zt0"});
    ASSERT_EQ(link.size(), 1u);
    EXPECT_EQ(link[0].at("mtu"), 1420);
    auto flags = link[0].at("flags").get<std::vector<std::string>>();
    EXPECT_NE(std::find(flags.begin(), flags.end(), "UP"), flags.end());
    json addr = ip_json({"-4", "addr", "show", "dev", "zt0"});
    ASSERT_EQ(addr.size(), 1u);
    ASSERT_EQ(addr[0].at("addr_info").size(), 1u);
    EXPECT_EQ(addr[0].at("addr_info")[0].at("local"), "10.7.0.2");
    EXPECT_EQ(addr[0].at("addr_info")[0].at("prefixlen"), 24);

    EXPECT_EQ(route_summary("-4"), (std::vector<std::string>{
                                       "unicast 0.0.0.0/1 dev zt0",
                                       "unicast 10.7.0.0/24 dev zt0",
                                       "unicast 128.0.0.0/1 dev zt0",
                                       "unicast 192.0.2.0/24 dev zh0",
                                       "unicast 192.0.2.10 dev zh0 via 192.0.2.1",
                                       "unicast default dev zh0 via 192.0.2.1",
                                   }));
    auto v6 = route_summary("-6");
    for (const char* blackhole : {"blackhole ::/1 dev lo", "blackhole 8000::/1 dev lo"}) {
        EXPECT_NE(std::find(v6.begin(), v6.end(), blackhole), v6.end()) << testing::PrintToString(v6);
    }

    // The device goes: the ingress loop ends and removes what it added.
    ip({"link", "del", "zt0"});
    EXPECT_TRUE(client->wait_for_line("tun: ingress loop terminated: tun adapter closed", 10s))
        << testing::PrintToString(client->lines());
    // The routes go on the blocking pool just after the line.
    auto has_blackhole = [] {
        auto routes = route_summary("-6");
        return std::any_of(routes.begin(), routes.end(),
                           [](const std::string& r) { return r.starts_with("blackhole"); });
    };
    for (int i = 0; i < 500 && has_blackhole(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(route_summary("-4"), (std::vector<std::string>{
                                       "unicast 192.0.2.0/24 dev zh0",
                                       "unicast default dev zh0 via 192.0.2.1",
                                   }));
    v6 = route_summary("-6");
    for (const char* blackhole : {"blackhole ::/1 dev lo", "blackhole 8000::/1 dev lo"}) {
        EXPECT_EQ(std::find(v6.begin(), v6.end(), blackhole), v6.end()) << testing::PrintToString(v6);
    }
    EXPECT_EQ(socks5_greeting_reply(1080), std::string("\x05\x00", 2));
}

TEST(TunStartup, WithoutAGatewayTheDeviceComesUpWithoutManagedRoutes) {
    TempDir dir;
    dir.write("c.toml", tun_config("mtu = 1300\naddress = \"198.51.100.2/28\"\n"));
    auto client = start_client({"--config", "c.toml"}, dir.path());
    ASSERT_TRUE(client->wait_for_line("zelp-tun: Vantrel adapter `zt0` active (MTU 1300)", 20s))
        << testing::PrintToString(client->lines());
    const auto& lines = client->lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "tun: route setup failed: could not discover physical default gateway"),
              lines.end())
        << testing::PrintToString(lines);
    EXPECT_EQ(ip_json({"link", "show", "zt0"})[0].at("mtu"), 1300);
    EXPECT_EQ(ip({"-4", "route", "show", "dev", "zt0"}), "");
}

// The device cannot be opened: one failure line, no route touched, and the inbound serves on.
TEST(TunStartup, AnUnopenableDeviceEndsTunModeOnly) {
    struct Case {
        const char* what;
        bool hide_clone_device;   // /dev/net/tun hidden in a mount namespace of the client's own
        bool name_taken_by_veth;  // zt0 exists and is not a TUN device
        const char* reason;       // the end of the failure line
    };
    const Case cases[] = {
        {"no /dev/net/tun", true, false,
         "/dev/net/tun is not available (no TUN support here): No such file or directory (os error 2)"},
        {"name taken", false, true, "`zt0` is taken by a network link that is not a TUN device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        add_physical_network();
        if (c.name_taken_by_veth) ip({"link", "add", "zt0", "type", "veth", "peer", "name", "zt1"});
        TempDir dir;
        dir.write("c.toml", tun_config());
        SpawnOptions options;
        if (c.hide_clone_device) {
            options.argv = {"unshare",
                            "-m",
                            "--propagation",
                            "private",
                            "sh",
                            "-c",
                            "mount -t tmpfs -o size=64k tmpfs /dev/net && exec \"$0\" \"$@\"",
                            client_binary().string(),
                            "--config",
                            "c.toml"};
        } else {
            options.argv = {client_binary().string(), "--config", "c.toml"};
        }
        options.cwd = dir.path();
        ChildProcess client(std::move(options));
        // TUN start-up and the inbound come up side by side: either line may come first.
        auto failure = seen_or_wait(client, [](std::string_view l) {
            return l.starts_with("tun: failed to open WinTun adapter `zt0`: ");
        });
        ASSERT_TRUE(failure) << testing::PrintToString(client.lines());
        EXPECT_TRUE(failure->ends_with(c.reason)) << *failure;
        ASSERT_TRUE(
            seen_or_wait(client, [](std::string_view l) { return l.starts_with(kServingLinePrefix); }));
        EXPECT_EQ(socks5_greeting_reply(1080), std::string("\x05\x00", 2));
        const auto& lines = client.lines();
        EXPECT_NE(
            std::find(lines.begin(), lines.end(), "zelp-dns: split-DNS resolver listening on 127.0.0.1:53"),
            lines.end());
        EXPECT_EQ(route_summary("-4"), (std::vector<std::string>{
                                           "unicast 192.0.2.0/24 dev zh0",
                                           "unicast default dev zh0 via 192.0.2.1",
                                       }));
        for (const auto& line : client.lines()) EXPECT_FALSE(line.starts_with("zelp-tun:")) << line;
        client.send_signal(SIGKILL);
        client.finish(10s);
        ip({"link", "del", "zh0"});
        if (c.name_taken_by_veth) ip({"link", "del", "zt0"});
    }
}

}  // namespace
}  // namespace zelp::e2e
