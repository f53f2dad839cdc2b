#include "tun/stack/packet_parse.hpp"

namespace zelp::tun {

namespace {

std::uint16_t read_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

constexpr std::uint16_t kMoreFragments = 0x2000;
constexpr std::uint16_t kFragmentOffsetMask = 0x1FFF;

}  // namespace

std::string_view debug_name(DropReason reason) {
    switch (reason) {
        case DropReason::TooShortForIpv4:
            return "TooShortForIpv4";
        case DropReason::NotIpv4:
            return "NotIpv4";
        case DropReason::BadHeaderLength:
            return "BadHeaderLength";
        case DropReason::Fragment:
            return "Fragment";
        case DropReason::BadTotalLength:
            return "BadTotalLength";
        case DropReason::OtherProtocol:
            return "OtherProtocol";
        case DropReason::BadTcpHeader:
            return "BadTcpHeader";
        case DropReason::UdpToLoopback:
            return "UdpToLoopback";
        case DropReason::BadUdpHeader:
            return "BadUdpHeader";
        case DropReason::UdpToMulticast:
            return "UdpToMulticast";
        case DropReason::UdpToBroadcast:
            return "UdpToBroadcast";
        case DropReason::UdpToDiscoveryPort:
            return "UdpToDiscoveryPort";
    }
    return "?";
}

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |Version|  IHL  |Type of Service|          Total Length         |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |         Identification        |Flags|      Fragment Offset    |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |  Time to Live |    Protocol   |         Header Checksum       |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                       Source Address                          |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                    Destination Address                        |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                    Options (IHL × 4 − 20 bytes)               |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// Flags: reserved, Don't Fragment (ignored here), More Fragments. Bytes after Total Length (link
// padding) are not part of the packet.
tl::expected<Ipv4Packet, DropReason> parse_ipv4(base::ByteView packet) {
    if (packet.size() < 20) return tl::unexpected(DropReason::TooShortForIpv4);
    const std::uint8_t* p = packet.data();
    if (p[0] >> 4 != 4) return tl::unexpected(DropReason::NotIpv4);
    std::size_t header_length = std::size_t{p[0] & 0x0Fu} * 4;
    if (header_length < 20 || header_length > packet.size())
        return tl::unexpected(DropReason::BadHeaderLength);
    std::uint16_t fragment = read_u16(p + 6);
    if ((fragment & kMoreFragments) != 0 || (fragment & kFragmentOffsetMask) != 0) {
        return tl::unexpected(DropReason::Fragment);
    }
    std::size_t total_length = read_u16(p + 2);
    if (total_length < header_length || total_length > packet.size())
        return tl::unexpected(DropReason::BadTotalLength);
    Ipv4Packet out;
    out.protocol = p[9];
    out.source = base::read_u32(p + 12);
    out.destination = base::read_u32(p + 16);
    out.payload = packet.subspan(header_length, total_length - header_length);
    return out;
}

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |          Source Port          |       Destination Port        |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                        Sequence Number                        |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                    Acknowledgment Number                      |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |  Data |       |C|E|U|A|P|R|S|F|                               |
// | Offset| Rsrvd |W|C|R|C|S|S|Y|I|            Window             |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |           Checksum            |         Urgent Pointer        |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |           Options (Data Offset × 4 − 20 bytes)                |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                             data                              |
tl::expected<TcpHeader, DropReason> parse_tcp(base::ByteView segment) {
    if (segment.size() < 20) return tl::unexpected(DropReason::BadTcpHeader);
    const std::uint8_t* p = segment.data();
    std::size_t header_length = static_cast<std::size_t>(p[12] >> 4) * 4;
    if (header_length < 20 || header_length > segment.size()) return tl::unexpected(DropReason::BadTcpHeader);
    TcpHeader out;
    out.source_port = read_u16(p);
    out.destination_port = read_u16(p + 2);
    out.seq = base::read_u32(p + 4);
    out.ack = base::read_u32(p + 8);
    out.flags = p[13];
    out.window = read_u16(p + 14);
    out.options = segment.subspan(20, header_length - 20);
    out.payload = segment.subspan(header_length);
    return out;
}

// Options are kind bytes, where 0 ends the list and 1 is a one-byte no-op, and every other kind is
// followed by a length byte counting kind and length:
//   +------+--------+----------------------+
//   | kind | length | length − 2 bytes     |     MSS: 02 04 mss(16)   window scale: 03 03 shift
//   +------+--------+----------------------+
// A length below 2, or an option running past the end, ends the scan.
TcpOptions scan_tcp_options(base::ByteView options) {
    TcpOptions out;
    std::size_t i = 0;
    while (i < options.size()) {
        std::uint8_t kind = options[i];
        if (kind == 0) break;
        if (kind == 1) {
            ++i;
            continue;
        }
        if (i + 1 >= options.size()) break;
        std::size_t length = options[i + 1];
        if (length < 2 || i + length > options.size()) break;
        if (kind == 2 && length == 4 && !out.mss) out.mss = read_u16(options.data() + i + 2);
        if (kind == 3 && length == 3 && !out.window_scale) out.window_scale = options[i + 2];
        i += length;
    }
    return out;
}

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |          Source Port          |       Destination Port        |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |            Length             |           Checksum            |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                 data (Length − 8 bytes)                       |
// Bytes past Length, inside the IP payload, are not part of the datagram.
tl::expected<UdpHeader, DropReason> parse_udp(base::ByteView datagram) {
    if (datagram.size() < 8) return tl::unexpected(DropReason::BadUdpHeader);
    const std::uint8_t* p = datagram.data();
    std::size_t length = read_u16(p + 4);
    if (length < 8 || length > datagram.size()) return tl::unexpected(DropReason::BadUdpHeader);
    UdpHeader out;
    out.source_port = read_u16(p);
    out.destination_port = read_u16(p + 2);
    out.payload = datagram.subspan(8, length - 8);
    return out;
}

}  // namespace zelp::tun
