/*
 * Byte-level tests for STUN and DTLS headers, and IPv4 membership tests against the shared local
 * and fake-pool tables.
 */
#include "gameboost/payload_shapes.hpp"

#include "gameboost/builtin_tables.hpp"

namespace zelp::gameboost {

bool is_stun_message(std::span<const std::uint8_t> p) {
    if (p.size() < 20 || p[0] > 63) return false;
    // The big-endian body length in bytes 2–3. For example, 0x00 0x08 gives 8, which passes only
    // if the payload holds at least 28 bytes.
    std::size_t length = std::size_t{p[2]} << 8 | p[3];
    if (length % 4 != 0 || length + 20 > p.size()) return false;
    return p[4] == 0x21 && p[5] == 0x12 && p[6] == 0xA4 && p[7] == 0x42;
}

bool is_dtls_record(std::span<const std::uint8_t> p) {
    return p.size() >= 3 && p[0] >= 20 && p[0] <= 23 && p[1] == 0xFE && (p[2] == 0xFD || p[2] == 0xFF);
}

bool is_local_ipv4(const base::IpAddr& ip) {
    return ip.is_v4() && tables().local_ipv4.contains(ip);
}

bool is_fake_ip_range(const base::IpAddr& ip) {
    return ip.is_v4() && tables().fake_ip_range.contains(ip);
}

}  // namespace zelp::gameboost
