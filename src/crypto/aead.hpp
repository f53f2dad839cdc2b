#pragma once
// The TLS 1.3 AEADs: AES-128-GCM, AES-256-GCM and ChaCha20-Poly1305, each with a 12-byte nonce and a
// 16-byte tag. One context per key, reused for every record.

#include <cstdint>
#include <memory>
#include <span>

#include "crypto/secret_bytes.hpp"

struct evp_cipher_ctx_st;

namespace zelp::crypto {

enum class AeadAlg { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };

inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kAeadNonceSize = 12;
std::size_t aead_key_length(AeadAlg alg);

class Aead {
  public:
    Aead(AeadAlg alg, std::span<const std::uint8_t> key);
    ~Aead();
    Aead(Aead&&) noexcept;
    Aead& operator=(Aead&&) noexcept;

    // Writes plaintext.size() + 16 bytes to `out` (which may alias `plaintext`).
    void seal(std::span<const std::uint8_t, kAeadNonceSize> nonce, std::span<const std::uint8_t> aad,
              std::span<const std::uint8_t> plaintext, std::uint8_t* out);

    // The same in steps, for plaintext that lies in several pieces: begin, then each piece in order
    // (written to `out`, which may alias it, piece.size() bytes), then the 16-byte tag.
    void seal_begin(std::span<const std::uint8_t, kAeadNonceSize> nonce, std::span<const std::uint8_t> aad);
    void seal_update(std::span<const std::uint8_t> piece, std::uint8_t* out);
    void seal_end(std::uint8_t* tag);
    // Writes ciphertext.size() - 16 bytes to `out` (which may alias `ciphertext`); false when the tag
    // does not verify or the input is shorter than a tag.
    bool open(std::span<const std::uint8_t, kAeadNonceSize> nonce, std::span<const std::uint8_t> aad,
              std::span<const std::uint8_t> ciphertext, std::uint8_t* out);

  private:
    AeadAlg alg_;                  // the algorithm
    evp_cipher_ctx_st* ctx_;       // encryption or decryption state, key loaded once
    bool keyed_for_seal_ = false;  // which direction the context was last initialised for
    SecretBytes key_;              // kept to re-initialise between directions
};

}  // namespace zelp::crypto
