// The mixed port of the real client, judged by curl and PySocks: SOCKS5 and HTTP clients reach a
// loopback origin through the reference server, directly, or not at all, and UDP goes through the
// association of the default upstream. A SOCKS5 client of the test's own carries 64 MiB each way with
// half-closes, and plays peers outside 127/8 to engage the per-/24 backoff.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "e2e/harness.hpp"

namespace zelp::e2e {
namespace {

const std::string kUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

class MixedInbound : public testing::Test {
  protected:
    void SetUp() override {
        // The origin: a static file server on loopback.
        blob.resize(1 << 20);
        for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 2654435761u) >> 24);
        site.write("blob", blob);
        origin_port = free_loopback_port();
        SpawnOptions http;
        http.argv = {"/usr/bin/python3",          "-m",          "http.server",       "--bind", "127.0.0.1",
                     std::to_string(origin_port), "--directory", site.path().string()};
        origin = std::make_unique<ChildProcess>(std::move(http));
        for (auto until = Clock::now() + 10s; Clock::now() < until && !connect_to_loopback(origin_port);) {
            std::this_thread::sleep_for(20ms);
        }
        // A UDP echo on loopback for the association.
        echo_port = free_loopback_port();
        SpawnOptions udp;
        udp.argv = {
            "/usr/bin/python3", "-c",
            "import socket,sys\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\ns.bind(('127.0.0.1'," +
                std::to_string(echo_port) +
                "))\nsys.stderr.write('ready\\n');sys.stderr.flush()\nwhile True:\n"
                " d,a=s.recvfrom(65535)\n s.sendto(b'echo:'+d,a)\n"};
        echo = std::make_unique<ChildProcess>(std::move(udp));
        ASSERT_TRUE(echo->wait_for_line("ready", 10s));

        dir.write(
            "c.toml",
            "default_upstream = \"a\"\n[[upstreams]]\nid = \"a\"\nserver = \"127.0.0.1:" +
                std::to_string(peer.port()) + "\"\nsni = \"localhost\"\nuuid = \"" + kUuid +
                "\"\n[routing]\ndefault_action = { kind = \"proxy\", upstream = \"a\" }\n"
                "[[routing.rules]]\nmatch_cidr = [\"127.0.0.3/32\"]\naction = { kind = \"block\" }\n"
                "[[routing.rules]]\nmatch_domain_exact = [\"localhost\"]\naction = { kind = \"direct\" }\n");
        client = start_client({"--config", "c.toml"}, dir.path());
        ASSERT_TRUE(
            client->wait_for_line([](std::string_view l) { return l.starts_with(kServingLinePrefix); }, 20s))
            << testing::PrintToString(client->lines());
    }

    std::string url(const char* host) {
        return "http://" + std::string(host) + ":" + std::to_string(origin_port) + "/blob";
    }

    ZelpPeer peer{{"--uuid", kUuid}};
    TempDir site;
    TempDir dir;
    std::string blob;
    std::uint16_t origin_port = 0;
    std::uint16_t echo_port = 0;
    std::unique_ptr<ChildProcess> origin;
    std::unique_ptr<ChildProcess> echo;
    std::unique_ptr<ChildProcess> client;
};

TEST_F(MixedInbound, CurlThroughSocks5AndHttp) {
    struct Case {
        const char* what;
        std::string proxy_args;
        std::string host;
    };
    const Case cases[] = {
        {"SOCKS5, through the peer", "--socks5 127.0.0.1:1080", "127.0.0.1"},
        {"SOCKS5 with a name, direct", "--socks5-hostname 127.0.0.1:1080", "localhost"},
        {"HTTP proxy, plain request through the peer", "-x http://127.0.0.1:1080", "127.0.0.1"},
        {"HTTP proxy, CONNECT through the peer", "-p -x http://127.0.0.1:1080", "127.0.0.1"},
        {"HTTP proxy, plain request direct", "-x http://127.0.0.1:1080", "localhost"},
    };
    for (const Case& c : cases) {
        ShellResult r = run_shell("curl -sS --max-time 20 " + c.proxy_args + " " + url(c.host.c_str()));
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_TRUE(r.out == blob) << c.what << ": " << r.out.size() << " bytes";
    }
    // A blocked address: SOCKS5 refuses, the HTTP proxy answers 403.
    ShellResult socks =
        run_shell("curl -sS --max-time 20 --socks5 127.0.0.1:1080 " + url("127.0.0.3") + " 2>&1");
    EXPECT_NE(socks.status, 0);
    ShellResult http = run_shell(
        "curl -s --max-time 20 -o /dev/null -w '%{http_code}' -x http://127.0.0.1:1080 " + url("127.0.0.3"));
    EXPECT_EQ(http.out, "403");
}

