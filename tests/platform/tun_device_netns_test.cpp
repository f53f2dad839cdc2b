// The TUN device for real, in network namespaces the test makes (support/netns_lab.hpp): what the
// kernel shows of the device, reuse of an existing one, the open failures with their texts, and packets
// both ways between an application's socket and the two queues, TCP runs of segments included.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/tun_device.hpp"
#include "support/netns_lab.hpp"
#include "support/run_coroutine.hpp"

namespace zelp::platform {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing_support::NetnsLab;
using testing_support::require;
using Json = nlohmann::json;

Json link_details(const std::string& name) {
    return Json::parse(NetnsLab::host({"ip", "-j", "-d", "link", "show", name})).at(0);
}

bool has_flag(const Json& link, const char* flag) {
    for (const auto& f : link.at("flags")) {
        if (f == flag) return true;
    }
    return false;
}

std::uint32_t v4(const char* text) {
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

void put16(std::vector<std::uint8_t>& p, std::size_t at, std::uint32_t v) {
    p[at] = static_cast<std::uint8_t>(v >> 8);
    p[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(std::vector<std::uint8_t>& p, std::size_t at, std::uint32_t v) {
    put16(p, at, v >> 16);
    put16(p, at + 2, v & 0xFFFF);
}
std::uint32_t get16(base::ByteView p, std::size_t at) {
    return (std::uint32_t(p[at]) << 8) | p[at + 1];
}
std::uint32_t get32(base::ByteView p, std::size_t at) {
    return (get16(p, at) << 16) | get16(p, at + 2);
}

// An IPv4/UDP packet with a correct header checksum and no UDP checksum (which IPv4 allows).
TunPacket udp_packet(const char* src, std::uint16_t sport, const char* dst, std::uint16_t dport,
                     const std::string& payload) {
    std::vector<std::uint8_t> p(28 + payload.size(), 0);
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint32_t>(p.size()));
    p[8] = 64;
    p[9] = 17;
    put32(p, 12, v4(src));
    put32(p, 16, v4(dst));
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 20; i += 2) sum += get16(p, i);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    put16(p, 10, ~sum & 0xFFFF);
    put16(p, 20, sport);
    put16(p, 22, dport);
    put16(p, 24, static_cast<std::uint32_t>(8 + payload.size()));
    std::copy(payload.begin(), payload.end(), p.begin() + 28);
    return *TunPacket::copy_of(p);
}

// The payload of an IPv4/UDP packet to `dst`:`dport`, or nothing for any other packet.
std::optional<std::string> udp_payload_to(const TunPacket& packet, const char* dst, std::uint16_t dport) {
    base::ByteView p = packet.view();
    if (p.size() < 28 || p[0] != 0x45 || p[9] != 17 || get32(p, 16) != v4(dst) || get16(p, 22) != dport) {
        return std::nullopt;
    }
    return std::string(p.begin() + 28, p.end());
}

// A UDP socket of the test's application, bound to `address`:`port`, with a receive time-out.
int app_socket(const char* address, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(v4(address));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("app socket");
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

void send_to(int fd, const char* address, std::uint16_t port, const std::string& payload) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(v4(address));
    if (::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        throw std::runtime_error(std::string("sendto: ") + std::strerror(errno));
    }
}

// The next packet on the inbound queue, the queue's error text, or "timed out".
asio::awaitable<tl::expected<TunPacket, std::string>> next_packet(TunInbound inbound) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 5s);
    auto received = inbound.receive();
    auto expired = timer.async_wait(asio::use_awaitable);
    auto outcome = co_await (std::move(received) || std::move(expired));
    if (outcome.index() == 1) co_return tl::unexpected(std::string("timed out"));
    auto packet = std::get<0>(std::move(outcome));
    if (!packet) co_return tl::unexpected(packet.error().display());
    co_return std::move(*packet);
}

// The payload of the next UDP packet to `dst`:`dport`, skipping whatever else the system sends.
asio::awaitable<std::string> next_udp_payload(TunInbound inbound, const char* dst, std::uint16_t dport) {
    for (;;) {
        auto packet = co_await next_packet(inbound);
        if (!packet) co_return "<" + packet.error() + ">";
        if (auto payload = udp_payload_to(*packet, dst, dport)) co_return *payload;
    }
}

// The one's-complement sum of `bytes` as 16-bit words, folded (not complemented).
std::uint32_t fold_sum(std::uint32_t sum, base::ByteView bytes) {
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) sum += get16(bytes, i);
    if (bytes.size() % 2) sum += std::uint32_t(bytes.back()) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}

