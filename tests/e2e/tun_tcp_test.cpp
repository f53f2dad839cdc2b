// TCP through the TUN device with real applications: curl in the client namespace talks to an origin
// in the gateway namespace (tun_topology.hpp) through the client's own TCP endpoint, onward through the
// peer or directly around the device. Digests judge every transfer; the origin says who called it, so
// a test can tell the peer's connection from a direct one.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/tun_topology.hpp"

namespace zelp::e2e {
namespace {

constexpr int kOriginPort = 8080;
constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kBlobSize = 64 * kMiB;

class TunTcp : public testing::Test {
  protected:
    // One topology for the suite: starting the namespaces, the peer and the client costs seconds.
    static void SetUpTestSuite() {
        topology = new TunTopology();
        site = new TempDir();
        TunTopology::must(fmt::format("head -c {} /dev/urandom > {}/blob", kBlobSize, site->path().string()));
        topology->start_in_gateway({"/usr/bin/python3", (source_dir() / "tests/e2e/tun_origin.py").string(),
                                    (site->path() / "blob").string(), std::to_string(kOriginPort)});
        topology->wait_for_gateway_listener(kOriginPort);
    }
    static void TearDownTestSuite() {
        delete topology;
        delete site;
    }
    void TearDown() override {
        // Without the client its routes go, and the default route would carry "direct" traffic past
        // it: a test passed by a client that died is no pass.
        EXPECT_EQ(topology->client().wait_exit(0s), std::nullopt) << "the client has gone";
        if (HasFailure()) ADD_FAILURE() << "client lines:" << testing_lines(topology->client().lines());
    }

    // The client's lines printed since the last call (what it has written by now).
    static std::vector<std::string> new_client_lines() {
        std::vector<std::string> out;
        while (auto line = topology->client().read_line(200ms)) out.push_back(*line);
        return out;
    }
    // A relay that ends well prints nothing; an error line names what the application saw fail.
    static void expect_no_handler_errors() {
        for (const auto& line : new_client_lines()) EXPECT_FALSE(line.starts_with("tun tcp: ")) << line;
    }

    static std::string url(const std::string& host, const std::string& path) {
        return fmt::format("http://{}:{}{}", host, kOriginPort, path);
    }

    // Runs a bash script (pipefail on) in this namespace; its standard output without the final line
    // feeds, and its status.
    static ShellResult bash(const std::string& script) {
        static int serial = 0;
        auto path = site->write(fmt::format("s{}.sh", serial++), "set -o pipefail\n" + script);
        ShellResult r = run_shell("bash " + path.string());
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r;
    }

    // The SHA-256 of the first n bytes the origin serves, computed here from its file.
    static std::string expected_digest(std::size_t n) {
        return bash(fmt::format("head -c {} {}/blob | sha256sum | cut -c1-64", n, site->path().string())).out;
    }

    // The digest of what curl downloaded (curl's own options in `curl_args`), or its failure.
    static std::string download_digest(const std::string& host, std::size_t n,
                                       const std::string& curl_args = "") {
        ShellResult r = bash(fmt::format("curl -sS --max-time 60 {} '{}' | sha256sum | cut -c1-64", curl_args,
                                         url(host, fmt::format("/blob?n={}", n))));
        return r.status == 0 ? r.out : fmt::format("curl failed ({}): {}", r.status, r.out);
    }

    // The digest the origin computed of an upload of the first n bytes of its own file.
    static std::string upload_digest(const std::string& host, std::size_t n) {
        const std::string file = (site->path() / fmt::format("up{}", n)).string();
        ShellResult r =
            bash(fmt::format("[ -e {1} ] || head -c {0} {2}/blob > {1}\n"
                             "curl -sS --max-time 60 -T {1} '{3}'",
                             n, file, site->path().string(), url(host, "/upload")));
        return r.out;
    }

