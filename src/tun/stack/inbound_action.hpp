#pragma once
// What the ingress loop does with one packet from the TUN device, decided from the packet's bytes
// alone. The loop then carries it out: table updates, queues, connection tasks. Results point into the
// packet; nothing is copied.

#include <cstdint>
#include <optional>
#include <variant>

#include "base/bytes.hpp"
#include "tun/stack/four_tuple.hpp"
#include "tun/stack/packet_parse.hpp"
#include "tun/stack/tcp_segment.hpp"

namespace zelp::tun {

// The largest window-scale shift taken from a peer's SYN; larger ones are treated as this.
inline constexpr std::uint8_t kMaxPeerWindowShift = 8;
// The smallest MSS offered to a peer, whatever the MTU.
inline constexpr std::uint16_t kMinLocalMss = 536;
// Broadcast of the default adapter subnet 10.7.0.0/24.
inline constexpr std::uint32_t kDefaultSubnetBroadcast = 0x0A0700FF;

// MTU minus the IPv4 and TCP headers, at least 536.
std::uint16_t local_mss(std::uint32_t mtu);
// Local ports of NetBIOS, SSDP, WS-Discovery, mDNS, LLMNR and Steam's LAN discovery.
bool is_local_discovery_port(std::uint16_t port);

// The packet is not ours to handle.
struct DropPacket {
    DropReason reason;  // which check failed
};

// A SYN without ACK: replace any connection on this 4-tuple with a new one.
struct NewConnection {
    FourTuple tuple;                        // application and remote ends
    std::uint32_t syn_seq = 0;              // the application's initial sequence number
    std::optional<std::uint16_t> peer_mss;  // the SYN's MSS option, if any
    std::uint8_t peer_window_shift = 0;     // the SYN's window-scale shift, capped at 8; 0 without the option

    // The smaller of the peer's MSS and the local MSS for this MTU.
    std::uint16_t effective_mss(std::uint32_t mtu) const;
    // The first acknowledgment number of the reply.
    std::uint32_t first_ack() const { return syn_seq + 1; }
};

// An RST from the application: forget the connection.
struct ResetConnection {
    FourTuple tuple;  // the connection reset
};

// Any other TCP segment: hand it to the connection's task, if there is one.
struct DeliverSegment {
    FourTuple tuple;     // the connection it belongs to
    TcpSegment segment;  // its fields and data
};

// A UDP datagram for the flow dispatcher.
struct UdpIngressView {
    Ipv4Endpoint source;       // the application's address and port
    Ipv4Endpoint destination;  // where the application sent it
    base::ByteView payload;    // exactly the UDP length minus 8 bytes
};

using InboundAction =
    std::variant<DropPacket, NewConnection, ResetConnection, DeliverSegment, UdpIngressView>;

InboundAction classify_inbound_packet(base::ByteView packet);

}  // namespace zelp::tun
