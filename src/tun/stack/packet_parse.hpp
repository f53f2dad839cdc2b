#pragma once
// Parsers of the IPv4, TCP and UDP headers in the packets applications send into the TUN device. Each
// takes a byte span and gives either the fields the packet path uses, with spans into the same bytes
// (nothing is copied or allocated), or the reason the packet is dropped. No checksum is verified: the
// packets come from the local stack, which may leave checksums to offloading.

#include <cstdint>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>

#include "base/bytes.hpp"

namespace zelp::tun {

inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;

// Why a packet goes no further. Every drop is silent; the reason exists for tests and debugging.
enum class DropReason : std::uint8_t {
    TooShortForIpv4,     // fewer than 20 bytes
    NotIpv4,             // version nibble is not 4 (IPv6 included)
    BadHeaderLength,     // IHL × 4 below 20 or beyond the packet
    Fragment,            // More-Fragments set or a non-zero fragment offset
    BadTotalLength,      // total length below the header or beyond the packet
    OtherProtocol,       // neither TCP nor UDP
    BadTcpHeader,        // under 20 bytes, data offset below 5 or beyond the data
    UdpToLoopback,       // destination 127.0.0.0/8
    BadUdpHeader,        // under 8 bytes, or a UDP length below 8 or beyond the data
    UdpToMulticast,      // destination 224.0.0.0/4
    UdpToBroadcast,      // destination 255.255.255.255 or the default subnet's broadcast
    UdpToDiscoveryPort,  // destination port of a local discovery protocol
};
std::string_view debug_name(DropReason reason);

struct Ipv4Packet {
    std::uint32_t source = 0;       // source address, host order
    std::uint32_t destination = 0;  // destination address, host order
    std::uint8_t protocol = 0;      // IANA protocol number (6 TCP, 17 UDP)
    base::ByteView payload;         // from the end of the header to the total length
};
tl::expected<Ipv4Packet, DropReason> parse_ipv4(base::ByteView packet);

struct TcpHeader {
    std::uint16_t source_port = 0;       // the sender's port
    std::uint16_t destination_port = 0;  // the receiver's port
    std::uint32_t seq = 0;               // sequence number
    std::uint32_t ack = 0;               // acknowledgment number
    std::uint8_t flags = 0;              // the flags byte (FIN 0x01 ... CWR 0x80)
    std::uint16_t window = 0;            // unscaled window field
    base::ByteView options;              // bytes between the fixed header and the data offset
    base::ByteView payload;              // the segment's data, possibly empty
};
tl::expected<TcpHeader, DropReason> parse_tcp(base::ByteView segment);

// The options the endpoint takes from a SYN. Each is the first well-formed one of its kind.
struct TcpOptions {
    std::optional<std::uint16_t> mss;          // kind 2, length 4
    std::optional<std::uint8_t> window_scale;  // kind 3, length 3, as sent (not capped)
};
TcpOptions scan_tcp_options(base::ByteView options);

struct UdpHeader {
    std::uint16_t source_port = 0;       // the sender's port
    std::uint16_t destination_port = 0;  // the receiver's port
    base::ByteView payload;              // exactly the UDP length minus 8 bytes
};
tl::expected<UdpHeader, DropReason> parse_udp(base::ByteView datagram);

}  // namespace zelp::tun
