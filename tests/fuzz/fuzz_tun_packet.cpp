// Packets from the TUN device on arbitrary bytes: every span a classification holds lies inside the
// input, a UDP payload is exactly the UDP length minus 8, and what the builders make from the
// classified fields classifies back to the same fields.

#include <cstdlib>
#include <variant>

#include "tun/stack/inbound_action.hpp"
#include "tun/stack/packet_build.hpp"

namespace {

using namespace zelp;
using namespace zelp::tun;

// A failed check aborts, which the fuzzer reports as a crash together with the input that caused
// it.
void require(bool ok) {
    if (!ok) std::abort();
}

// An empty span may point anywhere, so only a non-empty span must lie wholly within [data, data +
// size).
void require_inside(base::ByteView span, const std::uint8_t* data, std::size_t size) {
    if (span.empty()) return;
    require(span.data() >= data && span.data() + span.size() <= data + size);
}

bool same_bytes(base::ByteView a, base::ByteView b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Aborts when the rebuilt packet classifies as a different kind of action than the original input.
template <class T>
const T& as(const InboundAction& action) {
    require(std::holds_alternative<T>(action));
    return std::get<T>(action);
}

// Rebuilds a bare SYN with ack 0 and no payload; the window scale option is added only for a
// nonzero shift, so a SYN without it must classify back with shift 0.
void check_new_connection(const NewConnection& syn) {
    require(syn.peer_window_shift <= kMaxPeerWindowShift);
    // The MSS in use for the 1420 argument never exceeds the MSS advertised locally for the same
    // argument.
    require(syn.effective_mss(1420) <= local_mss(1420));
    TcpPacketFields fields{syn.syn_seq, 0, kTcpSyn, syn.peer_mss, std::nullopt};
    if (syn.peer_window_shift != 0) fields.window_scale = syn.peer_window_shift;
    auto packet = build_tcp_packet(syn.tuple.source, syn.tuple.destination, fields, {});
    auto action = classify_inbound_packet(packet);
    const auto& again = as<NewConnection>(action);
    require(again.tuple == syn.tuple && again.syn_seq == syn.syn_seq && again.peer_mss == syn.peer_mss &&
            again.peer_window_shift == syn.peer_window_shift);
}

// The rebuilt packet has no options and no window field of its own, so the window must come back
// as kAdvertisedWindow whatever the input carried.
void check_segment(const DeliverSegment& d) {
    const auto& s = d.segment;
    auto packet =
        build_tcp_packet(d.tuple.source, d.tuple.destination, {s.seq, s.ack, s.flags, {}, {}}, s.payload);
    auto action = classify_inbound_packet(packet);
    const auto& again = as<DeliverSegment>(action);
    require(again.tuple == d.tuple && again.segment.seq == s.seq && again.segment.ack == s.ack &&
            again.segment.flags == s.flags && again.segment.window == kAdvertisedWindow &&
            same_bytes(again.segment.payload, s.payload));
}

void check_udp(const UdpIngressView& u, const std::uint8_t* data) {
    // The UDP header sits right before the payload; its length field covers header and payload.
    require(u.payload.data() - 8 >= data);
    const std::uint8_t* header = u.payload.data() - 8;
    // The big-endian length covers the 8-byte header: a 12-byte payload needs a length field of
    // 20.
    require(static_cast<std::size_t>(header[4] << 8 | header[5]) == u.payload.size() + 8);
    auto packet = build_udp_packet(u.source, u.destination, u.payload);
    auto action = classify_inbound_packet(packet);
    const auto& again = as<UdpIngressView>(action);
    require(again.source == u.source && again.destination == u.destination &&
            same_bytes(again.payload, u.payload));
}

}  // namespace

// Only SYNs, segments and UDP datagrams are checked; any other action is accepted as it is.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto action = classify_inbound_packet(base::ByteView(data, size));
    if (auto* syn = std::get_if<NewConnection>(&action)) {
        check_new_connection(*syn);
    } else if (auto* segment = std::get_if<DeliverSegment>(&action)) {
        require_inside(segment->segment.payload, data, size);
        check_segment(*segment);
    } else if (auto* udp = std::get_if<UdpIngressView>(&action)) {
        require_inside(udp->payload, data, size);
        check_udp(*udp, data);
    }
    return 0;
}
