// The split-DNS server on loopback, with dnsmasq as the real upstream, judged by clients nobody here
// wrote (dnspython, dig); its TCP framing edge cases, connection cap and a descriptor shortage; and
// real direct answers pinned around a TUN device's half-default routes through the gateway of the
// test's own namespaces.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <thread>

#include "dns/dns_message.hpp"
#include "e2e/harness.hpp"
#include "routing/routing_fixture.hpp"
#include "split_dns/dns_server.hpp"
#include "support/netns_lab.hpp"
#include "support/run_coroutine.hpp"
#include "support/stderr_capture.hpp"

namespace zelp::split_dns {
namespace {

using namespace std::chrono_literals;
using namespace routing::testing_fixture;
using asio::ip::tcp;
using asio::ip::udp;

constexpr std::uint16_t kServerPort = 5300;
constexpr std::uint16_t kUpstreamPort = 5353;

std::shared_ptr<SplitDnsState> make_state(std::vector<base::SocketAddr> upstream) {
    auto state = std::make_shared<SplitDnsState>();
    state->rules = std::make_shared<routing::RuleSet>(
        routing::RuleSet::compile(routing_of({rule().suffix({"blocked.test"}).to("block"),
                                              rule().suffix({"direct.test", "discord.media"})}),
                                  upstream_ids(), {}, nullptr)
            .value());
    state->pool = std::make_shared<FakeIpPool>(100, 42);
    state->resolver =
        std::make_shared<dns::DirectResolver>(dns::DirectResolver::with_servers(std::move(upstream), 500ms));
    return state;
}

// The server on its own threads, at 127.0.0.1:kServerPort over UDP and TCP, until the object goes.
class RunningServer {
  public:
    RunningServer(std::shared_ptr<const SplitDnsState> state, DnsServerTimings timings = {}) {
        auto at = asio::ip::make_address("127.0.0.1");
        udp::socket u(io_, udp::endpoint(at, kServerPort));
        tcp::acceptor t(io_, tcp::endpoint(at, kServerPort));
        asio::co_spawn(strand_, serve(std::move(u), std::move(t), std::move(state), timings),
                       asio::bind_cancellation_slot(stop_.slot(), asio::detached));
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~RunningServer() {
        asio::post(strand_, [this] { stop_.emit(asio::cancellation_type::terminal); });
        io_.stop();  // whatever still waits is destroyed with the context
        for (auto& t : threads_) t.join();
    }

  private:
    asio::cancellation_signal stop_;  // outlives the context, whose pending frames still hold its slot
    asio::io_context io_;
    asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(io_);  // serve runs here
    std::vector<std::thread> threads_;
};

std::vector<std::string> run_lines(const std::string& command) {
    std::vector<std::string> lines;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return lines;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) {
        std::string l(buf);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        lines.push_back(l);
    }
    EXPECT_EQ(::pclose(p), 0) << command;
    return lines;
}

class SplitDnsJudges : public testing::Test {
  protected:
    e2e::Dnsmasq upstream{
        kUpstreamPort, "192.0.2.10 host.direct.test\n", {"--address=/noa.direct.test/2001:db8::1"}};
    std::shared_ptr<SplitDnsState> state =
        make_state({base::SocketAddr(base::IpAddr::v4({127, 0, 0, 1}), kUpstreamPort)});
};

TEST_F(SplitDnsJudges, DnspythonOverUdpAndTcp) {
    ASSERT_TRUE(upstream.ready());
    RunningServer server(state);
    struct Case {
        const char* name;
        const char* type;
        std::string expected;  // dnspython's reading, without the ID
    };
    const Case cases[] = {
        {"www.proxied.test", "A",
         "flags=0x8180 rcode=0 q=www.proxied.test. A 1 an=www.proxied.test. A ttl=42 198.18.0.2 ns=0 ar=0"},
        {"WWW.Proxied.TEST", "A",
         "flags=0x8180 rcode=0 q=WWW.Proxied.TEST. A 1 an=WWW.Proxied.TEST. A ttl=42 198.18.0.2 ns=0 ar=0"},
        {"www.proxied.test", "AAAA", "flags=0x8180 rcode=0 q=www.proxied.test. AAAA 1 ns=0 ar=0"},
        {"www.proxied.test", "MX", "flags=0x8180 rcode=0 q=www.proxied.test. MX 1 ns=0 ar=0"},
        {"ads.blocked.test", "A", "flags=0x8183 rcode=3 q=ads.blocked.test. A 1 ns=0 ar=0"},
        {"ads.blocked.test", "AAAA", "flags=0x8183 rcode=3 q=ads.blocked.test. AAAA 1 ns=0 ar=0"},
        {"ads.blocked.test", "TXT", "flags=0x8180 rcode=0 q=ads.blocked.test. TXT 1 ns=0 ar=0"},
        {"host.direct.test", "A",
         "flags=0x8180 rcode=0 q=host.direct.test. A 1 an=host.direct.test. A ttl=42 192.0.2.10 ns=0 ar=0"},
        {"noa.direct.test", "A", "flags=0x8182 rcode=2 q=noa.direct.test. A 1 ns=0 ar=0"},
        {"missing.direct.test", "A", "flags=0x8182 rcode=2 q=missing.direct.test. A 1 ns=0 ar=0"},
        {"eu1.discord.media", "A",
         "flags=0x8180 rcode=0 q=eu1.discord.media. A 1 an=eu1.discord.media. A ttl=15 198.18.0.3 ns=0 ar=0"},
    };
    std::string input_path = testing::TempDir() + "split_dns_judge_input.txt";
    std::vector<std::string> expected;
    {
        std::ofstream input(input_path);
        for (const char* transport : {"udp", "tcp"}) {
            for (const Case& c : cases) {
                input << transport << " " << c.name << " " << c.type << "\n";
                expected.push_back(c.expected);
            }
        }
    }
    auto lines = run_lines("/usr/bin/python3 " ZELP_TEST_DIR "/split_dns_judge.py 127.0.0.1 " +
                           std::to_string(kServerPort) + " < " + input_path);
    EXPECT_EQ(lines, expected);
}

TEST_F(SplitDnsJudges, DigAsksSeveralQuestionsOnOneTcpConnection) {
    RunningServer server(state);
    auto lines = run_lines("dig +tcp +keepopen +short -p " + std::to_string(kServerPort) +
                           " @127.0.0.1 a.proxied.test A b.proxied.test A a.proxied.test A");
    EXPECT_EQ(lines, (std::vector<std::string>{"198.18.0.2", "198.18.0.3", "198.18.0.2"}));
    auto udp_lines = run_lines("dig +short -p " + std::to_string(kServerPort) + " @127.0.0.1 b.proxied.test");
    EXPECT_EQ(udp_lines, (std::vector<std::string>{"198.18.0.3"}));
}

// Raw TCP: the framing and its limits.
class TcpClient {
  public:
    enum class Connect { Now, Later };
    explicit TcpClient(Connect when = Connect::Now) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (when == Connect::Now) connect();
    }
    ~TcpClient() { ::close(fd_); }
    // Needs no new descriptor: the socket was made with the client.
    void connect() {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kServerPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    bool connected() const { return connected_; }
    void send(const base::Bytes& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Everything the server sends until it closes (or 5 s pass).
    base::Bytes read_to_end() {
        base::Bytes all;
        std::uint8_t buf[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_by_server_ = n == 0 || errno == ECONNRESET;  // a close with unread data resets
                break;
            }
            all.insert(all.end(), buf, buf + n);
        }
        return all;
    }
    // The last read_to_end ended because the server closed, not because the client gave up waiting.
    bool closed_by_server() const { return closed_by_server_; }
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  private:
    int fd_;
    bool connected_ = false;
    bool closed_by_server_ = false;
};

base::Bytes framed(const base::Bytes& message) {
    base::Bytes out(2 + message.size());
    out[0] = static_cast<std::uint8_t>(message.size() >> 8);
    out[1] = static_cast<std::uint8_t>(message.size());
    std::copy(message.begin(), message.end(), out.begin() + 2);
    return out;
}

TEST_F(SplitDnsJudges, TcpFramingLimits) {
    RunningServer server(state, DnsServerTimings{.tcp_read_timeout = 300ms});
    base::Bytes q1 = dns::encode_query(1, "one.proxied.test", dns::kTypeA).value();
    base::Bytes q2 = dns::encode_query(2, "two.proxied.test", dns::kTypeA).value();

    {  // Two questions in one write: two answers, in order, then the close after the client's.
        TcpClient c;
        ASSERT_TRUE(c.connected());
        base::Bytes both = framed(q1);
        base::Bytes second = framed(q2);
        both.insert(both.end(), second.begin(), second.end());
        c.send(both);
        c.shutdown_write();
        base::Bytes got = c.read_to_end();
        ASSERT_GE(got.size(), 4u);
        std::size_t first_len = got[0] << 8 | got[1];
        ASSERT_GE(got.size(), 2 + first_len + 2);
        EXPECT_EQ(got[2], 0);
        EXPECT_EQ(got[3], 1);  // ID of the first question
        std::size_t second_at = 2 + first_len;
        std::size_t second_len = got[second_at] << 8 | got[second_at + 1];
        EXPECT_EQ(got.size(), second_at + 2 + second_len);
        EXPECT_EQ(got[second_at + 3], 2);
    }
    struct Case {
        const char* what;
        base::Bytes bytes;
    };
    base::Bytes oversized = {0x20, 0x01};  // 8193
    oversized.resize(2 + 8193, 0);
    base::Bytes cut = framed(q1);
    cut.resize(cut.size() - 3);
    const Case closed_without_answer[] = {
        {"length 0", {0x00, 0x00}},
        {"length 8193", oversized},
        {"message cut short, then silence past the read limit", cut},
        {"half a length prefix, then silence", {0x00}},
        {"nothing at all", {}},
        {"a message that is not DNS", framed(base::Bytes(11, 0xAB))},
    };
    for (const Case& c : closed_without_answer) {
        TcpClient client;
        ASSERT_TRUE(client.connected()) << c.what;
        if (!c.bytes.empty()) client.send(c.bytes);
        EXPECT_TRUE(client.read_to_end().empty()) << c.what;
        // The server's 300 ms read limit closed it, long before the client's own 5 s wait.
        EXPECT_TRUE(client.closed_by_server()) << c.what;
    }
    // The server still answers afterwards.
    TcpClient after;
    after.send(framed(q2));
    after.shutdown_write();
    EXPECT_FALSE(after.read_to_end().empty());
}

// Whether a new connection gets an answer to `question`.
bool answered_over_tcp(const base::Bytes& question) {
    TcpClient client;
    if (!client.connected()) return false;
    client.send(framed(question));
    client.shutdown_write();
    return !client.read_to_end().empty();
}

TEST_F(SplitDnsJudges, TcpConnectionsBeyondTheCapAreClosedAtOnce) {
    // A read limit far beyond the test: the idle connections keep their places throughout.
    RunningServer server(state, DnsServerTimings{.tcp_read_timeout = 60s});
    std::vector<std::unique_ptr<TcpClient>> idle;
    for (std::size_t i = 0; i < kMaxTcpConnections; ++i) {
        idle.push_back(std::make_unique<TcpClient>());
        ASSERT_TRUE(idle.back()->connected());
    }
    TcpClient over;
    ASSERT_TRUE(over.connected());
    EXPECT_TRUE(over.read_to_end().empty());
    EXPECT_TRUE(over.closed_by_server());  // at once, not after the read limit or the client's own 5 s

    // A connection that ends gives its place back.
    idle.pop_back();
    base::Bytes question = dns::encode_query(3, "after.proxied.test", dns::kTypeA).value();
    bool served = false;
    for (int i = 0; i < 200 && !served; ++i) {  // until the server has seen that close
        served = answered_over_tcp(question);
        if (!served) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(served);
}

// Lowers the process's descriptor limit to just above the highest descriptor open and takes every
// free number below it, so the next descriptor anyone asks for (the server's accept too) fails with
// EMFILE. The limit and the numbers come back when it goes.
class DescriptorShortage {
  public:
    DescriptorShortage() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int null = ::open("/dev/null", O_RDONLY);  // the lowest free number
        EXPECT_GE(null, 0);
        taken_.push_back(null);
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(null) + 16;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        for (int fd; (fd = ::dup(null)) >= 0;) taken_.push_back(fd);
        EXPECT_EQ(errno, EMFILE);
    }
    ~DescriptorShortage() {
        for (int fd : taken_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

  private:
    rlimit saved_{};
    std::vector<int> taken_;
};

TEST_F(SplitDnsJudges, TcpSideRidesOutADescriptorShortage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer's runtime reads /proc/self/maps when a thread starts and ends the process when it
    // cannot: with every descriptor taken there is nothing to learn from this test under it.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors the test takes away";
#endif
    testing_support::StderrCapture capture;
    {
        RunningServer server(state, DnsServerTimings{.tcp_accept_pause = 20ms});
        TcpClient client(TcpClient::Connect::Later);
        {
            DescriptorShortage shortage;
            client.connect();  // queued by the kernel; the server cannot take it yet
            ASSERT_TRUE(client.connected());
            EXPECT_TRUE(capture.wait_for(
                "zelp-dns: TCP accept failed (Too many open files (os error 24)); pausing\n", 5s));
            std::this_thread::sleep_for(200ms);  // several pauses and tries, still one line
        }
        // Descriptors are back: the waiting connection is taken and answered, and so is a new one.
        base::Bytes question = dns::encode_query(9, "shortage.proxied.test", dns::kTypeA).value();
        client.send(framed(question));
        client.shutdown_write();
        base::Bytes got = client.read_to_end();
        ASSERT_GE(got.size(), 4u);
        EXPECT_EQ(got[3], 9);  // the answer's ID
        EXPECT_TRUE(answered_over_tcp(question));
    }
    std::string lines = capture.finish();
    std::size_t count = 0;
    for (std::size_t at = 0; (at = lines.find("zelp-dns: TCP accept failed", at)) != std::string::npos; ++at)
        ++count;
    EXPECT_EQ(count, 1u) << lines;
}

asio::awaitable<void> answer_into(const SplitDnsState* state, base::Bytes request,
                                  std::optional<base::Bytes>* out) {
    *out = co_await answer_query(*state, request);
}

// With split_direct_real_dns, a real answer's addresses are routed through the physical gateway before
// the answer leaves, past a TUN device's half-default routes; the routes go when the pins do.
TEST(SplitDnsPins, RealAnswersPinnedThroughTheGateway) {
    testing_support::NetnsLab lab;
    using testing_support::NetnsLab;
    NetnsLab::add_tun("zt0", "198.51.100.2/28");
    NetnsLab::host({"ip", "route", "add", "0.0.0.0/1", "dev", "zt0"});
    NetnsLab::host({"ip", "route", "add", "128.0.0.0/1", "dev", "zt0"});
    // The upstream itself is reached around the device, as a configured bypass route would.
    NetnsLab::host({"ip", "route", "add", std::string(NetnsLab::kServerAddress) + "/32", "via",
                    NetnsLab::kGatewayAddress});
    e2e::SpawnOptions opts;
    opts.argv = {"nsenter",
                 "--net=" + lab.gateway_netns(),
                 "dnsmasq",
                 "--no-daemon",
                 "--conf-file=/dev/null",
                 "--no-resolv",
                 "--no-hosts",
                 "--address=/real.direct.test/198.51.100.77",
                 std::string("--listen-address=") + NetnsLab::kServerAddress,
                 "--bind-interfaces",
                 "--port=53",
                 "--user=root",
                 "--group=root",
                 "--pid-file="};
    e2e::ChildProcess dnsmasq(std::move(opts));
    ASSERT_TRUE(
        dnsmasq.wait_for_line([](std::string_view l) { return l.starts_with("dnsmasq: started"); }, 10s));
    auto routes_before = NetnsLab::routes();
    ASSERT_EQ(NetnsLab::route_dev("198.51.100.77"), "zt0");

    auto state = make_state({base::SocketAddr(*base::parse_ip(NetnsLab::kServerAddress), 53)});
    state->split_direct_real_dns = true;
    state->pins = std::make_shared<HostRoutePins>(
        platform::RouteTools(platform::run_command, platform::RouteTools::AdapterDns::Unmanaged),
        *base::parse_ip(NetnsLab::kGatewayAddress));
    base::Bytes request = dns::encode_query(7, "real.direct.test", dns::kTypeA).value();
    for (int i = 0; i < 2; ++i) {  // the second answer pins again
        std::optional<base::Bytes> response;
        testing_support::run([&] { return answer_into(state.get(), request, &response); });
        ASSERT_TRUE(response);
        EXPECT_EQ(dns::parse_answer_addresses(*response, 7, dns::kTypeA).value(),
                  std::vector<base::IpAddr>{*base::parse_ip("198.51.100.77")});
        EXPECT_EQ(NetnsLab::route_dev("198.51.100.77"), NetnsLab::kHostVeth);
    }
    EXPECT_EQ(state->pins->pinned_count(), 1u);
    state.reset();  // the last holder lets go: the route is removed
    EXPECT_EQ(NetnsLab::routes(), routes_before);
}

}  // namespace
}  // namespace zelp::split_dns
