// The ingress loop over in-memory queues, with packets from the packet builders: what each kind of
// packet turns into (a new connection, a delivered segment, a UDP datagram, nothing), the connection
// table's life through SYN, RST and a second SYN, the UDP queue's drop line, the tasks' way out to the
// device and the loop's end. Packets fed before a "sentinel" datagram have been handled once the sentinel
// arrives.

#include "tun/loop/ingress_loop.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "platform/command.hpp"
#include "support/run_coroutine.hpp"
#include "support/stderr_capture.hpp"
#include "tun/stack/initial_sequence.hpp"
#include "tun/stack/packet_build.hpp"

namespace zelp::tun {
namespace {

using platform::TunPacket;
using platform::TunPacketChannel;
using testing_support::require;

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

const Ipv4Endpoint kApp{0xC000020A, 40000};       // 192.0.2.10
const Ipv4Endpoint kPeer{0xC6336407, 443};        // 198.51.100.7
const Ipv4Endpoint kSentinelPeer{0xC6336408, 9};  // 198.51.100.8
constexpr std::uint64_t kNow = 1'700'000'000'123'456;

TunPacket packet_of(const base::Bytes& bytes) {
    return *TunPacket::copy_of(bytes);
}

base::Bytes tcp_packet(std::uint8_t flags, std::uint32_t seq, const base::Bytes& payload = {},
                       Ipv4Endpoint app = kApp, std::optional<std::uint16_t> mss = std::nullopt,
                       std::optional<std::uint8_t> window_scale = std::nullopt) {
    TcpPacketFields fields;
    fields.seq = seq;
    fields.ack = flags & kTcpAck ? 1u : 0u;
    fields.flags = flags;
    fields.mss = mss;
    fields.window_scale = window_scale;
    return build_tcp_packet(app, kPeer, fields, payload);
}

base::Bytes syn(std::uint32_t seq) {
    return tcp_packet(kTcpSyn, seq, {}, kApp, 1460, 14);
}
base::Bytes data(std::uint32_t seq, const std::string& text) {
    return tcp_packet(kTcpAck | kTcpPsh, seq, base::Bytes(text.begin(), text.end()));
}

// Records the route commands of the loop's guard; they run on the blocking pool.
struct RecordedCommands {
    std::mutex mutex;
    std::vector<std::string> ran;
};

platform::RouteGuard route_guard(std::shared_ptr<RecordedCommands> record) {
    platform::CommandRunner run =
        [record](const std::vector<std::string>& argv) -> tl::expected<platform::CommandOutput, std::string> {
        std::lock_guard lock(record->mutex);
        record->ran.push_back(platform::command_text(argv));
        return platform::CommandOutput{};
    };
    platform::TunNetworkPlan plan;
    plan.dns_servers = {*base::parse_ip("127.0.0.1")};
    plan.interface_alias = "zt0";
    plan.gateway = *base::parse_ip("192.0.2.1");
    plan.tun_address = *base::parse_ip("10.7.0.2");
    auto guard =
        platform::RouteTools(run, platform::RouteTools::AdapterDns::Unmanaged).apply_tun_network(plan);
    if (!guard) throw std::runtime_error(guard.error().display());
    std::lock_guard lock(record->mutex);
    record->ran.clear();
    return std::move(*guard);
}

// Like the device's queues, the test's belong to a context nobody runs: whoever waits on them must
// be woken on its own executor.
asio::io_context& device_context() {
    static auto* context = new asio::io_context();
    return *context;
}

// The loop over in-memory queues; each started connection's parameters are kept in `started`.
struct RigOptions {
    std::size_t udp_capacity = kUdpIngressQueueCapacity;
    std::size_t outbound_capacity = platform::TunDevice::kOutboundQueueCapacity;
    std::optional<platform::RouteGuard> routes;
};

struct Rig {
    Rig(asio::any_io_executor ex, RigOptions options = RigOptions())
        : executor(ex),
          inbound(std::make_shared<TunPacketChannel>(device_context().get_executor(),
                                                     platform::TunDevice::kInboundQueueCapacity)),
          outbound(
              std::make_shared<TunPacketChannel>(device_context().get_executor(), options.outbound_capacity)),
          new_connections(std::make_shared<NewTcpConnectionChannel>(ex, kNewTcpConnectionQueueCapacity)),
          udp(std::make_shared<UdpIngressChannel>(ex, options.udp_capacity)),
          started(std::make_shared<std::vector<TcpConnectionStart>>()),
          ended(std::make_shared<bool>(false)) {
        IngressLoopParams params{
            .inbound = platform::TunInbound(inbound),
            .outbound = platform::TunOutbound(outbound),
            .new_connections = new_connections,
            .udp_ingress = udp,
            .mtu = 1420,
            .routes = std::move(options.routes),
            .start_connection =
                [started = started](TcpConnectionStart start) { started->push_back(std::move(start)); },
            .unix_micros = [] { return kNow; },
            .keep_alive = {},
        };
        asio::co_spawn(ex, run_ingress_loop(std::move(params)),
                       [ended = ended](std::exception_ptr) { *ended = true; });
    }