// An IPv4/TCP packet. With `run_of` set, the payload is a run of segments of that size for the kernel
// to cut: the TCP checksum then holds only the pseudo-header's sum, which the kernel completes.
TunPacket tcp_packet(const char* src, std::uint16_t sport, const char* dst, std::uint16_t dport,
                     std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, const std::string& payload,
                     std::uint16_t run_of = 0) {
    const bool syn = flags & 0x02;
    const std::size_t tcp_header = syn ? 24 : 20;  // a SYN carries an MSS option of 1000
    std::vector<std::uint8_t> p(20 + tcp_header + payload.size(), 0);
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint32_t>(p.size()));
    put16(p, 6, 0x4000);
    p[8] = 64;
    p[9] = 6;
    put32(p, 12, v4(src));
    put32(p, 16, v4(dst));
    put16(p, 10, ~fold_sum(0, base::ByteView(p.data(), 20)) & 0xFFFF);
    put16(p, 20, sport);
    put16(p, 22, dport);
    put32(p, 24, seq);
    put32(p, 28, ack);
    p[32] = static_cast<std::uint8_t>(tcp_header / 4 << 4);
    p[33] = flags;
    put16(p, 34, 0xFFFF);
    if (syn) {
        p[40] = 2;
        p[41] = 4;
        put16(p, 42, 1000);
    }
    std::copy(payload.begin(), payload.end(), p.begin() + 20 + static_cast<std::ptrdiff_t>(tcp_header));
    const std::uint32_t tcp_length = static_cast<std::uint32_t>(tcp_header + payload.size());
    const std::uint32_t pseudo = fold_sum(6 + tcp_length, base::ByteView(p.data() + 12, 8));
    if (run_of != 0) {
        put16(p, 36, pseudo);
    } else {
        put16(p, 36, ~fold_sum(pseudo, base::ByteView(p.data() + 20, tcp_length)) & 0xFFFF);
    }
    auto packet = *TunPacket::copy_of(p);
    packet.set_segment_size(run_of);
    return packet;
}

struct TcpSeen {
    std::uint32_t seq = 0, ack = 0;
    std::uint8_t flags = 0;
    std::string payload;
};

// The next TCP packet from `src`:`sport` on the inbound queue, skipping anything else.
asio::awaitable<tl::expected<TcpSeen, std::string>> next_tcp_from(TunInbound inbound, const char* src,
                                                                  std::uint16_t sport) {
    for (;;) {
        auto packet = co_await next_packet(inbound);
        if (!packet) co_return tl::unexpected(packet.error());
        base::ByteView p = packet->view();
        if (p.size() < 40 || p[0] != 0x45 || p[9] != 6 || get32(p, 12) != v4(src) || get16(p, 20) != sport)
            continue;
        const std::size_t header = 20 + std::size_t(p[32] >> 4) * 4;
        co_return TcpSeen{get32(p, 24), get32(p, 28), p[33],
                          std::string(p.begin() + static_cast<std::ptrdiff_t>(header), p.end())};
    }
}

// Runs TunDevice::open("zt0") in a child process after `prepare` changed what the child may do; the
// failure's text, "opened", or why the child could not be prepared.
std::string open_in_child(const std::function<std::string()>& prepare) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string text = prepare();
        if (text.empty()) {
            auto device = TunDevice::open("zt0", 1420);
            text = device ? "opened" : device.error().display();
        }
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

class TunDeviceNetns : public testing::Test {
  protected:
    NetnsLab lab;
};

TEST_F(TunDeviceNetns, CreatesTheNamedDeviceWithItsMtuAndUp) {
    auto device = TunDevice::open("zt0", 1380);
    ASSERT_TRUE(device) << device.error().display();
    Json link = link_details("zt0");
    EXPECT_EQ(link.value("ifindex", 0u), (*device)->index());
    EXPECT_EQ(link.value("mtu", 0), 1380);
    EXPECT_TRUE(has_flag(link, "UP")) << link.dump();
    EXPECT_EQ(link.at("linkinfo").value("info_kind", ""), "tun");
    EXPECT_FALSE(link.at("linkinfo").at("info_data").value("pi", true));  // whole IP packets, no header
    EXPECT_FALSE(link.at("linkinfo").at("info_data").value("persist", true));

    device->reset();  // a device made here goes with it
    EXPECT_EQ(NetnsLab::host({"ip", "-j", "link", "show"}).find("zt0"), std::string::npos);

    auto defaulted = TunDevice::open("zt1", 0);
    ASSERT_TRUE(defaulted) << defaulted.error().display();
    EXPECT_EQ((*defaulted)->mtu(), 1420);
    EXPECT_EQ(link_details("zt1").value("mtu", 0), 1420);
}

