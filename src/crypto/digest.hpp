#pragma once
// SHA-2 digests, HMAC and HKDF (RFC 5869) over libcrypto.

#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes.hpp"
#include "crypto/secret_bytes.hpp"

namespace zelp::crypto {

enum class HashAlg { Sha256, Sha384 };

std::size_t hash_length(HashAlg alg);

base::Bytes hash(HashAlg alg, std::span<const std::uint8_t> data);
SecretBytes hmac(HashAlg alg, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
SecretBytes hkdf_extract(HashAlg alg, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);
SecretBytes hkdf_expand(HashAlg alg, std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                        std::size_t length);

// Equal length and equal bytes, in time independent of where they differ.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace zelp::crypto