TEST_F(MixedInbound, PySocksUdpThroughTheAssociation) {
    std::string script =
        "import socket,socks\n"
        "s=socks.socksocket(socket.AF_INET,socket.SOCK_DGRAM)\n"
        "s.set_proxy(socks.SOCKS5,'127.0.0.1',1080)\n"
        "s.settimeout(10)\n"
        "for i in range(3):\n"
        " s.sendto(b'ping%d'%i,('127.0.0.1'," +
        std::to_string(echo_port) +
        "))\n"
        " d,a=s.recvfrom(65535)\n"
        " print(d.decode(),a[0],a[1])\n";
    dir.write("udp.py", script);
    ShellResult r = run_shell("/usr/bin/python3 " + (dir.path() / "udp.py").string());
    EXPECT_EQ(r.status, 0) << r.out;
    std::string port = std::to_string(echo_port);
    EXPECT_EQ(r.out, "echo:ping0 127.0.0.1 " + port + "\necho:ping1 127.0.0.1 " + port +
                         "\necho:ping2 127.0.0.1 " + port + "\n");
}

std::size_t open_files(pid_t pid) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++n;
    return n;
}

// Bad and abandoned connections leave nothing open behind them.
TEST_F(MixedInbound, GarbageAndAbandonedConnectionsLeakNothing) {
    const std::size_t before = open_files(client->pid());
    for (int batch = 0; batch < 10; ++batch) {
        std::vector<int> fds;
        for (int i = 0; i < 200; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(1080);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            // Odd ones send bytes no handler takes (or a request cut short); even ones never send.
            static const std::string kGarbage[] = {"\x16\x03\x01", "get / HTTP/1.1", "\x05\x01", "GET / HT"};
            if (i % 2 == 1) {
                const std::string& g = kGarbage[(i / 2) % 4];
                (void)!::write(fd, g.data(), g.size());
            }
            fds.push_back(fd);
        }
        for (int fd : fds) ::close(fd);
    }
    std::size_t after = open_files(client->pid());
    for (auto until = Clock::now() + 20s; after > before && Clock::now() < until;
         after = open_files(client->pid())) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(after, before);
}

