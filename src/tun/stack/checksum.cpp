#include "tun/stack/checksum.hpp"

namespace zelp::tun {

std::uint64_t checksum_add(std::uint64_t sum, base::ByteView bytes) {
    // Whole 32-bit words at a time: 2^16 ≡ 1 modulo 0xFFFF, so a 32-bit word adds the same as its two
    // halves once the sum is folded. A 64-bit sum cannot overflow within a 64 KiB packet.
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= 4; p += 4, n -= 4) sum += base::read_u32(p);
    if (n >= 2) {
        sum += static_cast<std::uint32_t>(p[0] << 8 | p[1]);
        p += 2;
        n -= 2;
    }
    if (n == 1) sum += static_cast<std::uint32_t>(p[0] << 8);
    return sum;
}

std::uint16_t checksum_finish(std::uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

}  // namespace zelp::tun
