/*
 * Turns one TUN packet into an action. The IPv4 header is parsed first, then the protocol picks
 * the TCP or UDP classifier. Every parse failure or filtered destination becomes a DropPacket
 * naming the check that failed. TCP segments split three ways by their flags, and UDP datagrams
 * must pass four destination filters.
 */
#include "tun/stack/inbound_action.hpp"

#include <algorithm>

namespace zelp::tun {

namespace {

InboundAction classify_tcp(const Ipv4Packet& ip) {
    auto tcp = parse_tcp(ip.payload);
    if (!tcp) return DropPacket{tcp.error()};
    FourTuple tuple{{ip.source, tcp->source_port}, {ip.destination, tcp->destination_port}};
    // Only SYN set with ACK clear counts as a new connection, and this test runs before the RST
    // test; a SYN-ACK falls through to the checks below.
    if ((tcp->flags & (kTcpSyn | kTcpAck)) == kTcpSyn) {
        auto options = scan_tcp_options(tcp->options);
        NewConnection syn;
        syn.tuple = tuple;
        syn.syn_seq = tcp->seq;
        syn.peer_mss = options.mss;
        // A missing option counts as shift 0, and a shift above the cap is lowered, so 14 becomes
        // 8.
        syn.peer_window_shift = std::min(options.window_scale.value_or(0), kMaxPeerWindowShift);
        return syn;
    }
    if ((tcp->flags & kTcpRst) != 0) return ResetConnection{tuple};
    TcpSegment segment;
    segment.seq = tcp->seq;
    segment.ack = tcp->ack;
    segment.window = tcp->window;
    segment.flags = tcp->flags;
    segment.payload = tcp->payload;
    return DeliverSegment{tuple, segment};
}

bool is_multicast(std::uint32_t addr) {
    return (addr >> 28) == 0xE;
}

InboundAction classify_udp(const Ipv4Packet& ip) {
    // Loopback is tested on the IP header alone, before the UDP header is parsed, so a malformed
    // datagram to 127.x still reports UdpToLoopback.
    if ((ip.destination >> 24) == 127) return DropPacket{DropReason::UdpToLoopback};
    auto udp = parse_udp(ip.payload);
    if (!udp) return DropPacket{udp.error()};
    if (is_multicast(ip.destination)) return DropPacket{DropReason::UdpToMulticast};
    if (ip.destination == 0xFFFFFFFF || ip.destination == kDefaultSubnetBroadcast) {
        return DropPacket{DropReason::UdpToBroadcast};
    }
    if (is_local_discovery_port(udp->destination_port)) return DropPacket{DropReason::UdpToDiscoveryPort};
    return UdpIngressView{
        {ip.source, udp->source_port}, {ip.destination, udp->destination_port}, udp->payload};
}

}  // namespace

std::uint16_t local_mss(std::uint32_t mtu) {
    // The 40 is the 20-byte IPv4 header plus the 20-byte TCP header without options: an MTU of
    // 1500 gives 1460, and any MTU below 576 gives 536.
    if (mtu < 40u + kMinLocalMss) return kMinLocalMss;
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(mtu - 40, 0xFFFF));
}

bool is_local_discovery_port(std::uint16_t port) {
    switch (port) {
        case 137:
        case 138:
        case 139:    // NetBIOS
        case 1900:   // SSDP
        case 3702:   // WS-Discovery
        case 5353:   // mDNS
        case 5355:   // LLMNR
        case 27036:  // Steam LAN discovery
            return true;
        default:
            return false;
    }
}

std::uint16_t NewConnection::effective_mss(std::uint32_t mtu) const {
    std::uint16_t local = local_mss(mtu);
    // A peer MSS of 1400 with an MTU of 1500 gives 1400; with no option the result is 1460.
    return peer_mss ? std::min(*peer_mss, local) : local;
}

InboundAction classify_inbound_packet(base::ByteView packet) {
    auto ip = parse_ipv4(packet);
    if (!ip) return DropPacket{ip.error()};
    switch (ip->protocol) {
        case kProtocolTcp:
            return classify_tcp(*ip);
        case kProtocolUdp:
            return classify_udp(*ip);
        default:
            return DropPacket{DropReason::OtherProtocol};
    }
}

}  // namespace zelp::tun
