// The ingress loop end to end over in-memory queues: packets per second through the real loop, from the
// inbound queue to the UDP queue, the new-connection queue and the connection tasks' segment channels,
// with consumers draining all three as the client's own tasks would.
//
// One iteration feeds a burst of a busy tunnel's mix (data and ACKs for established 4-tuples, SYNs
// that replace a few connections, UDP datagrams, packets that are dropped) and then one marker
// datagram; it ends when the marker reaches the UDP consumer, so every packet before it was handled.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <stdexcept>
#include <vector>

#include "tun/loop/ingress_loop.hpp"
#include "tun/stack/packet_build.hpp"

namespace {

using namespace zelp;
using namespace zelp::tun;
using platform::TunPacket;
using platform::TunPacketChannel;

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

const Ipv4Endpoint kApp{0xC000020A, 40000};  // 192.0.2.10
const Ipv4Endpoint kPeer{0xC6336407, 443};   // 198.51.100.7
const Ipv4Endpoint kMarker{0xC6336408, 9};   // 198.51.100.8
constexpr std::uint16_t kEstablished = 64;   // 4-tuples opened before the timing starts
constexpr std::uint16_t kChurned = 4;        // 4-tuples whose SYN comes again every burst

TunPacket packet_of(const base::Bytes& bytes) {
    return *TunPacket::copy_of(bytes);
}

Ipv4Endpoint app_port(std::uint16_t i) {
    return {kApp.addr, static_cast<std::uint16_t>(kApp.port + i)};
}

base::Bytes syn_for(Ipv4Endpoint app) {
    return build_tcp_packet(app, kPeer, {1, 0, kTcpSyn, 1460, 7}, {});
}

// Mostly bulk data and ACKs on live connections, some UDP, a few SYNs and drops.
std::vector<TunPacket> burst() {
    std::vector<TunPacket> mix;
    const base::Bytes bulk(1380, 0xAB), small(120, 0x11), voice(160, 0x22);
    for (std::uint16_t i = 0; i < kEstablished; ++i) {
        const Ipv4Endpoint app = app_port(i);
        for (std::uint32_t k = 0; k < 4; ++k) {
            mix.push_back(packet_of(build_tcp_packet(app, kPeer, {2 + k * 1380, 9, kTcpAck, {}, {}}, bulk)));
            mix.push_back(packet_of(build_tcp_packet(app, kPeer, {2, 9 + k * 1380, kTcpAck, {}, {}}, {})));
        }
        mix.push_back(packet_of(build_tcp_packet(app, kPeer, {2, 9, kTcpPsh | kTcpAck, {}, {}}, small)));
        mix.push_back(packet_of(build_udp_packet(app, {kPeer.addr, 3478}, voice)));
        if (i % 4 == 0) {
            mix.push_back(packet_of(build_udp_packet(app, {kPeer.addr, 53}, small)));
            mix.push_back(packet_of(build_udp_packet(app, {0xEFFFFFFA, 1900}, small)));  // SSDP: dropped
            mix.push_back(packet_of(build_udp_packet(app, {kPeer.addr, 5353}, small)));  // mDNS: dropped
        }
    }
    for (std::uint16_t i = 0; i < kChurned; ++i)
        mix.push_back(packet_of(syn_for(app_port(kEstablished + i))));
    base::Bytes ipv6(60, 0);
    ipv6[0] = 0x60;
    mix.push_back(packet_of(ipv6));
    auto fragment = build_udp_packet(kApp, kPeer, small);
    fragment[6] = 0x20;  // more fragments
    mix.push_back(packet_of(fragment));
    return mix;
}

// What the UDP consumer saw; `marker_seen` ends an iteration.
struct Counts {
    std::uint64_t datagrams = 0;
    std::uint64_t segments = 0;
    std::uint64_t connections = 0;
    bool marker_seen = false;
};

asio::awaitable<void> drain_udp(std::shared_ptr<UdpIngressChannel> udp, std::shared_ptr<Counts> counts) {
    for (;;) {
        auto receive = udp->async_receive(kTuple);
        auto [ec, datagram] = co_await std::move(receive);
        if (ec) co_return;
        if (datagram.destination == kMarker) {
            counts->marker_seen = true;
        } else {
            ++counts->datagrams;
        }
    }
}

asio::awaitable<void> drain_connections(std::shared_ptr<NewTcpConnectionChannel> queue,
                                        std::shared_ptr<Counts> counts) {
    for (;;) {
        auto receive = queue->async_receive(kTuple);
        auto [ec, entry] = co_await std::move(receive);
        if (ec) co_return;
        ++counts->connections;
    }
}

// Stands in for a connection's task: takes its segments until the loop closes the channel.
asio::awaitable<void> drain_segments(TcpConnectionStart start, std::shared_ptr<Counts> counts) {
    SegmentChannel& channel = start.segments.channel();
    for (;;) {
        auto receive = channel.async_receive(kTuple);
        auto [ec, delivery] = co_await std::move(receive);
        if (ec) co_return;
        ++counts->segments;
    }
}

void BM_IngressLoopMix(benchmark::State& state) {
    asio::io_context io;  // the loop's and the consumers' context, run on this thread
    // Like the device's, the inbound and outbound queues belong to a context nobody runs.
    asio::io_context device;
    auto inbound =
        std::make_shared<TunPacketChannel>(device.get_executor(), platform::TunDevice::kInboundQueueCapacity);
    auto outbound = std::make_shared<TunPacketChannel>(device.get_executor(),
                                                       platform::TunDevice::kOutboundQueueCapacity);
    auto new_connections =
        std::make_shared<NewTcpConnectionChannel>(io.get_executor(), kNewTcpConnectionQueueCapacity);
    auto udp = std::make_shared<UdpIngressChannel>(io.get_executor(), kUdpIngressQueueCapacity);
    auto counts = std::make_shared<Counts>();
    asio::any_io_executor ex = io.get_executor();

    IngressLoopParams params{
        .inbound = platform::TunInbound(inbound),
        .outbound = platform::TunOutbound(outbound),
        .new_connections = new_connections,
        .udp_ingress = udp,
        .mtu = 1420,
        .routes = std::nullopt,
        .start_connection =
            [ex, counts](TcpConnectionStart start) {
                asio::co_spawn(ex, drain_segments(std::move(start), counts), asio::detached);
            },
        .unix_micros = [] { return std::uint64_t{1'700'000'000'000'000}; },
        .keep_alive = {},
    };
    auto loop_ended = std::make_shared<bool>(false);
    asio::co_spawn(io, run_ingress_loop(std::move(params)),
                   [loop_ended](std::exception_ptr) { *loop_ended = true; });
    asio::co_spawn(io, drain_udp(udp, counts), asio::detached);
    asio::co_spawn(io, drain_connections(new_connections, counts), asio::detached);

    const TunPacket marker = packet_of(build_udp_packet(kApp, kMarker, base::Bytes{0x5e}));
    auto feed_and_settle = [&](const std::vector<TunPacket>& packets) {
        for (const TunPacket& p : packets) {
            if (!inbound->try_send(std::error_code{}, p)) throw std::runtime_error("inbound queue full");
        }
        counts->marker_seen = false;
        if (!inbound->try_send(std::error_code{}, marker)) throw std::runtime_error("inbound queue full");
        while (!counts->marker_seen) {
            if (io.run_one() == 0) throw std::runtime_error("the loop stopped");
        }
        // The consumers may still hold entries the loop queued before the marker: theirs to finish.
        io.poll();
    };

    std::vector<TunPacket> opening;
    for (std::uint16_t i = 0; i < kEstablished + kChurned; ++i)
        opening.push_back(packet_of(syn_for(app_port(i))));
    feed_and_settle(opening);
    if (counts->connections != kEstablished + kChurned) throw std::runtime_error("connections not opened");

    const std::vector<TunPacket> mix = burst();
    *counts = Counts{};
    for (auto _ : state) feed_and_settle(mix);

    const double packets = static_cast<double>(state.iterations()) * static_cast<double>(mix.size() + 1);
    state.counters["packets_per_s"] = benchmark::Counter(packets, benchmark::Counter::kIsRate);
    state.counters["burst"] = static_cast<double>(mix.size() + 1);
    // Sanity: everything that should have arrived somewhere did.
    state.counters["segments"] =
        benchmark::Counter(static_cast<double>(counts->segments), benchmark::Counter::kAvgIterations);
    state.counters["datagrams"] =
        benchmark::Counter(static_cast<double>(counts->datagrams), benchmark::Counter::kAvgIterations);
    state.counters["new_conns"] =
        benchmark::Counter(static_cast<double>(counts->connections), benchmark::Counter::kAvgIterations);

    // The loop ends with its inbound queue; the consumers with theirs.
    inbound->close();
    while (!*loop_ended && io.run_one() != 0) {
    }
    udp->close();
    new_connections->close();
    io.run();
}
BENCHMARK(BM_IngressLoopMix)->Unit(benchmark::kMicrosecond);

}  // namespace
