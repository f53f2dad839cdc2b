/*
 * Turns UUID text into 16 bytes by dropping every hyphen and hex-decoding what is left.
 */
#include "crypto/uuid.hpp"

#include "base/hex.hpp"

namespace zelp::crypto {

tl::expected<Uuid, std::string> parse_uuid(std::string_view text) {
    std::string digits;
    digits.reserve(32);
    for (char c : text) {
        if (c != '-') digits.push_back(c);
    }
    // The 36-character hyphenated form leaves 32 digits; any other count fails without decoding.
    auto bytes = digits.size() == 32 ? base::from_hex(digits) : std::nullopt;
    if (!bytes) return tl::unexpected(std::string(kInvalidUuidText));
    Uuid out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

}  // namespace zelp::crypto