    static inline TunTopology* topology = nullptr;
    static inline TempDir* site = nullptr;  // the origin's file and the scripts
};

// The same origin through the SOCKS5 inbound, by address and by name: when this passes and the device
// cases fail, the fault is in the TUN path, not in the namespaces, the peer or the origin.
TEST_F(TunTcp, TheOriginAnswersThroughTheSocks5Inbound) {
    EXPECT_EQ(bash("curl -sS --max-time 20 --socks5 127.0.0.1:1080 '" +
                   url(TunTopology::kProxiedOrigin, "/whoami") + "'")
                  .out,
              TunTopology::kProxiedOrigin);
    EXPECT_EQ(download_digest(TunTopology::kOriginName, kMiB, "--socks5-hostname 127.0.0.1:1080"),
              expected_digest(kMiB));
}

// 64 MiB each way through the peer and directly around the device; the origin sees the peer's
// address or the client's physical one.
TEST_F(TunTcp, BulkTransfersBothWaysThroughThePeerAndDirect) {
    struct Case {
        const char* what;
        const char* origin;
        const char* caller_seen_by_origin;
    };
    const Case cases[] = {
        {"through the peer", TunTopology::kProxiedOrigin, TunTopology::kProxiedOrigin},
        {"direct around the device", TunTopology::kDirectOrigin, "192.0.2.2"},
    };
    const std::string whole = expected_digest(kBlobSize);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bash("curl -sS --max-time 20 '" + url(c.origin, "/whoami") + "'").out,
                  c.caller_seen_by_origin);
        EXPECT_EQ(download_digest(c.origin, kBlobSize), whole);
        EXPECT_EQ(upload_digest(c.origin, kBlobSize), whole);
    }
    // Direct connections are bound to the physical link: no host route ever catches the
    // applications' own traffic to the origin, which runs through the device.
    EXPECT_EQ(TunTopology::must(std::string("ip route show ") + TunTopology::kDirectOrigin), "");
    expect_no_handler_errors();
}

// Dozens of connections at once, both paths, both directions, sizes that differ per connection. Each
// direct connect happens while other connections to the same origin carry data through the device.
TEST_F(TunTcp, ManyParallelConnectionsAllIntact) {
    constexpr int kDownloads = 48;
    constexpr int kUploads = 16;
    std::string script = "cd " + site->path().string() + "\n";
    for (int i = 0; i < kDownloads; ++i) {
        const std::size_t n = 200 * 1024 + static_cast<std::size_t>(i) * 4099;
        const char* origin = i % 2 == 0 ? TunTopology::kProxiedOrigin : TunTopology::kDirectOrigin;
        script += fmt::format("(curl -sS --max-time 60 '{}' | sha256sum | cut -c1-64 > got.d{}) &\n",
                              url(origin, fmt::format("/blob?n={}", n)), i);
    }
    for (int i = 0; i < kUploads; ++i) {
        const std::size_t n = 300 * 1024 + static_cast<std::size_t>(i) * 7919;
        const char* origin = i % 2 == 0 ? TunTopology::kProxiedOrigin : TunTopology::kDirectOrigin;
        script += fmt::format(
            "head -c {0} blob > par.u{1}; (curl -sS --max-time 60 -T par.u{1} '{2}' > got.u{1}) &\n", n, i,
            url(origin, "/upload"));
    }
    script += "wait\n";
    bash(script);
    for (int i = 0; i < kDownloads; ++i) {
        const std::size_t n = 200 * 1024 + static_cast<std::size_t>(i) * 4099;
        EXPECT_EQ(bash(fmt::format("cat {}/got.d{}", site->path().string(), i)).out, expected_digest(n))
            << "download " << i;
    }
    for (int i = 0; i < kUploads; ++i) {
        const std::size_t n = 300 * 1024 + static_cast<std::size_t>(i) * 7919;
        EXPECT_EQ(bash(fmt::format("cat {}/got.u{}", site->path().string(), i)).out, expected_digest(n))
            << "upload " << i;
    }
    expect_no_handler_errors();
}

// curl's exit code for a request to `target`:kOriginPort.
int curl_exit_code(const std::string& target) {
    ShellResult r = run_shell(
        fmt::format("curl -s -o /dev/null --max-time 20 http://{}:{}/whoami; echo $?", target, kOriginPort));
    return std::stoi(r.out);
}

