#pragma once
// Hex fixtures: "01 02 0a" with optional blanks.

#include <gtest/gtest.h>

#include <string>

#include "base/hex.hpp"

namespace zelp::tqrdx::testing_support {

inline base::Bytes hex(std::string text) {
    std::erase(text, ' ');
    auto b = base::from_hex(text);
    EXPECT_TRUE(b.has_value()) << text;
    return b.value_or(base::Bytes{});
}

inline base::Bytes repeat(std::size_t n, std::uint8_t byte) { return base::Bytes(n, byte); }

inline base::Bytes concat(base::Bytes a, const base::Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace zelp::tqrdx::testing_support
