#pragma once
// What a TCP connection task receives for each packet of its connection.

#include <cstdint>

#include "base/bytes.hpp"

namespace zelp::tun {

inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpRst = 0x04;
inline constexpr std::uint8_t kTcpPsh = 0x08;
inline constexpr std::uint8_t kTcpAck = 0x10;

struct TcpSegment {
    std::uint32_t seq = 0;     // sequence number
    std::uint32_t ack = 0;     // acknowledgment number
    std::uint16_t window = 0;  // the window field, unscaled
    std::uint8_t flags = 0;    // the flags byte
    base::ByteView payload;    // the segment's data, inside the packet it came in: whoever holds the
                               // segment past that packet's life copies it or keeps the packet
};

}  // namespace zelp::tun
