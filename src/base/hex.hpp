#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace zelp::base {

// Lower-case hexadecimal, two digits a byte.
std::string to_hex(ByteView bytes);
// Digits of either case, an even number of them; nullopt otherwise.
std::optional<Bytes> from_hex(std::string_view text);

}  // namespace zelp::base