    void feed(const base::Bytes& bytes) {
        require(inbound->try_send(std::error_code{}, packet_of(bytes)), "fed");
    }

    // Feeds a datagram that reaches the UDP queue and waits for it, after everything fed before.
    asio::awaitable<void> settle() {
        feed(build_udp_packet(kApp, kSentinelPeer, base::Bytes{0x5e}));
        auto receive = udp->async_receive(kTuple);
        auto [ec, datagram] = co_await std::move(receive);
        require(!ec && datagram.destination == kSentinelPeer, "sentinel datagram");
    }

    asio::awaitable<NewTcpConnection> next_connection() {
        auto receive = new_connections->async_receive(kTuple);
        auto [ec, entry] = co_await std::move(receive);
        require(!ec, "a new connection");
        co_return std::move(entry);
    }

    asio::any_io_executor executor;
    std::shared_ptr<TunPacketChannel> inbound;   // the device's reader side
    std::shared_ptr<TunPacketChannel> outbound;  // the device's writer side
    std::shared_ptr<NewTcpConnectionChannel> new_connections;
    std::shared_ptr<UdpIngressChannel> udp;
    std::shared_ptr<std::vector<TcpConnectionStart>> started;
    std::shared_ptr<bool> ended;
};

std::vector<std::string> payloads_waiting(SegmentChannel& channel) {
    std::vector<std::string> out;
    while (channel.try_receive([&](std::error_code ec, SegmentDelivery d) {
        if (!ec) out.emplace_back(d.segment.payload.begin(), d.segment.payload.end());
    })) {
    }
    return out;
}

TEST(IngressLoop, SynStartsAConnectionThatReceivesItsSegments) {
    testing_support::run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        Rig rig(ex);
        rig.feed(syn(5000));
        NewTcpConnection entry = co_await rig.next_connection();
        EXPECT_EQ(entry.source, kApp);
        EXPECT_EQ(entry.destination, kPeer);

        rig.feed(data(5001, "hello"));
        co_await rig.settle();
        require(rig.started->size() == 1, "one connection task started");
        TcpConnectionStart& start = rig.started->front();
        EXPECT_EQ(start.tuple, (FourTuple{kApp, kPeer}));
        EXPECT_EQ(start.first_ack, 5001u);
        EXPECT_EQ(start.isn, initial_sequence_number(kNow, FourTuple{kApp, kPeer}));
        EXPECT_EQ(start.mss, 1380);             // the peer's 1460, capped by MTU 1420
        EXPECT_EQ(start.peer_window_shift, 8);  // 14 asked, 8 at most
        EXPECT_EQ(payloads_waiting(start.segments.channel()), std::vector<std::string>{"hello"});

        // The handler's end of the data channels is the task's other end.
        EXPECT_EQ(entry.stream.app_to_handler(), start.app_to_handler);
        EXPECT_EQ(entry.stream.handler_to_app(), start.handler_to_app);
        rig.inbound->close();
    });
}

TEST(IngressLoop, ConnectionTableThroughSecondSynAndRst) {
    testing_support::run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        Rig rig(ex);
        // Data for a 4-tuple nobody opened: nothing anywhere, no reply.
        rig.feed(data(1, "stray"));
        rig.feed(syn(100));
        rig.feed(data(101, "first"));
        rig.feed(syn(900));  // the application retries: the first connection goes
        rig.feed(data(901, "second"));
        co_await rig.settle();
        require(rig.started->size() == 2, "two connection tasks started");
        SegmentChannel& first = (*rig.started)[0].segments.channel();
        SegmentChannel& second = (*rig.started)[1].segments.channel();
        EXPECT_FALSE(first.is_open());
        EXPECT_TRUE(second.is_open());
        EXPECT_EQ(payloads_waiting(second), std::vector<std::string>{"second"});
        EXPECT_FALSE(rig.outbound->ready());

        // An RST removes the entry: the task's channel closes and later data goes nowhere.
        rig.feed(tcp_packet(kTcpRst, 901));
        co_await rig.settle();
        EXPECT_FALSE(second.is_open());

        rig.inbound->close();
    });
}

