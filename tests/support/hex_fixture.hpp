#pragma once
// Byte fixtures written as hex, with blanks allowed for readability: hex("0001 ff").

#include <gtest/gtest.h>

#include <string>

#include "base/hex.hpp"

namespace zelp::testing_support {

inline base::Bytes hex(std::string text) {
    std::erase(text, ' ');
    auto b = base::from_hex(text);
    EXPECT_TRUE(b.has_value()) << text;
    return b.value_or(base::Bytes{});
}

}  // namespace zelp::testing_support
