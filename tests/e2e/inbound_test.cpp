// The mixed port of the real client, judged by curl and PySocks: SOCKS5 and HTTP clients reach a
// loopback origin through the reference server, directly, or not at all, and UDP goes through the
// association of the default upstream.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/harness.hpp"

namespace zelp::e2e {
namespace {

const std::string kUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// Output of a shell command and its status.
struct Shell {
    std::string out;
    int status = -1;
};
Shell shell(const std::string& command) {
    Shell r;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return r;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    r.status = ::pclose(p);
    return r;
}

std::uint16_t free_port() {
    std::uint16_t port = 0;
    int fd = listen_on_loopback(port);
    ::close(fd);
    return port;
}

class MixedInbound : public testing::Test {
protected:
    void SetUp() override {
        // The origin: a static file server on loopback.
        blob.resize(1 << 20);
        for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 2654435761u) >> 24);
        site.write("blob", blob);
        origin_port = free_port();
        SpawnOptions http;
        http.argv = {"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(origin_port),
                     "--directory", site.path().string()};
        origin = std::make_unique<ChildProcess>(std::move(http));
        for (auto until = Clock::now() + 10s; Clock::now() < until && !connect_to_loopback(origin_port);) {
            std::this_thread::sleep_for(20ms);
        }
        // A UDP echo on loopback for the association.
        echo_port = free_port();
        SpawnOptions udp;
        udp.argv = {"/usr/bin/python3", "-c",
                    "import socket,sys\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\ns.bind(('127.0.0.1'," +
                        std::to_string(echo_port) + "))\nsys.stderr.write('ready\\n');sys.stderr.flush()\nwhile True:\n"
                        " d,a=s.recvfrom(65535)\n s.sendto(b'echo:'+d,a)\n"};
        echo = std::make_unique<ChildProcess>(std::move(udp));
        ASSERT_TRUE(echo->wait_for_line("ready", 10s));

        dir.write("c.toml", "default_upstream = \"a\"\n[[upstreams]]\nid = \"a\"\nserver = \"127.0.0.1:" +
                                std::to_string(peer.port()) + "\"\nsni = \"localhost\"\nuuid = \"" + kUuid +
                                "\"\n[routing]\ndefault_action = { kind = \"proxy\", upstream = \"a\" }\n"
                                "[[routing.rules]]\nmatch_cidr = [\"127.0.0.3/32\"]\naction = { kind = \"block\" }\n"
                                "[[routing.rules]]\nmatch_domain_exact = [\"localhost\"]\naction = { kind = \"direct\" }\n");
        client = start_client({"--config", "c.toml"}, dir.path());
        ASSERT_TRUE(client->wait_for_line([](std::string_view l) { return l.starts_with(kServingLinePrefix); }, 20s))
            << testing::PrintToString(client->lines());
    }

    std::string url(const char* host) { return "http://" + std::string(host) + ":" + std::to_string(origin_port) + "/blob"; }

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
        Shell r = shell("curl -sS --max-time 20 " + c.proxy_args + " " + url(c.host.c_str()));
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_TRUE(r.out == blob) << c.what << ": " << r.out.size() << " bytes";
    }
    // A blocked address: SOCKS5 refuses, the HTTP proxy answers 403.
    Shell socks = shell("curl -sS --max-time 20 --socks5 127.0.0.1:1080 " + url("127.0.0.3") + " 2>&1");
    EXPECT_NE(socks.status, 0);
    Shell http = shell("curl -s --max-time 20 -o /dev/null -w '%{http_code}' -x http://127.0.0.1:1080 " + url("127.0.0.3"));
    EXPECT_EQ(http.out, "403");
}

TEST_F(MixedInbound, PySocksUdpThroughTheAssociation) {
    std::string script =
        "import socket,socks\n"
        "s=socks.socksocket(socket.AF_INET,socket.SOCK_DGRAM)\n"
        "s.set_proxy(socks.SOCKS5,'127.0.0.1',1080)\n"
        "s.settimeout(10)\n"
        "for i in range(3):\n"
        " s.sendto(b'ping%d'%i,('127.0.0.1'," + std::to_string(echo_port) + "))\n"
        " d,a=s.recvfrom(65535)\n"
        " print(d.decode(),a[0],a[1])\n";
    dir.write("udp.py", script);
    Shell r = shell("/usr/bin/python3 " + (dir.path() / "udp.py").string());
    EXPECT_EQ(r.status, 0) << r.out;
    std::string port = std::to_string(echo_port);
    EXPECT_EQ(r.out, "echo:ping0 127.0.0.1 " + port + "\necho:ping1 127.0.0.1 " + port + "\necho:ping2 127.0.0.1 " +
                         port + "\n");
}

std::size_t open_files(pid_t pid) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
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
    for (auto until = Clock::now() + 20s; after > before && Clock::now() < until; after = open_files(client->pid())) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace zelp::e2e
