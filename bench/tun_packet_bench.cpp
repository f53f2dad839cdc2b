// The ingress loop's per-packet work: classifying a recorded-like mix of packets (new connections,
// data segments and ACKs, UDP, and packets that are dropped), and the builders that make the packets
// sent back, written into a reused buffer and into a buffer allocated per packet.

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "tun/stack/inbound_action.hpp"
#include "tun/stack/packet_build.hpp"

namespace {

using namespace zelp;
using namespace zelp::tun;

const Ipv4Endpoint kApp{0xC000020A, 40000};  // 192.0.2.10
const Ipv4Endpoint kPeer{0xC6336407, 443};   // 198.51.100.7

// In the proportions of a busy tunnel: mostly bulk data and ACKs, some UDP, a few SYNs and drops.
std::vector<base::Bytes> packet_mix() {
    // Each of the 16 application ports contributes 21 packets (a SYN, 8 data/ACK pairs, a push,
    // three UDP), giving 336, plus the two odd packets built below for 338 in all.
    std::vector<base::Bytes> mix;
    base::Bytes bulk(1380, 0xAB), small(120, 0x11), voice(160, 0x22);
    for (std::uint16_t port = 40000; port < 40016; ++port) {
        Ipv4Endpoint app{kApp.addr, port};
        mix.push_back(build_tcp_packet(app, kPeer, {1, 0, kTcpSyn, 1460, 7}, {}));
        for (std::uint32_t i = 0; i < 8; ++i) {
            // The first two fields step by 1380, the bulk payload size, one segment per round; for
            // i = 3 the data packet carries 2 + 4140 = 4142, and the matching ACK below carries 9
            // + 4140 = 4149.
            mix.push_back(build_tcp_packet(app, kPeer, {2 + i * 1380, 9, kTcpAck, {}, {}}, bulk));
            mix.push_back(build_tcp_packet(app, kPeer, {2, 9 + i * 1380, kTcpAck, {}, {}}, {}));
        }
        mix.push_back(build_tcp_packet(app, kPeer, {2, 9, kTcpPsh | kTcpAck, {}, {}}, small));
        mix.push_back(build_udp_packet({kApp.addr, port}, {kPeer.addr, 3478}, voice));
        mix.push_back(build_udp_packet({kApp.addr, port}, {kPeer.addr, 53}, small));
        mix.push_back(build_udp_packet({kApp.addr, port}, {0xEFFFFFFA, 1900}, small));  // SSDP: dropped
    }
    base::Bytes ipv6(60, 0);
    // A high nibble of 6 in the first byte is the IP version field, so this zero-filled buffer
    // reads as IPv6.
    ipv6[0] = 0x60;
    mix.push_back(ipv6);
    auto fragment = build_udp_packet(kApp, kPeer, bulk);
    // Byte 6 falls in the IPv4 flags and fragment-offset field; changing it makes the datagram a
    // fragment.
    fragment[6] = 0x20;
    mix.push_back(fragment);
    return mix;
}

void BM_ClassifyMix(benchmark::State& state) {
    auto mix = packet_mix();
    for (auto _ : state) {
        // DoNotOptimize keeps each classification result live, so the call cannot be dropped as
        // unused.
        for (const auto& p : mix) benchmark::DoNotOptimize(classify_inbound_packet(p));
    }
    state.SetItemsProcessed(
        static_cast<std::int64_t>(state.iterations() * mix.size()));  // packets per second
}
BENCHMARK(BM_ClassifyMix);

void BM_WriteUdpPacket(benchmark::State& state) {
    base::Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5A);
    // One stack buffer is reused for every packet; 2048 bytes holds the largest argument, 1400,
    // plus headers.
    std::array<std::uint8_t, 2048> out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(write_udp_packet(out, kPeer, kApp, payload));
        // ClobberMemory makes the writes into out count as observed, so they stay in the measured
        // loop.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    // Bytes count only the payload, not the headers the writer adds.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_WriteUdpPacket)->Arg(64)->Arg(512)->Arg(1400);

// The same work as BM_WriteUdpPacket, but each call returns a newly allocated packet, so the
// difference between the two is the allocation cost.
void BM_BuildUdpPacket(benchmark::State& state) {
    base::Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5A);
    for (auto _ : state) benchmark::DoNotOptimize(build_udp_packet(kPeer, kApp, payload));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_BuildUdpPacket)->Arg(64)->Arg(1400);

void BM_WriteTcpPacket(benchmark::State& state) {
    base::Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5A);
    std::array<std::uint8_t, 2048> out;
    TcpPacketFields fields{1000, 2000, kTcpPsh | kTcpAck, {}, {}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(write_tcp_packet(out, kPeer, kApp, fields, payload));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
// Argument 0 measures a header-only packet; 1380 matches the bulk segments in the mix.
BENCHMARK(BM_WriteTcpPacket)->Arg(0)->Arg(1380);

void BM_BuildTcpPacket(benchmark::State& state) {
    base::Bytes payload(1380, 0x5A);
    TcpPacketFields fields{1000, 2000, kTcpPsh | kTcpAck, {}, {}};
    for (auto _ : state) benchmark::DoNotOptimize(build_tcp_packet(kPeer, kApp, fields, payload));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_BuildTcpPacket);

}  // namespace
