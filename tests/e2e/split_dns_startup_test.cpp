// Start-up of split DNS in the real client: its lines, and how a bad listen address or a taken port
// ends or narrows it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "e2e/harness.hpp"
#include "platform/command.hpp"

namespace zelp::e2e {
namespace {

std::string config_with_dns(const std::string& dns_lines) {
    return "[[upstreams]]\nid = \"a\"\nserver = \"127.0.0.1:8443\"\nsni = \"localhost\"\nuuid = "
           "\"u\"\n[dns]\n" +
           dns_lines;
}

// The last lines of a start-up that went through.
const std::string kInbound = "zelp-client mixed inbound (SOCKS5 + HTTP CONNECT) listening on 127.0.0.1:1080";
const std::string kAction = "zelp-client routing default action: proxy(a)";

// The lines after the pool warm-up's summary line.
std::vector<std::string> after_warm_up(const ClientRun& run) {
    auto it = std::find_if(run.lines.begin(), run.lines.end(),
                           [](const std::string& l) { return l.starts_with("zelp-client warm pool: "); });
    if (it == run.lines.end()) return {"(no warm-up line)"};
    return {it + 1, run.lines.end()};
}

// A socket of `type` bound to 127.0.0.1:port (listening for TCP), held for the test.
int hold_port(int type, std::uint16_t port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    if (type == SOCK_STREAM && ::listen(fd, 1) != 0) return -1;
    return fd;
}

TEST(SplitDnsStartup, LinesAndFailures) {
    const int udp_taken = hold_port(SOCK_DGRAM, 5301);
    const int tcp_taken = hold_port(SOCK_STREAM, 5302);
    ASSERT_GE(udp_taken, 0);
    ASSERT_GE(tcp_taken, 0);
    struct Case {
        const char* dns;
        int status;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"listen = \"127.0.0.1:5300\"\n",
         0,
         {"zelp-dns: split-DNS resolver listening on 127.0.0.1:5300", kInbound, kAction}},
        // No default route here, so no gateway: no pinning and no line about it.
        {"listen = \"127.0.0.1:5300\"\nsplit_direct_real_dns = true\n",
         0,
         {"zelp-dns: split-DNS resolver listening on 127.0.0.1:5300", kInbound, kAction}},
        {"listen = \"localhost:5300\"\n",
         1,
         {"Error: \"dns.listen is not a valid socket address: invalid socket address syntax\""}},
        {"listen = \"127.0.0.1:5301\"\n", 1, {"Error: Address already in use (os error 98)"}},
        {"listen = \"127.0.0.1:5302\"\n",
         0,
         {"zelp-dns: TCP listener disabled on 127.0.0.1:5302: Address already in use (os error 98)",
          "zelp-dns: split-DNS resolver listening on 127.0.0.1:5302", kInbound, kAction}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        dir.write("c.toml", config_with_dns(c.dns));
        ClientRun run = run_client({"--config", "c.toml"}, dir.path());
        EXPECT_EQ(run.status, c.status == 0 ? serving() : exit_code(c.status)) << c.dns;
        EXPECT_EQ(after_warm_up(run), c.lines) << c.dns;
    }
    ::close(udp_taken);
    ::close(tcp_taken);
}

// With a default route in this namespace (a veth whose far end nobody answers on), the gateway is found
// and real direct answers will be pinned through it.
TEST(SplitDnsStartup, GatewayForPinnedRealAnswers) {
    auto ip = [](std::vector<std::string> argv) {
        argv.insert(argv.begin(), "ip");
        auto out = platform::run_command(argv);
        ASSERT_TRUE(out && out->exit_code == 0) << platform::command_text(argv);
    };
    ip({"link", "add", "zv0", "type", "veth", "peer", "name", "zv1"});
    ip({"addr", "add", "192.0.2.2/24", "dev", "zv0"});
    ip({"link", "set", "zv0", "up"});
    ip({"link", "set", "zv1", "up"});
    ip({"route", "add", "default", "via", "192.0.2.1"});
    TempDir dir;
    dir.write("c.toml", config_with_dns("listen = \"127.0.0.1:5300\"\nsplit_direct_real_dns = true\n"));
    ClientRun run = run_client({"--config", "c.toml"}, dir.path());
    EXPECT_EQ(run.status, serving());
    EXPECT_EQ(after_warm_up(run),
              (std::vector<std::string>{"zelp-dns: split-direct real DNS will pin host routes via 192.0.2.1",
                                        "zelp-dns: split-DNS resolver listening on 127.0.0.1:5300", kInbound,
                                        kAction}));
    ip({"link", "del", "zv0"});
}

}  // namespace
}  // namespace zelp::e2e
