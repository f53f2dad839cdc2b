// The Windows command lines, argument by argument, and the CIDR texts route.exe is given.

#include <gtest/gtest.h>

#include "platform/split_cidr.hpp"
#include "platform/windows/route_commands.hpp"

namespace zelp::platform::windows {
namespace {

using Args = std::vector<std::string>;

// Checks that each Windows command comes out as a program plus an exact argument vector, and that
// CIDR texts split into the network and dotted mask that route.exe takes. The table tests compare
// parsed results field by field and report the input through the streamed message. Route helpers
// return either a command or a split_cidr error, so they are dereferenced when valid and their
// `error().display()` is read when not. `text()` is the program and its arguments joined by single
// spaces, as the assertion after the table shows.
base::IpAddr ip(const char* text) {
    return *base::parse_ip(text);
}

TEST(SplitCidr, NetworkMaskAndErrors) {
    struct Case {
        const char* cidr;
        const char* network;  // nullptr: an error
        const char* mask_or_error;
    };
    // The prefix texts that fail fall into two groups. Those from 33 to 255 are named with "(max
    // 32)", while 256, a sign with no digits, a negative number, an empty prefix or a second slash
    // get the bare message.
    const Case cases[] = {
        {"10.0.0.0/8", "10.0.0.0", "255.0.0.0"},
        {"10.0.0.1/8", "10.0.0.1", "255.0.0.0"},  // host bits stay
        {"0.0.0.0/0", "0.0.0.0", "0.0.0.0"},
        {"1.2.3.4/32", "1.2.3.4", "255.255.255.255"},
        {"1.2.3.4/+24", "1.2.3.4", "255.255.255.0"},
        {"1.2.3.0/025", "1.2.3.0", "255.255.255.128"},
        {"not-an-ip/1", "not-an-ip", "128.0.0.0"},  // unchecked: the tool judges it
        {"10.0.0.0", nullptr, "io: CIDR `10.0.0.0` is missing `/prefix`"},
        {"10.0.0.0/33", nullptr, "io: CIDR `10.0.0.0/33` has invalid prefix length 33 (max 32)"},
        {"10.0.0.0/255", nullptr, "io: CIDR `10.0.0.0/255` has invalid prefix length 255 (max 32)"},
        {"10.0.0.0/256", nullptr, "io: CIDR `10.0.0.0/256` has invalid prefix length"},
        {"10.0.0.0/-8", nullptr, "io: CIDR `10.0.0.0/-8` has invalid prefix length"},
        {"10.0.0.0/", nullptr, "io: CIDR `10.0.0.0/` has invalid prefix length"},
        {"10.0.0.0/+", nullptr, "io: CIDR `10.0.0.0/+` has invalid prefix length"},
        {"10.0.0.0/8/9", nullptr, "io: CIDR `10.0.0.0/8/9` has invalid prefix length"},
    };
    for (const Case& c : cases) {
        auto split = split_cidr(c.cidr);
        // The null network field picks the branch, so the third field is read as a mask on success
        // and as an error text on failure.
        if (c.network) {
            ASSERT_TRUE(split) << c.cidr;
            EXPECT_EQ(split->network, c.network) << c.cidr;
            EXPECT_EQ(split->mask, c.mask_or_error) << c.cidr;
        } else {
            ASSERT_FALSE(split) << c.cidr;
            EXPECT_EQ(split.error().display(), c.mask_or_error);
        }
    }
}

TEST(WindowsCommands, EveryLine) {
    struct Case {
        ToolCommand command;
        const char* program;
        Args args;
    };
    // Helpers that can fail on a bad CIDR are dereferenced here, so every entry in this table must
    // be valid.
    const Case cases[] = {
        {*add_route("10.0.0.0/8", "192.168.1.1"),
         "route.exe",
         {"add", "10.0.0.0", "mask", "255.0.0.0", "192.168.1.1", "metric", "1"}},
        {*add_route("203.0.113.9/32", "192.168.1.1"),
         "route.exe",
         {"add", "203.0.113.9", "mask", "255.255.255.255", "192.168.1.1", "metric", "1"}},
        {*delete_route("10.0.0.1/8", "192.168.1.1"),
         "route.exe",
         {"delete", "10.0.0.1", "mask", "255.0.0.0", "192.168.1.1"}},
        {gateway_discovery(), "route.exe", {"PRINT", "0.0.0.0"}},
        {stale_route_listing(), "route.exe", {"PRINT", "-4"}},
        {half_default_route_add("0.0.0.0/1", "Vantrel"),
         "netsh.exe",
         {"interface", "ipv4", "add", "route", "prefix=0.0.0.0/1", "interface=Vantrel", "nexthop=0.0.0.0",
          "metric=1", "store=active"}},
        {half_default_route_delete("128.0.0.0/1", "My VPN"),
         "netsh.exe",
         {"interface", "ipv4", "delete", "route", "prefix=128.0.0.0/1", "interface=My VPN", "nexthop=0.0.0.0",
          "store=active"}},
        // An address without "/" takes prefix 24.
        {adapter_address("Vantrel", ip("10.7.0.2"), 24),
         "netsh.exe",
         {"interface", "ip", "set", "address", "name=Vantrel", "static", "10.7.0.2", "255.255.255.0"}},
        {adapter_address("Vantrel", ip("10.7.0.2"), 0),
         "netsh.exe",
         {"interface", "ip", "set", "address", "name=Vantrel", "static", "10.7.0.2", "0.0.0.0"}},
        {first_dns_server("Vantrel", ip("127.0.0.1")),
         "netsh.exe",
         {"interface", "ip", "set", "dns", "name=Vantrel", "static", "127.0.0.1"}},
        {second_dns_server("Vantrel", ip("127.0.0.2")),
         "netsh.exe",
         {"interface", "ip", "add", "dns", "name=Vantrel", "127.0.0.2", "index=2"}},
        {ipv6_blackhole_add("::/1"),
         "netsh.exe",
         {"interface", "ipv6", "add", "route", "::/1", "1", "metric=1", "store=active"}},
        {ipv6_blackhole_add("8000::/1"),
         "netsh.exe",
         {"interface", "ipv6", "add", "route", "8000::/1", "1", "metric=1", "store=active"}},
        {ipv6_blackhole_delete("8000::/1"),
         "netsh.exe",
         {"interface", "ipv6", "delete", "route", "8000::/1", "1"}},
        {*undo_route("0.0.0.0/1", "0.0.0.0", "Vantrel"),
         "netsh.exe",
         {"interface", "ipv4", "delete", "route", "prefix=0.0.0.0/1", "interface=Vantrel", "nexthop=0.0.0.0",
          "store=active"}},
        {*undo_route("10.0.0.0/8", "192.168.1.1", std::nullopt),
         "route.exe",
         {"delete", "10.0.0.0", "mask", "255.0.0.0", "192.168.1.1"}},
    };
    // Streaming `text()` into the failure message shows the whole command line when an entry is
    // wrong.
    for (const Case& c : cases) {
        EXPECT_EQ(c.command.program, c.program) << c.command.text();
        EXPECT_EQ(c.command.args, c.args) << c.command.text();
    }
    EXPECT_EQ(add_route("10.0.0.0/8", "192.168.1.1")->text(),
              "route.exe add 10.0.0.0 mask 255.0.0.0 192.168.1.1 metric 1");
    // add_route passes split_cidr's error through unchanged rather than building a command.
    EXPECT_EQ(add_route("10.0.0.0/33", "192.168.1.1").error().display(),
              "io: CIDR `10.0.0.0/33` has invalid prefix length 33 (max 32)");
}

TEST(WindowsCommands, NetworkProfileScriptQuotesTheAlias) {
    // The expected script tries up to 10 times, sleeping 200 ms between tries, and stops at the
    // first profile it finds. Only the alias is substituted into it.
    auto script = [](const char* alias) {
        return "for ($i = 0; $i -lt 10; $i++) { $profile = Get-NetConnectionProfile -InterfaceAlias " +
               std::string(alias) +
               " -ErrorAction SilentlyContinue; if ($profile) { $profile | Set-NetConnectionProfile "
               "-NetworkCategory "
               "Private -ErrorAction SilentlyContinue; break; }; Start-Sleep -Milliseconds 200; }";
    };
    // Quoting wraps the alias in single quotes and doubles each quote inside it. For example, "''"
    // becomes six quotes: the outer two plus two doubled pairs. `$(...)` and double quotes stay
    // literal.
    const std::pair<const char*, const char*> cases[] = {
        {"Vantrel", "'Vantrel'"},
        {"Bob's VPN", "'Bob''s VPN'"},
        {"''", "''''''"},
        {"a$(calc)\"b", "'a$(calc)\"b'"},            // nothing but quotes is special inside single quotes
        {"x\u2019; calc", "'x\u2019\u2019; calc'"},  // PowerShell ends a string at typographic quotes too
    };
    // Every case must produce the same five-argument PowerShell invocation, with only the quoted
    // alias in the command text differing.
    for (const auto& [alias, quoted] : cases) {
        ToolCommand c = network_profile(alias);
        EXPECT_EQ(c.program, "powershell.exe");
        EXPECT_EQ(c.args, (Args{"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", script(quoted)}))
            << alias;
    }
}

TEST(WindowsCommands, StaleRouteRemoval) {
    auto texts = [](const std::vector<ToolCommand>& commands) {
        std::vector<std::string> out;
        for (const auto& c : commands) out.push_back(c.text());
        return out;
    };
    EXPECT_EQ(
        texts(stale_route_removal({"0.0.0.0/1", "0.0.0.0"}, "Vantrel")),
        (Args{"netsh.exe interface ipv4 delete route prefix=0.0.0.0/1 interface=Vantrel nexthop=0.0.0.0 "
              "store=active",
              "route.exe delete 0.0.0.0 mask 128.0.0.0 0.0.0.0"}));
    // A route with a real gateway produces only the route.exe delete, and the adapter alias goes
    // unused.
    EXPECT_EQ(texts(stale_route_removal({"128.0.0.0/1", "10.7.0.1"}, "Vantrel")),
              (Args{"route.exe delete 128.0.0.0 mask 128.0.0.0 10.7.0.1"}));
}

}  // namespace
}  // namespace zelp::platform::windows