TEST_F(TunDeviceNetns, ReusesAnExistingTunDeviceOfThatName) {
    NetnsLab::host({"ip", "tuntap", "add", "dev", "zt0", "mode", "tun"});
    const unsigned existing = link_details("zt0").value("ifindex", 0u);
    {
        auto device = TunDevice::open("zt0", 1400);
        ASSERT_TRUE(device) << device.error().display();
        EXPECT_EQ((*device)->index(), existing);
        Json link = link_details("zt0");
        EXPECT_EQ(link.value("mtu", 0), 1400);
        EXPECT_TRUE(has_flag(link, "UP")) << link.dump();

        // Only one queue per device: a second client cannot take it over.
        auto second = TunDevice::open("zt0", 1400);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().kind(), TunOpenError::Kind::Busy);
        EXPECT_EQ(second.error().display(),
                  "TUN device `zt0` is in use by another process: Device or resource busy (os error 16)");
    }
    // Not ours to remove.
    EXPECT_EQ(link_details("zt0").value("ifindex", 0u), existing);
}

TEST_F(TunDeviceNetns, OpenFailuresSayWhatIsWrong) {
    // The veth of the lab holds the name.
    auto taken = TunDevice::open(NetnsLab::kHostVeth, 1420);
    ASSERT_FALSE(taken);
    EXPECT_EQ(tun_open_failure_line(NetnsLab::kHostVeth, taken.error()),
              "tun: failed to open WinTun adapter `zh0`: `zh0` is taken by a network link that is not a TUN "
              "device");

    auto tiny = TunDevice::open("zt0", 20);
    ASSERT_FALSE(tiny);
    EXPECT_EQ(tiny.error().display(), "set MTU 20 on `zt0`: Invalid argument (os error 22)");
    // The half-made device is not left behind.
    EXPECT_EQ(NetnsLab::host({"ip", "-j", "link", "show"}).find("zt0"), std::string::npos);

    const std::string unavailable = open_in_child([] {
        // The clone device hidden under an empty directory, in a mount namespace of the child's own.
        if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare failed");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("mount failed");
        if (::mount("tmpfs", "/dev/net", "tmpfs", 0, "size=64k") != 0) return std::string("tmpfs failed");
        return std::string();
    });
    EXPECT_EQ(unavailable,
              "/dev/net/tun is not available (no TUN support here): No such file or directory (os error 2)");

    const std::string forbidden = open_in_child([] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        if (::syscall(SYS_capget, &header, caps) != 0) return std::string("capget failed");
        caps[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
        if (::syscall(SYS_capset, &header, caps) != 0) return std::string("capset failed");
        return std::string();
    });
    EXPECT_EQ(forbidden,
              "no permission to open TUN device `zt0` through /dev/net/tun (root or CAP_NET_ADMIN needed): "
              "Operation "
              "not permitted (os error 1)");
}

TEST_F(TunDeviceNetns, PacketsPassBetweenApplicationsAndTheQueues) {
    auto device = TunDevice::open("zt0", 1420);
    ASSERT_TRUE(device) << device.error().display();
    NetnsLab::host({"ip", "addr", "add", "198.51.100.1/24", "dev", "zt0"});
    int app = app_socket("198.51.100.1", 7001);

    testing_support::run([&]() -> asio::awaitable<void> {
        // Into the device: an application's datagram to an address routed there.
        send_to(app, "198.51.100.9", 7000, "into the device");
        std::string in = co_await next_udp_payload((*device)->inbound(), "198.51.100.9", 7000);
        EXPECT_EQ(in, "into the device");

        // Out of the device: a packet on the outbound queue reaches the application.
        auto sent = co_await (*device)->outbound().send(
            udp_packet("198.51.100.9", 7000, "198.51.100.1", 7001, "out"));
        require(sent.has_value(), "outbound send");
    });
    char buf[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(app, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_GT(n, 0) << std::strerror(errno);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "out");
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), v4("198.51.100.9"));
    EXPECT_EQ(ntohs(from.sin_port), 7000);
    ::close(app);
}

TEST_F(TunDeviceNetns, AFullInboundQueueDropsPacketsAndTheReaderGoesOn) {
    // No IPv6 on new links, so the only packets in the device are the test's.
    std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1";
    auto device = TunDevice::open("zt0", 1420);
    ASSERT_TRUE(device) << device.error().display();
    TunDevice& dev = **device;
    NetnsLab::host({"ip", "addr", "add", "198.51.100.1/24", "dev", "zt0"});
    // Room in the kernel for the whole burst, so every packet reaches the reader.
    NetnsLab::host({"ip", "link", "set", "zt0", "txqueuelen", "65536"});
    int app = app_socket("198.51.100.1", 7001);

    constexpr std::size_t kBurst = TunDevice::kInboundQueueCapacity + 1000;
    for (std::size_t i = 0; i < kBurst; ++i) send_to(app, "198.51.100.9", 7000, std::to_string(i));
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         dev.packets_read() < kBurst && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(dev.packets_read(), kBurst);
    EXPECT_EQ(dev.packets_dropped(), 1000u);

    // The queue holds the first packets, in order; the rest are gone.
    TunInbound inbound = dev.inbound();
    std::size_t queued = 0;
    bool in_order = true;
    while (auto packet = inbound.try_receive()) {
        auto payload = udp_payload_to(*packet, "198.51.100.9", 7000);
        in_order &= payload == std::to_string(queued);
        ++queued;
    }
    EXPECT_EQ(queued, TunDevice::kInboundQueueCapacity);
    EXPECT_TRUE(in_order);

    // The reader kept going.
    testing_support::run([&]() -> asio::awaitable<void> {
        send_to(app, "198.51.100.9", 7000, "after the burst");
        std::string next = co_await next_udp_payload(inbound, "198.51.100.9", 7000);
        EXPECT_EQ(next, "after the burst");
    });
    ::close(app);
}

