/*
 * Drives one libcrypto cipher context per key for the three TLS 1.3 AEADs. Sealing keys the
 * context for encryption once, and then each record loads only a nonce and its AAD. Opening
 * re-keys the context for decryption whenever it was last used for sealing, so the kept key lets
 * one object switch directions. A libcrypto failure while sealing or keying aborts the process; a
 * failed step in opening after keying returns false.
 */
#include "crypto/aead.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "base/diag.hpp"

namespace zelp::crypto {

namespace {

// Returns null for a value outside the enum.
const EVP_CIPHER* cipher(AeadAlg alg) {
    switch (alg) {
        case AeadAlg::Aes128Gcm:
            return EVP_aes_128_gcm();
        case AeadAlg::Aes256Gcm:
            return EVP_aes_256_gcm();
        case AeadAlg::ChaCha20Poly1305:
            return EVP_chacha20_poly1305();
    }
    return nullptr;
}

// A failure here means the context cannot be trusted for the record, so the process ends rather
// than continue.
[[noreturn]] void aead_failure() {
    base::diag::line("Error: crypto failure in AEAD");
    std::abort();
}

}  // namespace

std::size_t aead_key_length(AeadAlg alg) {
    // Only AES-128-GCM takes a 16-byte key; the other two take 32.
    return alg == AeadAlg::Aes128Gcm ? 16 : 32;
}

Aead::Aead(AeadAlg alg, std::span<const std::uint8_t> key)
    : alg_(alg), ctx_(EVP_CIPHER_CTX_new()), key_(key) {
    // A missing context or a wrong key length aborts instead of throwing.
    if (ctx_ == nullptr || key.size() != aead_key_length(alg)) aead_failure();
}

Aead::~Aead() {
    EVP_CIPHER_CTX_free(ctx_);
}

Aead::Aead(Aead&& o) noexcept
    : alg_(o.alg_), ctx_(o.ctx_), keyed_for_seal_(o.keyed_for_seal_), key_(std::move(o.key_)) {
    // The moved-from object keeps a null context, which its destructor frees as a no-op.
    o.ctx_ = nullptr;
}

Aead& Aead::operator=(Aead&& o) noexcept {
    if (this != &o) {
        // The context already held is freed before this object takes the other's.
        EVP_CIPHER_CTX_free(ctx_);
        alg_ = o.alg_;
        ctx_ = o.ctx_;
        keyed_for_seal_ = o.keyed_for_seal_;
        key_ = std::move(o.key_);
        o.ctx_ = nullptr;
    }
    return *this;
}

void Aead::seal(std::span<const std::uint8_t, kAeadNonceSize> nonce, std::span<const std::uint8_t> aad,
                std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
    seal_begin(nonce, aad);
    seal_update(plaintext, out);
    // The tag lands directly after the ciphertext, giving plaintext.size() + 16 bytes in all.
    seal_end(out + plaintext.size());
}

void Aead::seal_begin(std::span<const std::uint8_t, kAeadNonceSize> nonce,
                      std::span<const std::uint8_t> aad) {
    int len = 0;
    // The cipher and key are set once; each record only changes the nonce.
    if (!keyed_for_seal_) {
        // The IV is left null here so that seal_begin supplies a fresh nonce for every record
        // without re-keying.
        if (EVP_EncryptInit_ex(ctx_, cipher(alg_), nullptr, key_.data(), nullptr) != 1) aead_failure();
        keyed_for_seal_ = true;
    }
    // A null output pointer makes this update feed additional authenticated data only.
    if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
        aead_failure();
    }
}

void Aead::seal_update(std::span<const std::uint8_t> piece, std::uint8_t* out) {
    if (piece.empty()) return;
    int len = 0;
    // GCM and ChaCha20-Poly1305 are stream modes: every input byte gives one output byte at once.
    if (EVP_EncryptUpdate(ctx_, out, &len, piece.data(), static_cast<int>(piece.size())) != 1 ||
        static_cast<std::size_t>(len) != piece.size()) {
        aead_failure();
    }
}

void Aead::seal_end(std::uint8_t* tag) {
    int len = 0;
    // These stream modes emit nothing at finalisation, so a one-byte buffer suffices and len must
    // come back as 0.
    std::uint8_t none[1];
    if (EVP_EncryptFinal_ex(ctx_, none, &len) != 1 || len != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, tag) != 1) {
        aead_failure();
    }
}

bool Aead::open(std::span<const std::uint8_t, kAeadNonceSize> nonce, std::span<const std::uint8_t> aad,
                std::span<const std::uint8_t> ciphertext, std::uint8_t* out) {
    // For example, a 100-byte ciphertext has an 84-byte body and its tag in bytes 84 to 99.
    if (ciphertext.size() < kAeadTagSize) return false;
    std::size_t body = ciphertext.size() - kAeadTagSize;
    std::uint8_t tag[kAeadTagSize];
    // The tag is copied into a local buffer, which is what SET_TAG receives.
    std::copy(ciphertext.begin() + static_cast<std::ptrdiff_t>(body), ciphertext.end(), tag);
    int len = 0;
    // Re-keys for decryption when the context was last sealed with or has never been keyed.
    if (keyed_for_seal_ || EVP_CIPHER_CTX_get0_cipher(ctx_) == nullptr) {
        if (EVP_DecryptInit_ex(ctx_, cipher(alg_), nullptr, key_.data(), nullptr) != 1) aead_failure();
        keyed_for_seal_ = false;
    }
    if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_DecryptUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
        EVP_DecryptUpdate(ctx_, out, &len, ciphertext.data(), static_cast<int>(body)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) != 1) {
        return false;
    }
    // Finalisation checks the tag set above; it returns 1 only when the tag matches.
    return EVP_DecryptFinal_ex(ctx_, out + len, &len) == 1;
}

}  // namespace zelp::crypto
