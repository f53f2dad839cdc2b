// Direct egress for real, in namespaces the test makes (support/netns_lab.hpp) with TUN mode's
// half-default routes on a TUN device: direct sockets reach a server behind the gateway over the veth,
// TCP bound to the veth with no host route, UDP with the target's /32 through the gateway in the
// routing table exactly while it is needed.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <thread>

#include "support/netns_lab.hpp"
#include "support/run_coroutine.hpp"
#include "tun/egress/direct_egress.hpp"
#include "tun/egress/direct_udp.hpp"

namespace zelp::tun {
namespace {

using namespace std::chrono_literals;
using testing_support::NetnsLab;
using testing_support::require;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

base::IpAddr ip(const char* text) {
    return *base::parse_ip(text);
}

// The /32 routes in the host's table, as "<dst> via <gateway> dev <dev>".
std::vector<std::string> host_routes() {
    std::vector<std::string> out;
    for (const auto& r : NetnsLab::routes("-4")) {
        std::string dst = r.value("dst", "");
        if (dst.find('/') != std::string::npos || dst == "default") continue;
        out.push_back(fmt::format("{} via {} dev {}", dst, r.value("gateway", ""), r.value("dev", "")));
    }
    return out;
}

bool wait_for_no_host_routes() {
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < deadline;) {
        if (host_routes().empty()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

sockaddr_in socket_address(const char* address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

std::string peer_text(const sockaddr_in& a) {
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a.sin_port));
}

// The server behind the gateway: a socket made inside the gateway namespace, used from here.
class GatewayServer {
  public:
    GatewayServer(const NetnsLab& lab, int type, std::uint16_t port,
                  const char* address = NetnsLab::kServerAddress) {
        int own = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int theirs = ::open(lab.gateway_netns().c_str(), O_RDONLY | O_CLOEXEC);
        if (own < 0 || theirs < 0 || ::setns(theirs, CLONE_NEWNET) != 0) throw std::runtime_error("setns");
        fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a = socket_address(address, port);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        bool ok = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  (type != SOCK_STREAM || ::listen(fd_, 4) == 0);
        if (::setns(own, CLONE_NEWNET) != 0) std::abort();  // never go on in the wrong namespace
        ::close(own);
        ::close(theirs);
        if (!ok) throw std::runtime_error("gateway server socket");
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~GatewayServer() { ::close(fd_); }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

class DirectEgressNetns : public testing::Test {
  protected:
    DirectEgressNetns() {
        // TUN mode's routes: everything but the veth's own subnet leads into a device nobody reads.
        NetnsLab::add_tun("zt0", "198.51.100.2/28");
        NetnsLab::host({"ip", "route", "add", "0.0.0.0/1", "dev", "zt0"});
        NetnsLab::host({"ip", "route", "add", "128.0.0.0/1", "dev", "zt0"});
        egress.physical_gateway = ip(NetnsLab::kGatewayAddress);
        egress.physical_link = link_towards(*egress.physical_gateway);
        egress.device = "zt0";
    }

    NetnsLab lab;
    DirectEgress egress{
        platform::RouteTools(platform::run_command, platform::RouteTools::AdapterDns::Unmanaged),
        std::nullopt};
};

// Bound to the veth from the start; or, with the link unknown or not bindable, through a /32 for the
// connect only, then bound to the link it left by. Either way the connection leaves no route behind
// (a lasting one would also catch the applications' own traffic to the address, which runs through
// the device) and stays on the veth.
TEST_F(DirectEgressNetns, TcpConnectsOverTheVethAndLeavesNoHostRoute) {
    ASSERT_EQ(NetnsLab::route_dev(NetnsLab::kServerAddress), "zt0");
    GatewayServer server(lab, SOCK_STREAM, 8443);
    struct Case {
        const char* what;
        std::optional<std::string> link;
    };
    const Case cases[] = {
        {"bound to the physical link", egress.physical_link},
        {"link unknown: pinned route", std::nullopt},
        {"link not bindable: pinned route", std::string("nosuchlink0")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        egress.physical_link = c.link;
        testing_support::run([&]() -> asio::awaitable<void> {
            auto connected =
                co_await connect_direct_tcp(egress, base::SocketAddr(ip(NetnsLab::kServerAddress), 8443));
            require(connected.has_value(), connected.has_value() ? "" : connected.error().display().c_str());
            // It came from the veth's address, so it left through the gateway.
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            int accepted = ::accept(server.fd(), reinterpret_cast<sockaddr*>(&peer), &len);
            require(accepted >= 0, "accepted");
            EXPECT_EQ(peer_text(peer),
                      fmt::format("{}:{}", NetnsLab::kHostAddress, connected->local_endpoint().port()));
            char dev[IFNAMSIZ] = {};
            socklen_t dev_len = sizeof dev;
            EXPECT_EQ(::getsockopt(connected->native_handle(), SOL_SOCKET, SO_BINDTODEVICE, dev, &dev_len),
                      0);
            EXPECT_STREQ(dev, "zh0");
            EXPECT_EQ(host_routes(), std::vector<std::string>{});
            EXPECT_EQ(NetnsLab::route_dev(NetnsLab::kServerAddress), "zt0");

            // The connection still carries data both ways.
            std::string hello = "hello";
            auto [wec, written] = co_await asio::async_write(*connected, asio::buffer(hello), kTuple);
            require(!wec, "written");
            char buf[16];
            ssize_t n = ::recv(accepted, buf, sizeof buf, 0);
            EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "hello");
            (void)!::send(accepted, "back", 4, 0);
            std::array<char, 4> reply{};
            auto [rec, got] = co_await asio::async_read(*connected, asio::buffer(reply), kTuple);
            EXPECT_FALSE(rec) << rec.message();
            EXPECT_EQ(std::string(reply.data(), got), "back");
            ::close(accepted);

            // A refused connect leaves no route either.
            auto refused =
                co_await connect_direct_tcp(egress, base::SocketAddr(ip(NetnsLab::kServerAddress), 8444));
            EXPECT_EQ(refused.has_value() ? "connected" : refused.error().display(),
                      "Connection refused (os error 111)");
            EXPECT_EQ(host_routes(), std::vector<std::string>{});
        });
    }
}

// The bound device of a socket, "" when it has none.
std::string bound_device(int fd) {
    char dev[IFNAMSIZ] = {};
    socklen_t dev_len = sizeof dev;
    ::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, &dev_len);
    return dev;
}

// The kernel's route decides, not the address class: a private address with no route of its own goes
// into the device like any other (and used to loop back into the client), so it is bound to the
// physical link; one on a network the machine is attached to keeps its own route, unbound.
TEST_F(DirectEgressNetns, PrivateTargetsAreDecidedByTheirRoute) {
    lab.gateway({"ip", "addr", "add", "10.9.9.9/32", "dev", "lo"});
    ASSERT_EQ(NetnsLab::route_dev("10.9.9.9"), "zt0");
    struct Case {
        const char* what;
        const char* address;
        const char* bound;  // the socket's bound device
    };
    const Case cases[] = {
        {"private address routed into the device", "10.9.9.9", "zh0"},
        {"the gateway on the attached network", NetnsLab::kGatewayAddress, ""},
    };
    GatewayServer server(lab, SOCK_STREAM, 8447, "0.0.0.0");  // every address of the gateway
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::run([&]() -> asio::awaitable<void> {
            auto connected = co_await connect_direct_tcp(egress, base::SocketAddr(ip(c.address), 8447), 2s);
            require(connected.has_value(), connected.has_value() ? "" : connected.error().display().c_str());
            EXPECT_EQ(bound_device(connected->native_handle()), c.bound);
            EXPECT_EQ(host_routes(), std::vector<std::string>{});
        });
    }
    // With no physical link and no gateway there is no way around the device: a clear error, no loop.
    egress.physical_link.reset();
    egress.physical_gateway.reset();
    testing_support::run([&]() -> asio::awaitable<void> {
        auto refused = co_await connect_direct_tcp(egress, base::SocketAddr(ip("10.9.9.9"), 8447), 2s);
        EXPECT_EQ(
            refused.has_value() ? "connected" : refused.error().display(),
            "direct egress: the route to 10.9.9.9 leads into the TUN device and no physical link is known");
    });
}

// Targets that never answer cost their own connections the deadline and nobody else anything: the
// connects run on the I/O threads, not on the small blocking pool, where eight silent ones used to
// hold every thread for the system's two-minute connect timeout.
TEST_F(DirectEgressNetns, SilentTargetsHoldUpNoOtherConnect) {
    lab.gateway({"nft", "add", "table", "inet", "silence"});
    lab.gateway({"nft", "add", "chain", "inet", "silence", "in", "{ type filter hook input priority 0; }"});
    lab.gateway({"nft", "add", "rule", "inet", "silence", "in", "tcp", "dport", "9", "drop"});
    GatewayServer server(lab, SOCK_STREAM, 8443);
    testing_support::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        std::vector<std::string> finished;  // in the order they ended
        int pending = 9;
        auto attempt = [&](std::uint16_t port, std::string name) -> asio::awaitable<void> {
            auto result = co_await connect_direct_tcp(
                egress, base::SocketAddr(ip(NetnsLab::kServerAddress), port), 1500ms);
            finished.push_back(name + ": " + (result ? std::string("connected") : result.error().display()));
            --pending;
        };
        for (int i = 0; i < 8; ++i) asio::co_spawn(ex, attempt(9, "silent"), asio::detached);
        asio::co_spawn(ex, attempt(8443, "answering"), asio::detached);
        asio::steady_timer pause(ex);
        for (int i = 0; i < 1000 && pending > 0; ++i) {
            pause.expires_after(10ms);
            co_await pause.async_wait(kTuple);
        }
        require(pending == 0, "every connect ended");
        require(finished.size() == 9u, "nine results");
        EXPECT_EQ(finished.front(), "answering: connected");
        for (std::size_t i = 1; i < finished.size(); ++i) {
            EXPECT_EQ(finished[i], "silent: Connection timed out (os error 110)");
        }
    });
}

TEST_F(DirectEgressNetns, UdpSocketKeepsItsRouteUntilReleased) {
    GatewayServer server(lab, SOCK_DGRAM, 3478);
    testing_support::run([&]() -> asio::awaitable<void> {
        auto direct = co_await open_direct_udp_socket(
            egress, base::SocketAddr(ip(NetnsLab::kServerAddress), 3478), 40000);
        require(direct.has_value(), direct.has_value() ? "" : direct.error().c_str());
        EXPECT_EQ(host_routes(), std::vector<std::string>{"198.51.100.53 via 192.0.2.1 dev zh0"});

        // The peer sees the veth's address and the application's own port, and can answer.
        asio::ip::udp::endpoint to(asio::ip::make_address(NetnsLab::kServerAddress), 3478);
        std::string ping = "ping";
        auto [sec, sent] = co_await direct->socket().async_send_to(asio::buffer(ping), to, kTuple);
        require(!sec, "sent");
        char buf[16];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(server.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        require(n == 4, "server received");
        EXPECT_EQ(peer_text(from), "192.0.2.2:40000");
        (void)!::sendto(server.fd(), "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), len);
        std::array<char, 16> reply{};
        asio::ip::udp::endpoint reply_from;
        auto [rec, got] =
            co_await direct->socket().async_receive_from(asio::buffer(reply), reply_from, kTuple);
        EXPECT_EQ(std::string(reply.data(), rec ? 0 : got), "pong");

        co_await direct->release();
        EXPECT_EQ(host_routes(), std::vector<std::string>{});

        // Dropped without release: the route still goes, shortly after.
        {
            auto dropped = co_await open_direct_udp_socket(
                egress, base::SocketAddr(ip(NetnsLab::kServerAddress), 3478), 0);
            require(dropped.has_value(), "second socket");
            EXPECT_EQ(host_routes().size(), 1u);
        }
        EXPECT_TRUE(wait_for_no_host_routes()) << testing::PrintToString(host_routes());

        // A private target: no route at all.
        auto local = co_await open_direct_udp_socket(egress, base::SocketAddr(ip("127.0.0.1"), 3478), 0);
        require(local.has_value(), "private socket");
        EXPECT_TRUE(local->pinned_routes().empty());
        EXPECT_EQ(host_routes(), std::vector<std::string>{});
    });
}

}  // namespace
}  // namespace zelp::tun
