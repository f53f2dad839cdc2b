/*
 * Creates X25519 key pairs from secure random bytes and derives public keys and shared secrets
 * through libcrypto's raw-key objects. Deriving a public key aborts on failure, while deriving a
 * shared secret reports failure as nullopt. Every libcrypto object is freed before returning.
 */
#include "crypto/x25519.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "base/diag.hpp"
#include "base/secure_random.hpp"

namespace zelp::crypto {

X25519KeyPair x25519_generate() {
    X25519KeyPair kp;
    // libcrypto accepts any 32 bytes as a raw X25519 private key, so random bytes serve directly.
    kp.private_key = SecretBytes(32);
    base::fill_secure_random(kp.private_key.span());
    kp.public_key = x25519_public_from_private(kp.private_key);
    return kp;
}

std::array<std::uint8_t, 32> x25519_public_from_private(std::span<const std::uint8_t> private_key) {
    std::array<std::uint8_t, 32> pub{};
    // The private key's length is not checked here; a key libcrypto rejects yields null and leads
    // to the abort below.
    EVP_PKEY* key =
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size());
    std::size_t len = pub.size();
    // Fails unless libcrypto writes exactly 32 public-key bytes.
    bool ok = key != nullptr && EVP_PKEY_get_raw_public_key(key, pub.data(), &len) == 1 && len == 32;
    EVP_PKEY_free(key);
    if (!ok) {
        base::diag::line("Error: crypto failure in X25519 key generation");
        std::abort();
    }
    return pub;
}

std::optional<SecretBytes> x25519_shared(std::span<const std::uint8_t> private_key,
                                         std::span<const std::uint8_t> peer_public) {
    // Wrong sizes are refused before any libcrypto object is made.
    if (private_key.size() != 32 || peer_public.size() != 32) return std::nullopt;
    EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32);
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), 32);
    // A context is made only when the private key was accepted.
    EVP_PKEY_CTX* ctx = priv ? EVP_PKEY_CTX_new(priv, nullptr) : nullptr;
    SecretBytes shared(32);
    std::size_t len = 32;
    // libcrypto refuses an all-zero result, which RFC 7748 says to check for.
    bool ok = ctx && peer && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
              EVP_PKEY_derive(ctx, shared.data(), &len) == 1 && len == 32;
    // All three objects are freed on success and failure alike; freeing a null one does nothing.
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(priv);
    if (!ok) return std::nullopt;
    return shared;
}

}  // namespace zelp::crypto
