/*
 * Builds the 26-byte authentication record, XOR-masks it with a 32-byte key repeated every 32
 * bytes, and reads the wall clock for its timestamp.
 */
#include "cloak/auth_record.hpp"

#include <chrono>

namespace zelp::cloak {

AuthRecordBytes encode_auth_record(const crypto::Uuid& uuid, std::uint64_t unix_seconds) {
    AuthRecordBytes r{};
    r[0] = 0x01;
    std::copy(uuid.begin(), uuid.end(), r.begin() + 1);
    for (int i = 0; i < 8; ++i)
        r[17 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(unix_seconds >> (8 * i));
    r[25] = 0x00;
    return r;
}

void apply_auth_mask(std::span<std::uint8_t> record, std::span<const std::uint8_t, 32> mask) {
    for (std::size_t i = 0; i < record.size(); ++i) record[i] ^= mask[i % 32];
}

std::uint64_t unix_seconds_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace zelp::cloak
