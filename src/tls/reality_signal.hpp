#pragma once
// The REALITY signal: in reality mode the server proves it holds the configured X25519 key by writing
// an HMAC tag into the first 16 bytes of its ServerHello session id. Both ends compute the same tag,
// from their own private key and the other's public key.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/secret_bytes.hpp"

namespace zelp::tls {

// HKDF info of the signal key; shared by the client and the server.
inline constexpr std::string_view kRealityInfoLabel = "zelp-reality-hmac-key";  // 21 bytes
static_assert(kRealityInfoLabel.size() == 21);

// HMAC-SHA256 under HKDF(salt = client random, ikm = X25519 shared secret, info = the label), over the
// 32-byte session id with its first 16 bytes zeroed; the first 16 bytes of the result.
std::array<std::uint8_t, 16> reality_signal_tag(const crypto::SecretBytes& shared_secret,
                                                std::span<const std::uint8_t> client_random,
                                                std::span<const std::uint8_t> session_id);

}  // namespace zelp::tls