// A name asked of the split-DNS server gets a fake address that the client maps back to the name;
// the peer resolves the name. Blocked names and targets, and fake addresses nobody was given, are
// refused: the application's connection is accepted and then closed with nothing sent.
TEST_F(TunTcp, NamesThroughFakeAddressesAndRefusedTargets) {
    ShellResult answer =
        run_shell(std::string("dig +short +time=5 @127.0.0.1 ") + TunTopology::kOriginName + " A");
    const std::string fake = answer.out.substr(0, answer.out.find('\n'));
    ASSERT_TRUE(std::regex_match(fake, std::regex(R"(198\.1[89]\.\d+\.\d+)"))) << answer.out;

    const std::string resolve =
        fmt::format("--resolve {}:{}:{}", TunTopology::kOriginName, kOriginPort, fake);
    EXPECT_EQ(run_shell(fmt::format("curl -sS --max-time 20 {} '{}'", resolve,
                                    url(TunTopology::kOriginName, "/whoami")))
                  .out,
              TunTopology::kProxiedOrigin);
    EXPECT_EQ(download_digest(TunTopology::kOriginName, 3 * kMiB + 5, resolve),
              expected_digest(3 * kMiB + 5));

    ShellResult blocked =
        run_shell(std::string("dig +time=5 @127.0.0.1 ") + TunTopology::kBlockedName + " A");
    EXPECT_NE(blocked.out.find("status: NXDOMAIN"), std::string::npos) << blocked.out;

    // Closed after the handshake: curl reads an empty reply (52), or a reset (56). A timeout (28) or a
    // refused connect (7) would mean the endpoint never answered.
    struct Case {
        const char* what;
        const char* target;
    };
    const Case cases[] = {
        {"blocked address", TunTopology::kBlockedOrigin},
        {"fake address never handed out", "198.19.255.254"},
    };
    for (const Case& c : cases) {
        const int code = curl_exit_code(c.target);
        EXPECT_TRUE(code == 52 || code == 56) << c.what << ": curl exit code " << code;
    }
    // Refusals are silent.
    expect_no_handler_errors();
}

// A connection cut short is never passed on as a clean end, either way. The origin resets after half
// its promised body while a slow reader still has data queued towards it: the application sees the
// reset (curl 56), not a clean end after a short read (curl 18). The application resets its own
// connections: the client's direct sockets towards the origin are reset too, none is left half
// closed in FIN-WAIT-2.
TEST_F(TunTcp, ResetsArePassedOnBothWays) {
    for (const char* origin : {TunTopology::kProxiedOrigin, TunTopology::kDirectOrigin}) {
        SCOPED_TRACE(origin);
        ShellResult r = bash(fmt::format("curl -s -o /dev/null --limit-rate 2M --max-time 60 '{}'; echo $?",
                                         url(origin, "/reset?n=4000000")));
        EXPECT_EQ(r.out, "56");
    }
    const std::string aborts = fmt::format(
        "import socket,struct,time\n"
        "for i in range(20):\n"
        " s=socket.create_connection(('{}',{}))\n"
        " s.sendall(b'GET /hold HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n'); time.sleep(0.05)\n"
        " s.setsockopt(socket.SOL_SOCKET,socket.SO_LINGER,struct.pack('ii',1,0)); s.close()\n",
        TunTopology::kDirectOrigin, kOriginPort);
    site->write("aborts.py", aborts);
    EXPECT_EQ(bash("/usr/bin/python3 " + (site->path() / "aborts.py").string()).status, 0);
    std::string half_closed;
    for (int i = 0; i < 50; ++i) {
        half_closed =
            bash(fmt::format("ss -Htn state fin-wait-2 dst {} | wc -l", TunTopology::kDirectOrigin)).out;
        if (half_closed == "0") break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(half_closed, "0");
    new_client_lines();  // the resets' lines, if any, are verbose-only noise
}

// Packets nftables dropped in this namespace's "lossy" table, by rule comment.
long nft_drops(const std::string& comment) {
    std::string out = TunTopology::must("nft list table inet lossy");
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("packets (\\d+) bytes \\d+ drop comment \"" + comment + "\"")))
        return -1;
    return std::stol(m[1]);
}