TEST_F(TunDeviceNetns, TheQueuesCloseWhenTheDeviceGoes) {
    auto device = TunDevice::open("zt0", 1420);
    ASSERT_TRUE(device) << device.error().display();
    TunInbound inbound = (*device)->inbound();
    TunOutbound outbound = (*device)->outbound();

    // Removed from outside: the reader ends and the packet loop hears of it.
    NetnsLab::host({"ip", "link", "del", "zt0"});
    testing_support::run([&]() -> asio::awaitable<void> {
        auto packet = co_await next_packet(inbound);
        EXPECT_EQ(packet.has_value() ? std::string("a packet") : packet.error(), "tun adapter closed");
    });

    // Dropped: the writer ends and senders are told.
    device->reset();
    testing_support::run([&]() -> asio::awaitable<void> {
        auto sent = co_await outbound.send(udp_packet("198.51.100.9", 7000, "198.51.100.1", 7001, "late"));
        EXPECT_EQ(sent.has_value() ? std::string("sent") : sent.error().display(), "tun adapter closed");
    });
}

// TCP runs of segments both ways: a run written with a segment size reaches the application's socket
// whole (the kernel cut it and completed the checksums), and what the application sends comes out in
// packets longer than one segment (its TCP's output, uncut).
TEST_F(TunDeviceNetns, RunsOfTcpSegmentsPassBothWays) {
    auto device = TunDevice::open("zt0", 1420);
    ASSERT_TRUE(device) << device.error().display();
    NetnsLab::host({"ip", "addr", "add", "198.51.100.1/24", "dev", "zt0"});
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7100);
    a.sin_addr.s_addr = htonl(v4("198.51.100.1"));
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);

    std::string up(3000, '\0');
    for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>('a' + i % 26);
    std::string down(30000, '\0');
    for (std::size_t i = 0; i < down.size(); ++i) down[i] = static_cast<char>('A' + i % 23);
    constexpr const char* kRemote = "198.51.100.9";
    testing_support::run([&]() -> asio::awaitable<void> {
        TunInbound inbound = (*device)->inbound();
        TunOutbound outbound = (*device)->outbound();
        auto syn =
            co_await outbound.send(tcp_packet(kRemote, 40000, "198.51.100.1", 7100, 1000, 0, 0x02, ""));
        require(syn.has_value(), "SYN sent");
        auto synack = co_await next_tcp_from(inbound, "198.51.100.1", 7100);
        require(synack.has_value() && synack->flags == 0x12 && synack->ack == 1001, "SYN-ACK");
        const std::uint32_t their = synack->seq + 1;
        auto ack =
            co_await outbound.send(tcp_packet(kRemote, 40000, "198.51.100.1", 7100, 1001, their, 0x10, ""));
        require(ack.has_value(), "ACK sent");
        auto run = co_await outbound.send(
            tcp_packet(kRemote, 40000, "198.51.100.1", 7100, 1001, their, 0x18, up, 1000));
        require(run.has_value(), "run sent");

        int conn = ::accept(listener, nullptr, nullptr);
        require(conn >= 0, "accepted");
        timeval tv{5, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string got;
        char buf[4096];
        while (got.size() < up.size()) {
            ssize_t n = ::recv(conn, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(got, up);

        require(::send(conn, down.data(), down.size(), 0) == static_cast<ssize_t>(down.size()),
                "application sent");
        std::string out;
        std::size_t longest = 0;
        while (out.size() < 10000) {  // the first window's worth, unacknowledged
            auto seen = co_await next_tcp_from(inbound, "198.51.100.1", 7100);
            require(seen.has_value(), "data from the application");
            if (seen->payload.empty()) continue;
            require(seen->seq == their + out.size(), "in order");
            out += seen->payload;
            longest = std::max(longest, seen->payload.size());
        }
        EXPECT_EQ(out, down.substr(0, out.size()));
        EXPECT_GT(longest, 1000u) << "no packet longer than one segment";
        ::close(conn);
    });
    ::close(listener);
}

}  // namespace
}  // namespace zelp::platform
