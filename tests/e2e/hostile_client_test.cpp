// The mixed port against what any local process, or a web page through a browser, can send it: targets
// that lead back into the client, other spellings of blocked hosts, control characters in names, a
// second HTTP request on a kept-alive connection, a flood of failing clients, another user on the UDP
// association's relay port, and more connections than the client has descriptors. After each the client
// must still serve, and nothing may reach a host the rules keep it from.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <thread>

#include "e2e/harness.hpp"

namespace zelp::e2e {
namespace {

const std::string kUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

std::size_t open_files(pid_t pid) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++n;
    return n;
}

// A blocking TCP connection to 127.0.0.1:port with 5 s deadlines; -1 when refused.
int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `request` and reads until the client closes, at most `limit` bytes or 5 s.
std::string exchange(std::uint16_t port, const std::string& request, std::size_t limit = 1 << 16) {
    int fd = connect_loopback(port);
    if (fd < 0) return "<refused>";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    for (ssize_t n; out.size() < limit && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

std::string port_bytes(std::uint16_t port) {
    return {static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
}

// A SOCKS5 CONNECT with a domain-type address (the name exactly as given) or an IPv4 address.
std::string socks5_domain(const std::string& name, std::uint16_t port) {
    return std::string("\x05\x01\x00", 3) + std::string("\x05\x01\x00\x03", 4) +
           static_cast<char>(name.size()) + name + port_bytes(port);
}
std::string socks5_ipv4(const std::string& ip, std::uint16_t port) {
    in_addr a{};
    ::inet_pton(AF_INET, ip.c_str(), &a);
    return std::string("\x05\x01\x00", 3) + std::string("\x05\x01\x00\x01", 4) +
           std::string(reinterpret_cast<const char*>(&a), 4) + port_bytes(port);
}
// The REP byte of the reply, or -1 when none came.
int socks5_reply(const std::string& request) {
    std::string got = exchange(1080, request, 12);
    return got.size() >= 4 ? static_cast<unsigned char>(got[3]) : -1;
}

std::string http_status(const std::string& request) {
    std::string got = exchange(1080, request, 12);
    return got.size() >= 12 ? got.substr(9, 3) : "<none:" + got + ">";
}

// An HTTP/1.1 origin that keeps connections alive and answers every request with its own name, the
// path and the Host it was sent.
std::unique_ptr<ChildProcess> keep_alive_origin(const std::string& name, const std::string& ip,
                                                std::uint16_t port) {
    SpawnOptions o;
    o.argv = {
        "/usr/bin/python3", "-c",
        "import http.server,sys\n"
        "class H(http.server.BaseHTTPRequestHandler):\n"
        " protocol_version='HTTP/1.1'\n"
        " def do_GET(self):\n"
        "  b=('" +
            name +
            ":%s:%s'%(self.path,self.headers.get('Host'))).encode()\n"
            "  self.send_response(200);self.send_header('Content-Length',str(len(b)));self.end_headers()\n"
            "  self.wfile.write(b)\n"
            " def log_message(self,*a): pass\n"
            "s=http.server.HTTPServer(('" +
            ip + "'," + std::to_string(port) +
            "),H)\n"
            "sys.stderr.write('ready\\n');sys.stderr.flush();s.serve_forever()\n"};
    auto p = std::make_unique<ChildProcess>(std::move(o));
    if (!p->wait_for_line("ready", 10s)) ADD_FAILURE() << "origin " << name << " did not start";
    return p;
}

// A UDP socket bound on loopback that nobody reads.
struct SilentUdp {
    explicit SilentUdp(std::uint16_t port) : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind " << port;
    }
    ~SilentUdp() { ::close(fd); }
    int fd;
};

class HostileClient : public testing::Test {
  protected:
    void SetUp() override {
        dns_port = free_loopback_port();
        resolver_port = free_loopback_port();
        origin_port = free_loopback_port();
        if (silent_resolver) {
            // Bound and never read: every question to it waits out its deadline.
            silent = std::make_unique<SilentUdp>(resolver_port);
        } else {
            dnsmasq =
                std::make_unique<Dnsmasq>(resolver_port, "127.0.0.1 origin.test\n127.0.0.3 sneaky.test\n");
            ASSERT_TRUE(dnsmasq->ready());
        }
        origin = keep_alive_origin("A", "127.0.0.1", origin_port);
        dir.write(
            "c.toml",
            "default_upstream = \"a\"\n[[upstreams]]\nid = \"a\"\nserver = \"127.0.0.1:" +
                std::to_string(peer.port()) + "\"\nsni = \"localhost\"\nuuid = \"" + kUuid + "\"\n" +
                "[dns]\nlisten = \"127.0.0.1:" + std::to_string(dns_port) +
                "\"\nupstream_direct = \"127.0.0.1:" + std::to_string(resolver_port) + "\"\n" +
                "[routing]\ndefault_action = { kind = \"direct\" }\n"
                "[[routing.rules]]\nmatch_cidr = [\"127.0.0.3/32\"]\naction = { kind = \"block\" }\n"
                "[[routing.rules]]\nmatch_domain_exact = [\"evil.test\"]\naction = { kind = \"block\" }\n" +
                extra_config);
        client = start_client({"--config", "c.toml"}, dir.path());
        ASSERT_TRUE(
            client->wait_for_line([](std::string_view l) { return l.starts_with(kServingLinePrefix); }, 20s))
            << testing::PrintToString(client->lines());
    }

    // The client answers a good request after whatever the test did.
    void expect_still_serving() {
        EXPECT_EQ(socks5_reply(socks5_ipv4("127.0.0.1", origin_port)), 0x00);
        EXPECT_FALSE(client->wait_exit(0ms)) << testing::PrintToString(client->lines());
    }

    bool silent_resolver = false;
    std::string extra_config;
    ZelpPeer peer{{"--uuid", kUuid}};
    TempDir dir;
    std::uint16_t dns_port = 0, resolver_port = 0, origin_port = 0;
    std::unique_ptr<Dnsmasq> dnsmasq;
    std::unique_ptr<SilentUdp> silent;
    std::unique_ptr<ChildProcess> origin;
    std::unique_ptr<ChildProcess> client;
};

// Targets that lead back into the client itself, or to a blocked host by another spelling, are
// refused before any connection is made; names with control characters reach nothing.
TEST_F(HostileClient, Socks5TargetsAreRefused) {
    const std::size_t files_before = open_files(client->pid());
    struct Case {
        std::string what;
        std::string request;
        int reply;
    };
    const Case cases[] = {
        {"the mixed port", socks5_ipv4("127.0.0.1", 1080), 0x02},
        {"the mixed port by name", socks5_domain("origin.test", 1080), 0x02},
        {"the mixed port as a numeric name", socks5_domain("127.0.0.1", 1080), 0x02},
        {"the mixed port through 0.0.0.0", socks5_ipv4("0.0.0.0", 1080), 0x02},
        {"the split-DNS TCP port", socks5_ipv4("127.0.0.1", dns_port), 0x02},
        {"a blocked address as a decimal name", socks5_domain("2130706435", origin_port), 0x02},
        {"... as a hexadecimal name", socks5_domain("0x7f000003", origin_port), 0x02},
        {"... as a dotted name", socks5_domain("127.0.0.3", origin_port), 0x02},
        {"... with a trailing dot", socks5_domain("127.0.0.3.", origin_port), 0x02},
        {"a blocked name with a trailing dot", socks5_domain("evil.test.", origin_port), 0x02},
        {"a name that resolves to a blocked address", socks5_domain("sneaky.test", origin_port), 0x02},
        {"a name with a line feed", socks5_domain("x\nzelp-client forged line", origin_port), 0x04},
        {"a name with a NUL", socks5_domain(std::string("origin.test\0.evil", 17), origin_port), 0x04},
        {"an allowed name", socks5_domain("origin.test", origin_port), 0x00},
    };
    for (const Case& c : cases) EXPECT_EQ(socks5_reply(c.request), c.reply) << c.what;
    expect_still_serving();
    for (const std::string& l : client->lines()) EXPECT_FALSE(l.starts_with("zelp-client forged")) << l;
    std::size_t files = open_files(client->pid());
    for (auto until = Clock::now() + 10s; files > files_before && Clock::now() < until;
         files = open_files(client->pid())) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(files, files_before);  // nothing was connected back into the client
}

TEST_F(HostileClient, HttpTargetsAndHeadsAreRefused) {
    const std::string origin_at = "127.0.0.1:" + std::to_string(origin_port);
    struct Case {
        std::string what;
        std::string request;
        std::string status;
    };
    const Case cases[] = {
        // A browser's fetch of http://127.0.0.1:1080/ sends exactly this.
        {"origin form to the mixed port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:1080\r\n\r\n", "403"},
        {"absolute form to the mixed port by name", "GET http://origin.test.:1080/ HTTP/1.1\r\n\r\n", "403"},
        {"CONNECT to the mixed port", "CONNECT 127.0.0.1:1080 HTTP/1.1\r\n\r\n", "403"},
        {"a blocked address as a decimal name",
         "GET http://2130706435:" + std::to_string(origin_port) + "/ HTTP/1.1\r\n\r\n", "403"},
        {"a name that resolves to a blocked address", "GET http://sneaky.test/ HTTP/1.1\r\n\r\n", "403"},
        {"a bare LF", "GET / HTTP/1.1\nHost: " + origin_at + "\r\n\r\n", "400"},
        {"a Host with a bare LF", "GET / HTTP/1.1\r\nHost: x\nzelp-client forged\r\n\r\n", "400"},
        {"two Host headers", "GET / HTTP/1.1\r\nHost: " + origin_at + "\r\nHost: evil.test\r\n\r\n", "400"},
        {"an allowed request", "GET /ok HTTP/1.1\r\nHost: " + origin_at + "\r\n\r\n", "200"},
    };
    for (const Case& c : cases) EXPECT_EQ(http_status(c.request), c.status) << c.what;
    expect_still_serving();
    for (const std::string& l : client->lines()) EXPECT_FALSE(l.starts_with("zelp-client forged")) << l;
}

// curl --next reuses the proxy connection for a second host: that request (with the second host's
// cookies) must reach the second host, and a blocked second host must be refused, never answered by
// the first origin.
TEST_F(HostileClient, EveryHttpRequestGoesToItsOwnHost) {
    const std::uint16_t second_port = free_loopback_port();
    auto second = keep_alive_origin("B", "127.0.0.2", second_port);
    const std::string a = "http://127.0.0.1:" + std::to_string(origin_port);
    const std::string b = "http://127.0.0.2:" + std::to_string(second_port);
    const std::string blocked = "http://127.0.0.3:" + std::to_string(second_port);
    const std::string proxy = " -x http://127.0.0.1:1080 ";
    ShellResult r = run_shell("curl -s --max-time 10" + proxy + a + "/one --next" + proxy + b +
                              "/two --next -w '%{http_code}'" + proxy + blocked + "/three");
    EXPECT_EQ(r.out, "A:/one:127.0.0.1:" + std::to_string(origin_port) +
                         "B:/two:127.0.0.2:" + std::to_string(second_port) + "403");
    // The origin is told the host of the URI, whatever Host the client added.
    r = run_shell("curl -s --max-time 10" + proxy + "-H 'Host: evil.test' " + a + "/four");
    EXPECT_EQ(r.out, "A:/four:127.0.0.1:" + std::to_string(origin_port));
}

// One client producing failures as fast as it can gets a budget of lines, not one line per failure.
TEST_F(HostileClient, FailureLinesHaveABudget) {
    const std::string bad_request =
        std::string("\x05\x01\x00", 3) + std::string("\x05\x01\x01\x01", 4) + "abcdef";
    for (int i = 0; i < 300; ++i) (void)exchange(1080, bad_request, 10);
    expect_still_serving();
    // Lines come out as they happen; give the last ones a moment to arrive.
    client->wait_for_line("never printed", 300ms);
    auto failures = std::count_if(client->lines().begin(), client->lines().end(), [](const std::string& l) {
        return l == "client conn ended: invalid SOCKS5 request";
    });
    EXPECT_GE(failures, 1);
    EXPECT_LE(failures, 20);
}

// The association's relay port can be read by every local user from /proc/net/udp. Another user (uid
// 65534, from 127.0.0.1 as well) neither receives the client's replies nor gets its datagrams sent,
// whether it comes before the client's first datagram or after.
TEST_F(HostileClient, AnotherUserCannotUseTheUdpAssociation) {
    const std::uint16_t echo_port = free_loopback_port();
    SpawnOptions echo_opts;
    echo_opts.argv = {
        "/usr/bin/python3", "-c",
        "import socket,sys\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
        "s.bind(('127.0.0.1'," +
            std::to_string(echo_port) +
            "))\nsys.stderr.write('ready\\n');sys.stderr.flush()\n"
            "while True:\n d,a=s.recvfrom(65535)\n sys.stderr.write('got %r\\n'%d);sys.stderr.flush()\n"
            " s.sendto(b'echo:'+d,a)\n"};
    ChildProcess echo(std::move(echo_opts));
    ASSERT_TRUE(echo.wait_for_line("ready", 10s));
    // The other user: sends a datagram for the echo through the relay, then waits for anything. Its
    // code goes on the command line: the test's directory is not readable by that user.
    const std::string intruder =
        "import socket,struct,sys\nport=int(sys.argv[1]);payload=sys.argv[2].encode()\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.settimeout(1)\n"
        "s.sendto(b'\\0\\0\\0\\1'+socket.inet_aton('127.0.0.1')+struct.pack('>H'," +
        std::to_string(echo_port) +
        ")+payload,('127.0.0.1',port))\n"
        "try:\n d=s.recv(65535);print('received',d)\nexcept socket.timeout:\n print('nothing')\n";
    dir.write("intruder.py", intruder);
    // The client: associates, lets the intruder go first, talks, lets it go again, talks again.
    dir.write(
        "victim.py",
        "import socket,struct,subprocess,sys\n"
        "code=open(sys.argv[1]).read()\n"
        "t=socket.create_connection(('127.0.0.1',1080));t.sendall(b'\\5\\1\\0');assert t.recv(2)==b'\\5\\0'\n"
        "t.sendall(b'\\5\\3\\0\\1\\0\\0\\0\\0\\0\\0');r=t.recv(10);assert r[1]==0,r\n"
        "relay=struct.unpack('>H',r[8:10])[0]\n"
        "def intruder(p):\n"
        " return "
        "subprocess.run(['setpriv','--reuid=65534','--regid=65534','--clear-groups','/usr/bin/python3',"
        "'-c',code,str(relay),p],capture_output=True,text=True).stdout.strip()\n"
        "u=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);u.settimeout(5)\n"
        "hdr=b'\\0\\0\\0\\1'+socket.inet_aton('127.0.0.1')+struct.pack('>H'," +
            std::to_string(echo_port) +
            ")\n"
            "print('before:',intruder('first'))\n"
            "u.sendto(hdr+b'v1',('127.0.0.1',relay));print(u.recv(65535)[10:].decode())\n"
            "print('after:',intruder('second'))\n"
            "u.sendto(hdr+b'v2',('127.0.0.1',relay));print(u.recv(65535)[10:].decode())\n"
            "u.settimeout(0.5)\n"
            "try:\n print('extra',u.recv(65535))\nexcept socket.timeout:\n print('done')\n");
    ShellResult r = run_shell("/usr/bin/python3 " + (dir.path() / "victim.py").string() + " " +
                              (dir.path() / "intruder.py").string());
    EXPECT_EQ(r.out, "before: nothing\necho:v1\nafter: nothing\necho:v2\ndone\n");
    echo.wait_for_line("never printed", 200ms);
    for (const std::string& l : echo.lines()) {
        EXPECT_EQ(l.find("first"), std::string::npos) << l;
        EXPECT_EQ(l.find("second"), std::string::npos) << l;
    }
}

// A flood of questions for direct names held a socket and a task each while the resolver waited: a
// silent resolver and a few thousand questions took every descriptor. Now the lookups in flight are
// bounded and share their sockets; beyond the bound the question gets SERVFAIL at once.
class DnsFlood : public HostileClient {
  protected:
    void SetUp() override {
        silent_resolver = true;
        HostileClient::SetUp();
    }
};

TEST_F(DnsFlood, QuestionsForDirectNamesAreBounded) {
    const std::size_t files_before = open_files(client->pid());
    dir.write(
        "flood.py",
        "import socket,struct,sys\nport=int(sys.argv[1])\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.setsockopt(socket.SOL_SOCKET,socket.SO_RCVBUF,1<"
        "<22)\n"
        "for i in range(3000):\n"
        " name=b''.join(bytes([len(p)])+p for p in [b'n%d'%i,b'flood',b'test'])+b'\\0'\n"
        " s.sendto(struct.pack('>HHHHHH',i,0x100,1,0,0,0)+name+struct.pack('>HH',1,1),('127.0.0.1',port))\n");
    ShellResult r =
        run_shell("/usr/bin/python3 " + (dir.path() / "flood.py").string() + " " + std::to_string(dns_port));
    EXPECT_EQ(r.status, 0);
    std::size_t most = 0;
    for (auto until = Clock::now() + 1s; Clock::now() < until;) {
        most = std::max(most, open_files(client->pid()));
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LT(most, files_before + 64) << "descriptors during the flood";
    expect_still_serving();

    // One name asked over and over: the questions waiting for its lookup are bounded too; beyond the
    // bound they are answered SERVFAIL at once, long before the silent resolver's first deadline.
    dir.write(
        "same.py",
        "import socket,struct,sys,time\nport=int(sys.argv[1])\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.setsockopt(socket.SOL_SOCKET,socket.SO_RCVBUF,1<"
        "<22)\n"
        "name=b''.join(bytes([len(p)])+p for p in [b'one',b'flood',b'test'])+b'\\0'\n"
        "for i in range(1200):\n"
        " s.sendto(struct.pack('>HHHHHH',i,0x100,1,0,0,0)+name+struct.pack('>HH',1,1),('127.0.0.1',port))\n"
        "s.settimeout(0.2);n=0;end=time.time()+1\n"
        "while time.time()<end:\n"
        " try:\n  d=s.recv(2048)\n  n+=(d[3]&15)==2\n except socket.timeout:\n  pass\n"
        "print(n)\n");
    ShellResult same =
        run_shell("/usr/bin/python3 " + (dir.path() / "same.py").string() + " " + std::to_string(dns_port));
    EXPECT_GE(std::atoi(same.out.c_str()), 100) << "SERVFAIL answers within a second";
    expect_still_serving();
}

// With 256 descriptors, 400 idle connections used to end the client ("Too many open files" from the
// accept loop). Now the connection limit follows the descriptor limit, a shortage only pauses
// accepting, and the client serves again once the connections are gone.
class DescriptorShortage : public HostileClient {
  protected:
    void SetUp() override {}
};

TEST_F(DescriptorShortage, IdleConnectionsDoNotEndTheClient) {
    // The same client, started under a low descriptor limit.
    dns_port = free_loopback_port();
    resolver_port = free_loopback_port();
    origin_port = free_loopback_port();
    origin = keep_alive_origin("A", "127.0.0.1", origin_port);
    dir.write("c.toml", "default_upstream = \"a\"\n[[upstreams]]\nid = \"a\"\nserver = \"127.0.0.1:" +
                            std::to_string(peer.port()) + "\"\nsni = \"localhost\"\nuuid = \"" + kUuid +
                            "\"\n[routing]\ndefault_action = { kind = \"direct\" }\n");
    SpawnOptions o;
    o.argv = {"/usr/bin/prlimit", "--nofile=320:320", "--", client_binary().string(), "--config", "c.toml"};
    o.cwd = dir.path();
    client = std::make_unique<ChildProcess>(std::move(o));
    ASSERT_TRUE(
        client->wait_for_line([](std::string_view l) { return l.starts_with(kServingLinePrefix); }, 20s))
        << testing::PrintToString(client->lines());

    std::vector<int> idle;
    for (int i = 0; i < 400; ++i) {
        int fd = connect_loopback(1080);
        if (fd >= 0) idle.push_back(fd);
    }
    auto warned = client->wait_for_line(
        [](std::string_view l) {
            return l.starts_with("warn: mixed inbound: ") && l.ends_with("closing new ones");
        },
        5s);
    EXPECT_TRUE(warned) << testing::PrintToString(client->lines());
    EXPECT_FALSE(client->wait_exit(0ms));
    for (int fd : idle) ::close(fd);
    // The idle ones are closed by the classification deadline or by their end; then it serves again.
    int reply = -1;
    for (auto until = Clock::now() + 10s; reply != 0 && Clock::now() < until;) {
        reply = socks5_reply(socks5_domain("localhost", origin_port));
        if (reply != 0) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(reply, 0);
    EXPECT_FALSE(client->wait_exit(0ms));
}

}  // namespace
}  // namespace zelp::e2e
