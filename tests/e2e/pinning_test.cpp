// Start-up pinning of upstream server addresses: literals, names through `dns.upstream_direct` (a
// dnsmasq inside the namespace), and the warnings; start-up always goes on to the summary line.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "e2e/harness.hpp"

namespace zelp::e2e {
namespace {

std::string upstream(const std::string& id, const std::string& server) {
    return "[[upstreams]]\nid = \"" + id + "\"\nserver = \"" + server + "\"\nsni = \"n\"\nuuid = \"u\"\n";
}

// The lines between the build line and the summary line (the pool warm-up follows it).
std::vector<std::string> middle_lines(const ClientRun& run) {
    auto summary = std::find_if(run.lines.begin(), run.lines.end(),
                                [](const std::string& l) { return l.starts_with("zelp-client config: "); });
    EXPECT_NE(summary, run.lines.end());
    if (run.lines.empty() || summary == run.lines.end()) return {};
    return {run.lines.begin() + 1, summary};
}

TEST(Pinning, LiteralsNeedNoDns) {
    TempDir dir;
    dir.write("c.toml",
              "default_upstream = \"a\"\n" + upstream("a", "192.0.2.10:8443") + upstream("b", "192.0.2.11") +
                  upstream("c", "2001:db8::1") + upstream("d", "192.0.2.12:+0443") +
                  upstream("e", "[2001:db8::2]:443") /* brackets: not a literal, looked up as a name */);
    ClientRun run = run_client({"--config", "c.toml"}, dir.path());
    EXPECT_EQ(run.status, serving());
    EXPECT_EQ(middle_lines(run), (std::vector<std::string>{
                                     "warn: upstream `e` startup DNS lookup failed (Network is unreachable "
                                     "(os error 101)); falling back "
                                     "to live DNS on demand",
                                     "upstream `a` pinned to [192.0.2.10:8443]",
                                     "upstream `b` pinned to [192.0.2.11:443]",
                                     "upstream `c` pinned to [[2001:db8::1]:443]",
                                     "upstream `d` pinned to [192.0.2.12:443]",
                                 }));
}

TEST(Pinning, NamesThroughUpstreamDirect) {
    Dnsmasq dns(5353, "192.0.2.5 edge.test\n192.0.2.6 edge.test\n2001:db8::7 v6only.test\n");
    ASSERT_TRUE(dns.ready());
    TempDir dir;
    dir.write("c.toml",
              "default_upstream = \"a\"\n[dns]\nlisten = \"127.0.0.1:5300\"\nupstream_direct = "
              "\"127.0.0.1:5353\"\n" +
                  upstream("a", "edge.test") + upstream("b", "v6only.test:8443") +
                  upstream("c", "edge.test:99999") + upstream("d", "missing.test") +
                  upstream("e", "EDGE.test.:+53"));
    ClientRun run = run_client({"--config", "c.toml"}, dir.path());
    EXPECT_EQ(run.status, serving());
    auto lines = middle_lines(run);
    ASSERT_EQ(lines.size(), 5u) << testing::PrintToString(run.lines);
    // After dnsmasq, the built-in servers are tried; in this namespace they cannot be reached, so the
    // last error reported is the network's.
    EXPECT_EQ(lines[0],
              "warn: upstream `b` startup DNS lookup failed (Network is unreachable (os error 101)); falling "
              "back to "
              "live DNS on demand");
    EXPECT_EQ(lines[1],
              "warn: upstream `c` startup DNS lookup failed (invalid server port); falling back to live DNS "
              "on demand");
    EXPECT_EQ(lines[2],
              "warn: upstream `d` startup DNS lookup failed (Network is unreachable (os error 101)); falling "
              "back to "
              "live DNS on demand");
    // dnsmasq rotates the order of its answers; both addresses must be there, in the bracketed form.
    std::regex a(R"(upstream `a` pinned to \[192\.0\.2\.[56]:443, 192\.0\.2\.[56]:443\])");
    std::regex e(R"(upstream `e` pinned to \[192\.0\.2\.[56]:53, 192\.0\.2\.[56]:53\])");
    EXPECT_TRUE(std::regex_match(lines[3], a)) << lines[3];
    EXPECT_TRUE(std::regex_match(lines[4], e)) << lines[4];
    EXPECT_NE(lines[3].find("192.0.2.5:443"), std::string::npos);
    EXPECT_NE(lines[3].find("192.0.2.6:443"), std::string::npos);
}

}  // namespace
}  // namespace zelp::e2e