// Packets the slow class (1:20) of `dev`'s reordering qdisc took: sent late, or dropped for a full queue.
long slow_class_packets(const std::string& dev) {
    std::string out = TunTopology::must("tc -s class show dev " + dev + " classid 1:20");
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(Sent \d+ bytes (\d+) pkt \(dropped (\d+))"))) return -1;
    return std::stol(m[1]) + std::stol(m[2]);
}

// A reordering qdisc on `dev`'s way out: TCP packets whose sequence number has bits 8-10 clear (a few
// of every run of packets; how many depends on the run lengths) queue in a slow class with a short
// queue, and the rest overtake them (or they are dropped when that queue is full).
void add_reordering(const std::string& dev) {
    TunTopology::must("tc qdisc add dev " + dev + " root handle 1: htb default 10");
    TunTopology::must("tc class add dev " + dev + " parent 1: classid 1:10 htb rate 20gbit");
    TunTopology::must("tc class add dev " + dev + " parent 1: classid 1:20 htb rate 200mbit ceil 200mbit");
    TunTopology::must("tc qdisc add dev " + dev + " parent 1:20 handle 20: pfifo limit 8");
    TunTopology::must(
        "tc filter add dev " + dev +
        " parent 1: protocol ip prio 1 u32 match ip protocol 6 0xff match u16 0 0x0700 at 26 flowid 1:20");
}

// Loss on the device both ways and reordering towards the applications (this kernel has no netem).
// nftables drops a few percent of what the applications send into the device and of what the client
// writes back to them, at random; a two-class qdisc on an ifb device holds some of the client's
// packets back behind the others on their way in. The device carries runs of segments in one packet,
// so a drop loses up to 64 KiB at once. The applications' TCP and the client's own retransmission
// both have to do their part: every transfer still ends intact. (Reordering the other way is left
// out: the client keeps nothing past a gap, so to the application every overtaken segment is a loss,
// and a local device never reorders.)
TEST_F(TunTcp, TransfersSurviveLossBothWaysAndReorderingOnTheDevice) {
    const std::string rules = site->write("lossy.nft", R"(table inet lossy {
    chain into_client {
        type filter hook output priority 0; policy accept;
        oifname "zt0" numgen random mod 100 < 3 counter drop comment "into_client"
    }
    chain to_applications {
        type filter hook prerouting priority 0; policy accept;
        iifname "zt0" numgen random mod 100 < 3 counter drop comment "to_applications"
    }
}
)")
                                  .string();
    struct Undo {
        ~Undo() {
            run_shell(
                "nft delete table inet lossy 2>/dev/null; tc qdisc del dev zt0 ingress 2>/dev/null; "
                "ip link del zifb0 2>/dev/null");
        }
    } undo;
    TunTopology::must("nft -f " + rules);
    TunTopology::must("ip link add name zifb0 type ifb && ip link set zifb0 up");
    add_reordering("zifb0");
    TunTopology::must("tc qdisc add dev zt0 handle ffff: ingress");
    TunTopology::must(
        "tc filter add dev zt0 parent ffff: protocol ip u32 match u32 0 0 action mirred egress redirect dev "
        "zifb0");

    constexpr std::size_t n = 16 * kMiB + 3;
    const std::string digest = expected_digest(n);
    for (const char* origin : {TunTopology::kProxiedOrigin, TunTopology::kDirectOrigin}) {
        SCOPED_TRACE(origin);
        EXPECT_EQ(upload_digest(origin, n), digest);
        EXPECT_EQ(download_digest(origin, n), digest);
    }
    for (const char* way : {"into_client", "to_applications"}) {
        const long drops = nft_drops(way);
        EXPECT_GT(drops, 5) << way << ": " << TunTopology::must("nft list table inet lossy");
        RecordProperty(way, std::to_string(drops));
    }
    const long held_back = slow_class_packets("zifb0");
    EXPECT_GT(held_back, 0) << TunTopology::must("tc -s class show dev zifb0");
    RecordProperty("held_back", std::to_string(held_back));
}

}  // namespace
}  // namespace zelp::e2e
