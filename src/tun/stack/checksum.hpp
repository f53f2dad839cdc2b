#pragma once
// The Internet checksum (RFC 1071): the one's-complement sum of 16-bit big-endian words, complemented.

#include <cstdint>

#include "base/bytes.hpp"

namespace zelp::tun {

// Adds the bytes to a running sum that is folded only at the end. An odd last byte counts as the high
// half of a word, so only the last span added may have an odd length.
std::uint64_t checksum_add(std::uint64_t sum, base::ByteView bytes);
// Folds the carries back in and complements.
std::uint16_t checksum_finish(std::uint64_t sum);

inline std::uint16_t internet_checksum(base::ByteView bytes) {
    return checksum_finish(checksum_add(0, bytes));
}

}  // namespace zelp::tun