// A connection whose task ended is forgotten at once, not at the next segment for it (which may never
// come: a clean close leaves the entry behind otherwise, for ever); a newer connection on the same
// 4-tuple is not touched by the end of the older one.
TEST(IngressLoop, AnEndedTaskLeavesTheTable) {
    testing_support::run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        Rig rig(ex);
        rig.feed(syn(100));
        co_await rig.settle();
        require(rig.started->size() == 1, "one connection task started");
        // The loop's sender closes the channel when its entry goes (on the loop's strand, after what
        // it is busy with).
        (*rig.started)[0].on_finished();
        for (int i = 0; i < 100 && (*rig.started)[0].segments.channel().is_open(); ++i) co_await rig.settle();
        EXPECT_FALSE((*rig.started)[0].segments.channel().is_open());

        rig.feed(syn(300));
        rig.feed(syn(500));  // replaces the connection of syn(300)
        co_await rig.settle();
        require(rig.started->size() == 3, "two more started");
        (*rig.started)[1].on_finished();  // the replaced task ends late
        for (int i = 0; i < 5; ++i) co_await rig.settle();
        EXPECT_TRUE((*rig.started)[2].segments.channel().is_open());
        rig.inbound->close();
    });
}

// A burst of SYNs beyond what the accept loop has taken is dropped (the applications send them again)
// rather than held: every other packet keeps moving meanwhile.
TEST(IngressLoop, AFullNewConnectionQueueDropsSynsAndHoldsNothing) {
    testing_support::run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        Rig rig(ex);
        for (std::uint16_t i = 0; i < kNewTcpConnectionQueueCapacity + 50; ++i) {
            rig.feed(
                tcp_packet(kTcpSyn, 100, {}, Ipv4Endpoint{kApp.addr, static_cast<std::uint16_t>(20000 + i)}));
        }
        co_await rig.settle();  // the loop still moves packets
        EXPECT_EQ(rig.started->size(), kNewTcpConnectionQueueCapacity);
        rig.inbound->close();
    });
}

TEST(IngressLoop, UdpDatagramsReachTheQueueWithTheirAddressesAndPayload) {
    testing_support::run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        Rig rig(ex);
        const base::Bytes payload{'d', 'n', 's', '?'};
        base::Bytes packet = build_udp_packet(kApp, Ipv4Endpoint{kPeer.addr, 53}, payload);
        packet.push_back(0xEE);  // beyond the IPv4 total length: ignored
        rig.feed(packet);
        auto receive = rig.udp->async_receive(kTuple);
        auto [ec, datagram] = co_await std::move(receive);
        require(!ec, "a datagram");
        EXPECT_EQ(datagram.source, kApp);
        EXPECT_EQ(datagram.destination, (Ipv4Endpoint{kPeer.addr, 53}));
        EXPECT_EQ(base::Bytes(datagram.payload.begin(), datagram.payload.end()), payload);
        // The payload lies in the packet the datagram keeps.
        EXPECT_EQ(datagram.payload.data(), datagram.packet.data() + 28);
        rig.inbound->close();
    });
}

TEST(IngressLoop, DroppedPacketsReachNoQueue) {
    auto with_byte = [](base::Bytes p, std::size_t at, std::uint8_t value) {
        p[at] = value;
        return p;
    };
    const base::Bytes udp_ok = build_udp_packet(kApp, kPeer, base::Bytes{1});
    const base::Bytes syn_ok = syn(1);
    const std::vector<std::pair<std::string, base::Bytes>> dropped = {
        {"more fragments", with_byte(udp_ok, 6, 0x20)},
        {"fragment offset", with_byte(syn_ok, 7, 0x08)},
        {"IPv6", with_byte(syn_ok, 0, 0x60)},
        {"ICMP", with_byte(udp_ok, 9, 1)},
        {"truncated", base::Bytes(udp_ok.begin(), udp_ok.begin() + 19)},
        {"multicast 224/4", build_udp_packet(kApp, Ipv4Endpoint{0xE0000001, 9000}, base::Bytes{1})},
        {"SSDP", build_udp_packet(kApp, Ipv4Endpoint{0xEFFFFFFA, 1900}, base::Bytes{1})},
        {"default subnet broadcast", build_udp_packet(kApp, Ipv4Endpoint{0x0A0700FF, 9000}, base::Bytes{1})},
        {"limited broadcast", build_udp_packet(kApp, Ipv4Endpoint{0xFFFFFFFF, 67}, base::Bytes{1})},
        {"loopback", build_udp_packet(kApp, Ipv4Endpoint{0x7F000001, 53}, base::Bytes{1})},
        {"mDNS", build_udp_packet(kApp, Ipv4Endpoint{kPeer.addr, 5353}, base::Bytes{1})},
        {"LLMNR", build_udp_packet(kApp, Ipv4Endpoint{kPeer.addr, 5355}, base::Bytes{1})},
    };
    testing_support::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        Rig rig(ex);
        for (const auto& [what, bytes] : dropped) rig.feed(bytes);
        // Another subnet's broadcast is not dropped.
        rig.feed(build_udp_packet(kApp, Ipv4Endpoint{0x0A0701FF, 9000}, base::Bytes{2}));
        auto receive = rig.udp->async_receive(kTuple);
        auto [ec, datagram] = co_await std::move(receive);
        require(!ec, "a datagram");
        EXPECT_EQ(datagram.destination.addr, 0x0A0701FFu);
        co_await rig.settle();
        EXPECT_FALSE(rig.udp->ready());
        EXPECT_FALSE(rig.new_connections->ready());
        EXPECT_TRUE(rig.started->empty());
        EXPECT_FALSE(rig.outbound->ready());
        rig.inbound->close();
    });
}

