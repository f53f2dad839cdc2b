/*
 * Small byte builders for the TQRDX codec tests: repeat makes n copies of one byte, concat appends
 * one buffer to a copy of another, and hex comes from the shared fixture.
 */
#pragma once
// Byte fixtures for the codec tests.

#include <gtest/gtest.h>

#include <string>

#include "base/hex.hpp"
#include "support/hex_fixture.hpp"

namespace zelp::tqrdx::testing_support {

using zelp::testing_support::hex;

inline base::Bytes repeat(std::size_t n, std::uint8_t byte) {
    return base::Bytes(n, byte);
}

inline base::Bytes concat(base::Bytes a, const base::Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace zelp::tqrdx::testing_support
