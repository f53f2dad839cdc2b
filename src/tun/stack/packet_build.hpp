#pragma once
// The IPv4/UDP and IPv4/TCP packets the client sends back to local applications through the TUN
// device. Replies swap the ends: the remote peer is the source, the application the destination.
// Each builder writes into a caller's buffer (nothing allocated) or returns a buffer sized once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.hpp"
#include "tun/stack/four_tuple.hpp"

namespace zelp::tun {

inline constexpr std::size_t kIpv4HeaderSize = 20;
inline constexpr std::size_t kUdpHeaderSize = 8;
inline constexpr std::size_t kTcpHeaderSize = 20;
// A TUN packet's length is a 16-bit number.
inline constexpr std::size_t kMaxPacketSize = 65535;
inline constexpr std::uint8_t kBuiltTtl = 64;
inline constexpr std::uint16_t kAdvertisedWindow = 0xFFFF;

// The packet length for this payload, or nothing when it would exceed 65535 bytes.
std::optional<std::size_t> udp_packet_size(std::size_t payload_size);

// Writes the packet to the front of out and returns its length; 0 when it does not fit in out or in
// one packet.
std::size_t write_udp_packet(std::span<std::uint8_t> out, const Ipv4Endpoint& source,
                             const Ipv4Endpoint& destination, base::ByteView payload);
// Empty when the payload does not fit in one packet.
base::Bytes build_udp_packet(const Ipv4Endpoint& source, const Ipv4Endpoint& destination,
                             base::ByteView payload);

struct TcpPacketFields {
    std::uint32_t seq = 0;                     // sequence number
    std::uint32_t ack = 0;                     // acknowledgment number
    std::uint8_t flags = 0;                    // the flags byte
    std::optional<std::uint16_t> mss;          // an MSS option, when asked for
    std::optional<std::uint8_t> window_scale;  // a window-scale option with this shift, when asked for
    // The checksum field holds only the pseudo-header's sum: for a packet the kernel cuts into
    // segments itself, and checksums each of them as it does.
    bool checksum_partial = false;
    std::uint16_t window = kAdvertisedWindow;  // the window field
};

// The packet length for these options and this payload, or nothing above 65535 bytes.
std::optional<std::size_t> tcp_packet_size(const TcpPacketFields& fields, std::size_t payload_size);

std::size_t write_tcp_packet(std::span<std::uint8_t> out, const Ipv4Endpoint& source,
                             const Ipv4Endpoint& destination, const TcpPacketFields& fields,
                             base::ByteView payload);
base::Bytes build_tcp_packet(const Ipv4Endpoint& source, const Ipv4Endpoint& destination,
                             const TcpPacketFields& fields, base::ByteView payload);

}  // namespace zelp::tun
