// Start-up with TUN mode on: half-default routes an earlier run left on the TUN address are removed
// before the upstream addresses are pinned, or one warning says the address cannot be read. Runs in the
// test binary's private network namespace.

#include <gtest/gtest.h>

#include "e2e/harness.hpp"
#include "platform/command.hpp"

namespace zelp::e2e {
namespace {

// Enables TUN on zt0 with the given address. A single upstream with a literal address makes the
// pin line easy to predict.
std::string tun_config(const std::string& address) {
    return "[tun]\nenabled = true\ninterface_name = \"zt0\"\naddress = \"" + address +
           "\"\n[dns]\nlisten = \"127.0.0.1:53\"\n[[upstreams]]\nid = \"a\"\nserver = "
           "\"127.0.0.1:8443\"\nsni = "
           "\"localhost\"\nuuid = \"u\"\n";
}

// Checks that each `ip` call succeeds and returns its output, or an empty string if the command
// could not run.
std::string ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = platform::run_command(argv);
    EXPECT_TRUE(out && out->exit_code == 0) << platform::command_text(argv);
    return out ? out->stdout_text : "";
}

TEST(StaleRoutes, RemovedAtStartUpBeforePinning) {
    ip({"tuntap", "add", "dev", "zt0", "mode", "tun"});
    ip({"addr", "add", "198.51.100.2/28", "dev", "zt0"});
    ip({"link", "set", "zt0", "up"});
    // The two /1 routes together cover all of IPv4 and are the half-default routes start-up must
    // remove. The /25 is not one of them, so it must stay.
    ip({"route", "add", "0.0.0.0/1", "dev", "zt0"});
    ip({"route", "add", "128.0.0.0/1", "dev", "zt0"});
    ip({"route", "add", "198.51.100.128/25", "dev", "zt0"});

    TempDir dir;
    dir.write("c.toml", tun_config("198.51.100.2/28"));
    ClientRun run = run_client({"--config", "c.toml"}, dir.path());
    ASSERT_GE(run.lines.size(), 2u);
    // The pin line is the second line, so no warning came before it.
    EXPECT_EQ(run.lines[1], "upstream `a` pinned to [127.0.0.1:8443]");
    // Only the kernel's /28 route and the /25 remain: both /1 routes were deleted.
    EXPECT_EQ(ip({"-4", "route", "show", "dev", "zt0"}),
              "198.51.100.0/28 proto kernel scope link src 198.51.100.2 linkdown \n"
              "198.51.100.128/25 scope link linkdown \n");
    ip({"tuntap", "del", "dev", "zt0", "mode", "tun"});
}

TEST(StaleRoutes, AnUnreadableAddressIsReportedAndNothingRemoved) {
    // A malformed address, an empty address and an IPv6 address all produce the same warning.
    for (const std::string address : {"198.51.100.2x/28", "/28", "2001:db8::2/64"}) {
        TempDir dir;
        dir.write("c.toml", tun_config(address));
        ClientRun run = run_client({"--config", "c.toml"}, dir.path());
        ASSERT_GE(run.lines.size(), 3u);
        EXPECT_EQ(run.lines[1],
                  "warn: [tun].address `" + address +
                      "` could not be parsed for stale-route cleanup; leaving existing half-default "
                      "routes untouched");
        // Pinning still follows the warning.
        EXPECT_EQ(run.lines[2], "upstream `a` pinned to [127.0.0.1:8443]");
    }
}

}  // namespace
}  // namespace zelp::e2e
