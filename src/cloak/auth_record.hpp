#pragma once
// The authentication record, sent once as the first application data after the handshake:
//
//   version 0x01 | UUID[16] | clock u64 little-endian (seconds since 1970) | padding length 0x00
//
// masked byte by byte with the 32-byte TLS exporter value (byte i with mask byte i mod 32).

#include <array>
#include <cstdint>
#include <span>

#include "crypto/uuid.hpp"

namespace zelp::cloak {

inline constexpr std::size_t kAuthRecordSize = 26;
using AuthRecordBytes = std::array<std::uint8_t, kAuthRecordSize>;

AuthRecordBytes encode_auth_record(const crypto::Uuid& uuid, std::uint64_t unix_seconds);
// XOR with the mask; applying it twice restores the record.
void apply_auth_mask(std::span<std::uint8_t> record, std::span<const std::uint8_t, 32> mask);

// Whole seconds since 1970-01-01 UTC, 0 for a clock set before then.
std::uint64_t unix_seconds_now();

}  // namespace zelp::cloak