TEST(IngressLoop, AFullOrClosedUdpQueueDropsWithOneLinePerDatagram) {
    testing_support::StderrCapture capture;
    testing_support::run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        RigOptions options;
        options.udp_capacity = 1;
        Rig rig(ex, std::move(options));
        for (int i = 0; i < 3; ++i)
            rig.feed(build_udp_packet(kApp, kPeer, base::Bytes{static_cast<std::uint8_t>(i)}));
        rig.feed(syn(1));  // a marker that is handled after the three
        co_await rig.next_connection();
        rig.udp->close();
        rig.feed(build_udp_packet(kApp, kPeer, base::Bytes{9}));
        rig.feed(syn(50));
        co_await rig.next_connection();
        rig.inbound->close();
    });
    const std::string printed = capture.finish();
    EXPECT_TRUE(
        printed.starts_with("tun-udp: ingress queue full, datagram dropped: no available capacity\n"
                            "tun-udp: ingress queue full, datagram dropped: no available capacity\n"
                            "tun-udp: ingress queue full, datagram dropped: channel closed\n"))
        << printed;
}

// A task writes to the device's own outbound queue: nothing of the loop's lies in between.
TEST(IngressLoop, EgressPacketsReachTheDeviceInOrderAndNoneIsDroppedWhenItIsFull) {
    testing_support::run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        RigOptions options;
        options.outbound_capacity = 4;  // the task has to wait for room again and again
        Rig rig(ex, std::move(options));
        rig.feed(syn(1));
        co_await rig.settle();
        require(rig.started->size() == 1, "a connection task");
        platform::TunOutbound egress = rig.started->front().egress;

        constexpr int kPackets = 600;
        auto write = [](platform::TunOutbound to, int from, int step) -> asio::awaitable<void> {
            for (int i = from; i < kPackets; i += step) {
                auto packet =
                    packet_of(base::Bytes{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
                auto send = to.send(std::move(packet));
                auto sent = co_await std::move(send);
                require(sent.has_value(), "egress send");
            }
        };
        asio::co_spawn(ex, write(egress, 0, 1), asio::detached);
        std::vector<int> received;
        for (int i = 0; i < kPackets; ++i) {
            auto receive = rig.outbound->async_receive(kTuple);
            auto [ec, packet] = co_await std::move(receive);
            require(!ec && packet.size() == 2, "an outbound packet");
            received.push_back(packet.data()[0] << 8 | packet.data()[1]);
        }
        for (int i = 0; i < kPackets; ++i) require(received[i] == i, "in order");
        rig.inbound->close();
    });
}

TEST(IngressLoop, ClosedInboundEndsTheLoopAndRemovesTheRoutes) {
    auto record = std::make_shared<RecordedCommands>();
    std::optional<platform::RouteGuard> guard = route_guard(record);
    testing_support::StderrCapture capture;
    testing_support::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        RigOptions options;
        options.routes = std::move(guard);
        Rig rig(ex, std::move(options));
        rig.feed(syn(1));
        co_await rig.settle();
        require(rig.started->size() == 1, "a connection task");
        {
            std::lock_guard lock(record->mutex);
            EXPECT_TRUE(record->ran.empty());
        }
        rig.inbound->close();
        asio::steady_timer timer(ex);
        while (!*rig.ended) {
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::use_awaitable);
        }
        // Connection tasks see their channels close (their packets go to the device, which ends its
        // outbound queue itself when it goes).
        EXPECT_FALSE(rig.started->front().segments.channel().is_open());
    });
    EXPECT_EQ(capture.finish(), "tun: ingress loop terminated: tun adapter closed\n");
    std::lock_guard lock(record->mutex);
    EXPECT_EQ(record->ran, (std::vector<std::string>{
                               "ip route del 0.0.0.0/1 dev zt0", "ip route del 128.0.0.0/1 dev zt0",
                               "ip -6 route del blackhole ::/1", "ip -6 route del blackhole 8000::/1"}));
}

}  // namespace
}  // namespace zelp::tun
