#pragma once
// SHA-2 digests, HMAC and HKDF (RFC 5869) over libcrypto.

#include <openssl/types.h>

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

// A hash over bytes that arrive piece by piece: each digest() costs one copy of the hash state, not a
// pass over everything hashed so far.
class RunningHash {
  public:
    explicit RunningHash(HashAlg alg);
    ~RunningHash();
    RunningHash(const RunningHash&) = delete;
    RunningHash& operator=(const RunningHash&) = delete;

    HashAlg alg() const { return alg_; }
    void update(std::span<const std::uint8_t> data);
    // The hash of everything so far; updates may go on afterwards.
    base::Bytes digest() const;

  private:
    HashAlg alg_;      // which SHA-2
    EVP_MD_CTX* ctx_;  // the running state
};

// Equal length and equal bytes, in time independent of where they differ.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace zelp::crypto
