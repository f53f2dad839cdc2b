#pragma once
// X25519 key agreement (RFC 7748).

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto/secret_bytes.hpp"

namespace zelp::crypto {

struct X25519KeyPair {
    SecretBytes private_key;                  // 32 bytes
    std::array<std::uint8_t, 32> public_key;  // 32 bytes
};

X25519KeyPair x25519_generate();
std::array<std::uint8_t, 32> x25519_public_from_private(std::span<const std::uint8_t> private_key);
// nullopt for a peer key that yields the all-zero shared secret (a small-order point).
std::optional<SecretBytes> x25519_shared(std::span<const std::uint8_t> private_key,
                                         std::span<const std::uint8_t> peer_public);

}  // namespace zelp::crypto