// A connected TCP socket of the test, closed when it goes. Blocking, with deadlines on both
// directions so that a stalled transfer fails the test instead of hanging it.
class Socket {
  public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {
        timeval limit{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Socket& operator=(Socket&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

    bool send_all(const void* data, std::size_t size) {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    bool send_all(std::string_view bytes) { return send_all(bytes.data(), bytes.size()); }
    // Bytes read into `into`; 0 at end of stream; -1 on an error (errno says which).
    ssize_t receive(void* into, std::size_t size) { return ::recv(fd_, into, size, 0); }
    // Everything until end of stream or an error (a reset included).
    std::string receive_all() {
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = receive(buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
    void shutdown_send() { ::shutdown(fd_, SHUT_WR); }

  private:
    int fd_ = -1;
};

sockaddr_in ipv4(const std::string& ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad address " + ip);
    return a;
}

// A connection to the mixed port from `from` (a local address; any port).
Socket connect_to_mixed_port(const std::string& from = "127.0.0.1") {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local = ipv4(from, 0), port = ipv4("127.0.0.1", 1080);
    if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(s.fd(), reinterpret_cast<sockaddr*>(&port), sizeof port) != 0) {
        ADD_FAILURE() << "connect from " << from << ": " << std::strerror(errno);
        return {};
    }
    return s;
}

// A SOCKS5 CONNECT to ip:port through the mixed port; an invalid socket when it is not granted.
Socket socks5_connect(const std::string& ip, std::uint16_t port) {
    Socket s = connect_to_mixed_port();
    if (!s.valid()) return s;
    sockaddr_in target = ipv4(ip, port);
    std::string request = {5, 1, 0, 5, 1, 0, 1};
    request.append(reinterpret_cast<const char*>(&target.sin_addr), 4);
    request.append(reinterpret_cast<const char*>(&target.sin_port), 2);
    std::array<char, 12> reply{};
    std::size_t got = 0;
    if (!s.send_all(request)) return {};
    for (ssize_t n; got < reply.size() && (n = s.receive(reply.data() + got, reply.size() - got)) > 0;) {
        got += static_cast<std::size_t>(n);
    }
    if (got != reply.size() || reply[0] != 5 || reply[1] != 0 || reply[2] != 5 || reply[3] != 0) {
        ADD_FAILURE() << "SOCKS5 CONNECT to " << ip << ":" << port << " not granted (" << got
                      << " reply bytes)";
        return {};
    }
    return s;
}

using Digest = std::array<unsigned char, 32>;

class Sha256 {
  public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }
    Digest final() {
        Digest d{};
        EVP_DigestFinal_ex(ctx_, d.data(), nullptr);
        return d;
    }

  private:
    EVP_MD_CTX* ctx_;
};

// Deterministic bytes that differ at every offset of a transfer, so that a lost, repeated or
// reordered chunk changes the digest.
class Pattern {
  public:
    void fill(std::uint8_t* out, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            state_ ^= state_ << 13;
            state_ ^= state_ >> 7;
            state_ ^= state_ << 17;
            out[i] = static_cast<std::uint8_t>(state_ >> 24);
        }
    }

  private:
    std::uint64_t state_ = 0x9E3779B97F4A7C15u;
};

constexpr std::size_t kBulkBytes = std::size_t{64} << 20;

// Sends `size` pattern bytes; their digest, or nothing when sending failed.
std::optional<Digest> send_pattern(Socket& s, std::size_t size) {
    Pattern pattern;
    Sha256 sha;
    std::vector<std::uint8_t> chunk(1 << 16);
    for (std::size_t left = size; left > 0;) {
        std::size_t n = std::min(left, chunk.size());
        pattern.fill(chunk.data(), n);
        sha.update(chunk.data(), n);
        if (!s.send_all(chunk.data(), n)) return std::nullopt;
        left -= n;
    }
    return sha.final();
}

// Reads to end of stream: the byte count and digest, or nothing on an error.
struct Received {
    std::size_t bytes = 0;
    Digest digest{};
};
std::optional<Received> receive_digest(Socket& s) {
    Sha256 sha;
    Received r;
    std::vector<std::uint8_t> chunk(1 << 16);
    for (;;) {
        ssize_t n = s.receive(chunk.data(), chunk.size());
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        sha.update(chunk.data(), static_cast<std::size_t>(n));
        r.bytes += static_cast<std::size_t>(n);
    }
    r.digest = sha.final();
    return r;
}

// Which of `candidates` holds the far end of `accepted` (found by its inode in /proc/net/tcp), or -1:
// tells a direct connection (the client's) from a tunnelled one (the peer's).
pid_t connecting_process(const Socket& accepted, std::initializer_list<pid_t> candidates) {
    sockaddr_in far{};
    socklen_t len = sizeof far;
    if (::getpeername(accepted.fd(), reinterpret_cast<sockaddr*>(&far), &len) != 0) return -1;
    char local[32];  // as /proc/net/tcp prints it: the address word and the port in hex
    std::snprintf(local, sizeof local, "%08X:%04X", far.sin_addr.s_addr, ntohs(far.sin_port));
    std::ifstream tcp("/proc/net/tcp");
    std::string line, inode;
    std::getline(tcp, line);  // the header
    while (inode.empty() && std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, address, skip;
        fields >> slot >> address;
        if (address != local) continue;
        for (int i = 0; i < 7; ++i)
            fields >> skip;  // remote, state, queues, timer, retransmits, uid, timeout
        fields >> inode;
    }
    if (inode.empty()) return -1;
    const std::string target = "socket:[" + inode + "]";
    for (pid_t pid : candidates) {
        std::error_code ec;
        for (const auto& e :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            if (std::filesystem::read_symlink(e.path(), ec) == target) return pid;
        }
    }
    return -1;
}

// A TCP origin on `ip` (in 127/8) that serves one connection with `serve` on its own thread.
class Origin {
  public:
    Origin(const std::string& ip, std::function<void(Socket&)> serve) {
        Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a = ipv4(ip, 0);
        socklen_t len = sizeof a;
        if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener.fd(), 4) != 0 ||
            ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error("origin listen on " + ip + ": " + std::strerror(errno));
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([listener = std::move(listener), serve = std::move(serve)]() mutable {
            pollfd p{listener.fd(), POLLIN, 0};
            if (::poll(&p, 1, 20'000) != 1) return;
            Socket s(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
            if (s.valid()) serve(s);
        });
    }
    ~Origin() { join(); }
    std::uint16_t port() const { return port_; }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::uint16_t port_ = 0;
    std::thread thread_;
};

struct Route {
    const char* what;
    const char* origin_ip;
    bool direct;  // the client connects to the origin itself, else the peer does
};
constexpr Route kRoutes[] = {{"direct", "127.0.0.2", true}, {"through the peer", "127.0.0.1", false}};

// The client beside the reference server: origins on 127.0.0.2 are reached directly, any other
// address through the peer.
class MixedPort : public testing::Test {
  protected:
    void SetUp() override {
        dir.write("c.toml",
                  "default_upstream = \"a\"\n[[upstreams]]\nid = \"a\"\nserver = \"127.0.0.1:" +
                      std::to_string(peer.port()) + "\"\nsni = \"localhost\"\nuuid = \"" + kUuid +
                      "\"\n[routing]\ndefault_action = { kind = \"proxy\", upstream = \"a\" }\n"
                      "[[routing.rules]]\nmatch_cidr = [\"127.0.0.2/32\"]\naction = { kind = \"direct\" }\n");
        client = start_client({"--config", "c.toml"}, dir.path());
        ASSERT_TRUE(
            client->wait_for_line([](std::string_view l) { return l.starts_with(kServingLinePrefix); }, 20s))
            << testing::PrintToString(client->lines());
    }

    // Whether the origin's connection came from the process the route says.
    bool opened_as_routed(const Socket& accepted, const Route& r) {
        pid_t expected = r.direct ? client->pid() : peer.process().pid();
        return connecting_process(accepted, {client->pid(), peer.process().pid()}) == expected;
    }

    ZelpPeer peer{{"--uuid", kUuid}};
    TempDir dir;
    std::unique_ptr<ChildProcess> client;
};

// 64 MiB up: the client half-closes after its last byte and still gets the origin's answer, the
// digest of everything the origin read.
TEST_F(MixedPort, SixtyFourMiBUpIntactAndTheAnswerAfterTheClientsHalfClose) {
    for (const Route& r : kRoutes) {
        std::optional<Received> at_origin;
        bool as_routed = false;
        Origin origin(r.origin_ip, [&](Socket& s) {
            as_routed = opened_as_routed(s, r);
            at_origin = receive_digest(s);
            if (at_origin) s.send_all(at_origin->digest.data(), at_origin->digest.size());
        });
        Socket s = socks5_connect(r.origin_ip, origin.port());
        ASSERT_TRUE(s.valid()) << r.what;
        std::optional<Digest> sent = send_pattern(s, kBulkBytes);
        ASSERT_TRUE(sent) << r.what << ": " << std::strerror(errno);
        s.shutdown_send();
        std::string answer = s.receive_all();
        origin.join();
        EXPECT_TRUE(as_routed) << r.what;
        ASSERT_TRUE(at_origin) << r.what;
        EXPECT_EQ(at_origin->bytes, kBulkBytes) << r.what;
        EXPECT_TRUE(at_origin->digest == *sent) << r.what;
        EXPECT_TRUE(answer == std::string(sent->begin(), sent->end()))
            << r.what << ": " << answer.size() << " bytes";
    }
}

// 64 MiB down: the origin half-closes after its last byte and still receives what the client sends
// after that end of stream.
TEST_F(MixedPort, SixtyFourMiBDownIntactAndTheClientSendsAfterTheOriginsHalfClose) {
    for (const Route& r : kRoutes) {
        std::optional<Digest> sent;
        std::string after_eof;
        bool as_routed = false;
        Origin origin(r.origin_ip, [&](Socket& s) {
            as_routed = opened_as_routed(s, r);
            sent = send_pattern(s, kBulkBytes);
            s.shutdown_send();
            after_eof = s.receive_all();
        });
        Socket s = socks5_connect(r.origin_ip, origin.port());
        ASSERT_TRUE(s.valid()) << r.what;
        std::optional<Received> got = receive_digest(s);
        ASSERT_TRUE(got) << r.what << ": " << std::strerror(errno);
        EXPECT_TRUE(s.send_all("still talking after your end")) << r.what;
        s.shutdown_send();
        EXPECT_EQ(s.receive_all(), "") << r.what;  // the proxy closes once both ways are done
        origin.join();
        EXPECT_TRUE(as_routed) << r.what;
        ASSERT_TRUE(sent) << r.what;
        EXPECT_EQ(got->bytes, kBulkBytes) << r.what;
        EXPECT_TRUE(got->digest == *sent) << r.what;
        EXPECT_EQ(after_eof, "still talking after your end") << r.what;
    }
}

// Sends `bytes` from `from` and returns everything the mixed port answered before it closed.
std::string exchange_from(const std::string& from, std::string_view bytes) {
    Socket s = connect_to_mixed_port(from);
    if (!s.valid()) return "<no connection>";
    s.send_all(bytes);  // may fail: a shut-out peer is closed at once
    return s.receive_all();
}

// The 21st unclassifiable connection from one /24 shuts that /24 out with one warning; valid SOCKS5
// clients from it are then closed unread, while loopback and other /24s are served.
TEST_F(MixedPort, TwentyFirstBadConnectionFromASlash24ShutsItOut) {
    for (const char* ip : {"192.0.2.10", "192.0.2.11", "192.0.2.12", "198.51.100.10"})
        add_loopback_address(ip);
    const std::string bad = "\x16\x03\x01";                                    // not 0x05, not A-Z
    const std::string bind_request = {5, 1, 0, 5, 2, 0, 1, 0, 0, 0, 0, 0, 0};  // greeting, then BIND
    const std::string served = {5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0};           // method chosen, BIND refused
    const std::string warning =
        "warn: per-/24 mixed-inbound backoff engaged for 192.0.2.0/24 (20 classifying "
        "errors in 60 s window)";

    // Loopback peers are never counted, from anywhere in 127/8.
    for (int i = 0; i < 25; ++i) exchange_from("127.1.2.3", bad);
    EXPECT_EQ(exchange_from("127.1.2.3", bind_request), served);

    // Each bad connection is counted before it is closed, so waiting for the close orders them.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(exchange_from("192.0.2.10", bad), "");
    EXPECT_EQ(exchange_from("192.0.2.11", bind_request), served) << "the 20th must not engage it";
    EXPECT_EQ(exchange_from("192.0.2.10", bad), "");
    ASSERT_TRUE(client->wait_for_line(warning, 10s)) << testing::PrintToString(client->lines());

    EXPECT_EQ(exchange_from("192.0.2.12", bind_request), "") << "a valid client from the /24";
    EXPECT_EQ(exchange_from("192.0.2.10", bad), "");  // shut out before it is looked at: not counted
    EXPECT_EQ(exchange_from("198.51.100.10", bind_request), served) << "another /24";
    EXPECT_EQ(exchange_from("127.0.0.1", bind_request), served) << "loopback";

    // A handler error that is always printed marks the end of what the client wrote so far.
    const std::string invalid = {5, 1, 0, 5, 1, 1, 1};
    exchange_from("127.0.0.1", invalid);
    ASSERT_TRUE(client->wait_for_line("client conn ended: invalid SOCKS5 request", 10s));
    EXPECT_EQ(std::count(client->lines().begin(), client->lines().end(), warning), 1)
        << testing::PrintToString(client->lines());
}

}  // namespace
}  // namespace zelp::e2e
