// The iproute2 backend for real, in namespaces the test makes (support/netns_lab.hpp): the routes the
// setup adds, the guard's undo, stale-route cleanup, gateway discovery, pins and command failures.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "platform/route_tools.hpp"
#include "support/netns_lab.hpp"

namespace zelp::platform {
namespace {

using testing_support::NetnsLab;

base::IpAddr ip(const char* text) {
    return *base::parse_ip(text);
}

// Every test here uses the real command runner. Unmanaged makes the setup run no resolvectl
// command, so the lab needs no resolver.
RouteTools tools() {
    return RouteTools(run_command, RouteTools::AdapterDns::Unmanaged);
}

// Each IPv4 route as (dst, gateway, dev), which is what the setup decides.
std::set<std::tuple<std::string, std::string, std::string>> route_set(const nlohmann::json& routes) {
    std::set<std::tuple<std::string, std::string, std::string>> out;
    // A route that lacks a field gets an empty string in that place, so an on-link route has an
    // empty gateway in the tuple.
    for (const auto& r : routes) out.emplace(r.value("dst", ""), r.value("gateway", ""), r.value("dev", ""));
    return out;
}

// The IPv6 bypass address gets no route, as the undo list below shows. The gateway is the lab's,
// reached over zh0.
TunNetworkPlan plan_for(const std::string& alias) {
    TunNetworkPlan plan;
    plan.bypass_host_ips = {ip("192.0.2.77"), ip("2001:db8::1")};
    plan.bypass_routes = {"198.51.100.64/26"};
    plan.dns_servers = {ip("127.0.0.1")};
    plan.interface_alias = alias;
    plan.gateway = ip(NetnsLab::kGatewayAddress);
    plan.tun_address = ip("198.51.100.2");
    plan.prefix_len = 28;
    plan.mtu = 1400;
    return plan;
}

class RouteToolsNetns : public testing::Test {
  protected:
    NetnsLab lab;
};

// Both route tables are taken before the guard exists, so once the guard's scope ends they must
// match those snapshots exactly.
TEST_F(RouteToolsNetns, SetupAddsThePlannedRoutesAndTheGuardRestoresTheTable) {
    // The adapter already has its address, as the TUN device leaves it: the setup's address step then
    // changes nothing the guard should undo.
    NetnsLab::add_tun("zt0", "198.51.100.2/28");
    const auto before_v4 = NetnsLab::routes("-4");
    const auto before_v6 = NetnsLab::routes("-6");
    {
        auto guard = tools().apply_tun_network(plan_for("zt0"));
        ASSERT_TRUE(guard) << guard.error().display();
        const std::vector<RouteUndoEntry> undo = {{"192.0.2.77/32", "192.0.2.1", std::nullopt},
                                                  {"198.51.100.64/26", "192.0.2.1", std::nullopt},
                                                  {"0.0.0.0/1", "0.0.0.0", "zt0"},
                                                  {"128.0.0.0/1", "0.0.0.0", "zt0"}};
        EXPECT_EQ(guard->undo_entries(), undo);
        EXPECT_TRUE(guard->ipv6_blackhole());

        // Subtracting the old table leaves only what the setup added. The kernel lists the /32
        // host route as the bare address.
        auto added = route_set(NetnsLab::routes("-4"));
        for (const auto& r : route_set(before_v4)) added.erase(r);
        const std::set<std::tuple<std::string, std::string, std::string>> expected = {
            {"192.0.2.77", "192.0.2.1", "zh0"},
            {"198.51.100.64/26", "192.0.2.1", "zh0"},
            {"0.0.0.0/1", "", "zt0"},
            {"128.0.0.0/1", "", "zt0"}};
        EXPECT_EQ(added, expected);
        std::set<std::string> blackholes;
        for (const auto& r : NetnsLab::routes("-6")) {
            if (r.value("type", "") == "blackhole") blackholes.insert(r.value("dst", ""));
        }
        // The two /1 blackholes together cover every IPv6 destination.
        EXPECT_EQ(blackholes, (std::set<std::string>{"::/1", "8000::/1"}));
        auto link = nlohmann::json::parse(NetnsLab::host({"ip", "-j", "link", "show", "zt0"}));
        EXPECT_EQ(link.at(0).value("mtu", 0), 1400);

        // Everything but the bypassed prefixes now leads into the adapter.
        EXPECT_EQ(NetnsLab::route_dev("198.51.100.53"), "zt0");
        EXPECT_EQ(NetnsLab::route_dev("198.51.100.70"), "zh0");
    }
    // Destroying the guard at the end of the scope deletes every route it added.
    EXPECT_EQ(NetnsLab::routes("-4"), before_v4);
    EXPECT_EQ(NetnsLab::routes("-6"), before_v6);
}

TEST_F(RouteToolsNetns, AFailedRouteStepLeavesTheRoutesItAddedAndStopsThere) {
    NetnsLab::add_tun("zt0", "198.51.100.2/28");
    auto plan = plan_for("zt0");
    // The second bypass route has prefix length 33, so the route step fails after the first bypass
    // route is already in place.
    plan.bypass_routes = {"198.51.100.64/26", "198.51.100.128/33"};
    auto guard = tools().apply_tun_network(plan);
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().display(), "io: CIDR `198.51.100.128/33` has invalid prefix length 33 (max 32)");
    std::vector<std::string> destinations;
    for (const auto& route : NetnsLab::routes("-4")) destinations.push_back(route.value("dst", ""));
    auto has = [&](const char* dst) {
        return std::find(destinations.begin(), destinations.end(), dst) != destinations.end();
    };
    // The route added before the failure stays, and the setup stops before the half-default
    // routes.
    EXPECT_TRUE(has("198.51.100.64/26")) << testing::PrintToString(destinations);
    EXPECT_FALSE(has("0.0.0.0/1")) << testing::PrintToString(destinations);
}

TEST_F(RouteToolsNetns, APinnedHostRouteLeadsAroundTheHalfDefaultRoutes) {
    NetnsLab::add_tun("zt0", "198.51.100.2/28");
    auto plan = plan_for("zt0");
    plan.bypass_host_ips.clear();
    plan.bypass_routes.clear();
    auto guard = tools().apply_tun_network(plan);
    ASSERT_TRUE(guard) << guard.error().display();
    // With no bypass routes the server address is caught by a half-default route and goes into the
    // adapter.
    ASSERT_EQ(NetnsLab::route_dev(NetnsLab::kServerAddress), "zt0");

    auto pinned = tools().pin_host_route(ip(NetnsLab::kServerAddress), ip(NetnsLab::kGatewayAddress));
    ASSERT_TRUE(pinned) << pinned.error().display();
    // The pin comes back as the /32 text and the gateway text, which unpin_host_route takes back.
    EXPECT_EQ(pinned->cidr, "198.51.100.53/32");
    EXPECT_EQ(pinned->gateway, "192.0.2.1");
    EXPECT_EQ(NetnsLab::route_dev(NetnsLab::kServerAddress), "zh0");
    // Pinning the same address twice (two lookups at once) is no error.
    EXPECT_TRUE(tools().pin_host_route(ip(NetnsLab::kServerAddress), ip(NetnsLab::kGatewayAddress)));

    // One unpin removes the route even after two pins, because replace left a single route.
    tools().unpin_host_route(*pinned);
    EXPECT_EQ(NetnsLab::route_dev(NetnsLab::kServerAddress), "zt0");
}

TEST_F(RouteToolsNetns, StaleHalfDefaultRoutesOnTheTunAddressGoAndOthersStay) {
    NetnsLab::add_tun("zt0", "198.51.100.2/28");
    NetnsLab::add_tun("zt1", "198.51.100.18/28");
    // Only the two on-link halves through zt0 match both the TUN address and the device. zt1's
    // half, the half via the gateway and the /25 on zt0 must all survive.
    for (auto argv : std::vector<std::vector<std::string>>{
             {"ip", "route", "add", "0.0.0.0/1", "dev", "zt0"},
             {"ip", "route", "add", "128.0.0.0/1", "dev", "zt0"},
             {"ip", "route", "add", "0.0.0.0/1", "dev", "zt1", "metric", "5"},          // another adapter's
             {"ip", "route", "add", "128.0.0.0/1", "via", "192.0.2.1", "metric", "7"},  // through the gateway
             {"ip", "route", "add", "198.51.100.128/25", "dev", "zt0"},                 // not a half
         }) {
        NetnsLab::host(argv);
    }
    // The expectation is the whole table minus the two zt0 halves, so any other removal or
    // addition fails the comparison.
    auto expected = route_set(NetnsLab::routes("-4"));
    expected.erase({"0.0.0.0/1", "", "zt0"});
    expected.erase({"128.0.0.0/1", "", "zt0"});

    tools().cleanup_stale_half_default_routes(ip("198.51.100.2"), "zt0");
    EXPECT_EQ(route_set(NetnsLab::routes("-4")), expected);
}

TEST_F(RouteToolsNetns, GatewayDiscovery) {
    EXPECT_EQ(tools().discover_physical_gateway(), ip(NetnsLab::kGatewayAddress));
    // Once the default route is gone, discovery returns nullopt rather than an error.
    NetnsLab::host({"ip", "route", "del", "default"});
    EXPECT_EQ(tools().discover_physical_gateway(), std::nullopt);
}

TEST_F(RouteToolsNetns, AFailingCommandIsReportedAsRun) {
    // No link leads to the gateway named here.
    auto pinned = tools().pin_host_route(ip("192.0.2.77"), ip("198.51.100.99"));
    ASSERT_FALSE(pinned);
    EXPECT_EQ(pinned.error().display(),
              "command failed (exit 2): ip route replace 192.0.2.77/32 via 198.51.100.99");

    // The address step is the first to run, so a missing adapter fails there with exit 1.
    auto guard = tools().apply_tun_network(plan_for("nosuch0"));
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().display(),
              "command failed (exit 1): ip addr replace 198.51.100.2/28 dev nosuch0");
}

}  // namespace
}  // namespace zelp::platform
