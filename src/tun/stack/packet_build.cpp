/*
 * Writes reply packets byte by byte in network order. Each writer first computes the total size
 * and refuses anything above 65535 bytes or larger than the caller's span. It then lays down the
 * IPv4 header, the transport header and its options, copies the payload, and fills the checksum
 * last, after the bytes it covers. The build_ variants size a buffer exactly and call the matching
 * writer, so their write cannot fail.
 */
#include "tun/stack/packet_build.hpp"

#include <cstring>

#include "tun/stack/checksum.hpp"
#include "tun/stack/packet_parse.hpp"

namespace zelp::tun {

namespace {

void write_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// Version 4, no options, Don't Fragment, TTL 64; the header checksum over these 20 bytes.
void write_ipv4_header(std::uint8_t* p, std::size_t total_length, std::uint8_t protocol, std::uint32_t source,
                       std::uint32_t destination) {
    p[0] = 0x45;
    p[1] = 0;
    write_u16(p + 2, static_cast<std::uint16_t>(total_length));
    write_u16(p + 4, 0);       // identification
    write_u16(p + 6, 0x4000);  // Don't Fragment, offset 0
    p[8] = kBuiltTtl;
    p[9] = protocol;
    // The checksum field must be zero while the header is summed below; the result is then written
    // into this same field.
    write_u16(p + 10, 0);
    base::write_u32(p + 12, source);
    base::write_u32(p + 16, destination);
    write_u16(p + 10, internet_checksum(base::ByteView(p, kIpv4HeaderSize)));
}

// The checksum of a TCP or UDP segment: the pseudo-header (addresses, protocol, segment length) and
// the segment itself, whose checksum field is 0 while it is summed.
std::uint16_t transport_checksum(std::uint32_t source, std::uint32_t destination, std::uint8_t protocol,
                                 base::ByteView segment) {
    // The pseudo-header is added as whole 32-bit addresses plus the protocol and the length. Since
    // 2^16 ≡ 1 modulo 0xFFFF, this equals summing their 16-bit words, and the zero byte before the
    // protocol adds nothing.
    std::uint64_t sum = std::uint64_t{source} + destination + protocol + segment.size();
    return checksum_finish(checksum_add(sum, segment));
}

std::size_t tcp_options_size(const TcpPacketFields& fields) {
    std::size_t n = (fields.mss ? 4 : 0) + (fields.window_scale ? 3 : 0);
    // Rounds up to a multiple of 4: MSS alone is 4, window scale alone is 3 and becomes 4, and
    // both together are 7 and become 8, with the padding filled by no-ops later.
    return (n + 3) & ~std::size_t{3};
}

}  // namespace

std::optional<std::size_t> udp_packet_size(std::size_t payload_size) {
    // 65535 − 20 − 8 = 65507 is the largest UDP payload.
    if (payload_size > kMaxPacketSize - kIpv4HeaderSize - kUdpHeaderSize) return std::nullopt;
    return kIpv4HeaderSize + kUdpHeaderSize + payload_size;
}

std::size_t write_udp_packet(std::span<std::uint8_t> out, const Ipv4Endpoint& source,
                             const Ipv4Endpoint& destination, base::ByteView payload) {
    auto size = udp_packet_size(payload.size());
    if (!size || out.size() < *size) return 0;
    std::uint8_t* p = out.data();
    write_ipv4_header(p, *size, kProtocolUdp, source.addr, destination.addr);
    std::uint8_t* udp = p + kIpv4HeaderSize;
    std::size_t udp_length = kUdpHeaderSize + payload.size();
    write_u16(udp, source.port);
    write_u16(udp + 2, destination.port);
    write_u16(udp + 4, static_cast<std::uint16_t>(udp_length));
    // Zero while the datagram is summed.
    write_u16(udp + 6, 0);
    if (!payload.empty()) std::memcpy(udp + kUdpHeaderSize, payload.data(), payload.size());
    std::uint16_t checksum =
        transport_checksum(source.addr, destination.addr, kProtocolUdp, base::ByteView(udp, udp_length));
    // In UDP a zero checksum means "none", so a sum that comes out 0 is sent as its other form.
    write_u16(udp + 6, checksum == 0 ? 0xFFFF : checksum);
    return *size;
}

base::Bytes build_udp_packet(const Ipv4Endpoint& source, const Ipv4Endpoint& destination,
                             base::ByteView payload) {
    auto size = udp_packet_size(payload.size());
    // Too large, so the result is empty and the writer is never called.
    if (!size) return {};
    base::Bytes out(*size);
    write_udp_packet(out, source, destination, payload);
    return out;
}

std::optional<std::size_t> tcp_packet_size(const TcpPacketFields& fields, std::size_t payload_size) {
    std::size_t headers = kIpv4HeaderSize + kTcpHeaderSize + tcp_options_size(fields);
    // Options count toward the limit, so the largest payload is 65495 bytes with no options and
    // 65487 with both.
    if (payload_size > kMaxPacketSize - headers) return std::nullopt;
    return headers + payload_size;
}

std::size_t write_tcp_packet(std::span<std::uint8_t> out, const Ipv4Endpoint& source,
                             const Ipv4Endpoint& destination, const TcpPacketFields& fields,
                             base::ByteView payload) {
    auto size = tcp_packet_size(fields, payload.size());
    if (!size || out.size() < *size) return 0;
    std::uint8_t* p = out.data();
    write_ipv4_header(p, *size, kProtocolTcp, source.addr, destination.addr);
    std::uint8_t* tcp = p + kIpv4HeaderSize;
    std::size_t header_length = kTcpHeaderSize + tcp_options_size(fields);
    write_u16(tcp, source.port);
    write_u16(tcp + 2, destination.port);
    base::write_u32(tcp + 4, fields.seq);
    base::write_u32(tcp + 8, fields.ack);
    // The data offset in 32-bit words goes in the high nibble, with the reserved bits zero: 28
    // header bytes give 7, written as 0x70.
    tcp[12] = static_cast<std::uint8_t>(header_length / 4 << 4);
    tcp[13] = fields.flags;
    write_u16(tcp + 14, fields.window);
    // The checksum field stays zero until the segment has been summed below.
    write_u16(tcp + 16, 0);
    write_u16(tcp + 18, 0);  // urgent pointer
    // Options: MSS, then window scale, then no-ops up to a multiple of 4 bytes.
    std::uint8_t* opt = tcp + kTcpHeaderSize;
    if (fields.mss) {
        opt[0] = 2;
        opt[1] = 4;
        write_u16(opt + 2, *fields.mss);
        opt += 4;
    }
    if (fields.window_scale) {
        opt[0] = 3;
        opt[1] = 3;
        opt[2] = *fields.window_scale;
        opt += 3;
    }
    while (opt < tcp + header_length) *opt++ = 1;
    if (!payload.empty()) std::memcpy(tcp + header_length, payload.data(), payload.size());
    std::size_t segment_length = header_length + payload.size();
    // A partial checksum stores the folded pseudo-header sum uncomplemented; checksum_finish
    // complements, so its result is inverted back. This leaves the header and payload for the
    // kernel to add in.
    if (fields.checksum_partial) {
        const std::uint64_t pseudo =
            std::uint64_t{source.addr} + destination.addr + kProtocolTcp + segment_length;
        write_u16(tcp + 16, static_cast<std::uint16_t>(~checksum_finish(pseudo)));
    } else {
        write_u16(tcp + 16, transport_checksum(source.addr, destination.addr, kProtocolTcp,
                                               base::ByteView(tcp, segment_length)));
    }
    return *size;
}

base::Bytes build_tcp_packet(const Ipv4Endpoint& source, const Ipv4Endpoint& destination,
                             const TcpPacketFields& fields, base::ByteView payload) {
    auto size = tcp_packet_size(fields, payload.size());
    if (!size) return {};
    base::Bytes out(*size);
    // The buffer is exactly the computed size, so the writer's returned length always equals
    // out.size().
    write_tcp_packet(out, source, destination, fields, payload);
    return out;
}

}  // namespace zelp::tun
