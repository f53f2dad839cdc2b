/*
 * Provides SHA-256 and SHA-384 hashing, HMAC, HKDF extract and expand, a running hash and a
 * constant-time comparison over libcrypto's EVP interfaces. Both HKDF steps go through one helper
 * that differs only in mode, salt and output length. Any libcrypto failure ends the process
 * through crypto_failure, so every result returned is complete.
 */
#include "crypto/digest.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <cstdlib>
#include <string>

#include "base/diag.hpp"

namespace zelp::crypto {

namespace {

const EVP_MD* md(HashAlg alg) {
    // Anything other than Sha256 selects SHA-384.
    return alg == HashAlg::Sha256 ? EVP_sha256() : EVP_sha384();
}

// libcrypto failing on valid arguments means memory exhaustion or a broken library: nothing is safe then.
[[noreturn]] void crypto_failure(const char* what) {
    base::diag::line(std::string("Error: crypto failure in ") + what);
    std::abort();
}

// `key` carries the input keying material for extract and the pseudorandom key for expand.
SecretBytes hkdf(HashAlg alg, int mode, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> key,
                 std::span<const std::uint8_t> info, std::size_t length) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    SecretBytes out(length);
    std::size_t out_len = length;
    // The chain stops at the first failing call; the context is still freed below either way.
    bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_mode(ctx, mode) > 0 &&
              EVP_PKEY_CTX_set_hkdf_md(ctx, md(alg)) > 0 &&
              EVP_PKEY_CTX_set1_hkdf_key(ctx, key.data(), static_cast<int>(key.size())) > 0;
    // Expand-only mode takes no salt, so one is set only for the other modes.
    if (ok && mode != EVP_PKEY_HKDEF_MODE_EXPAND_ONLY) {
        // An empty salt means a string of hash-length zeros (RFC 5869); libcrypto wants it spelled out.
        SecretBytes zeros(hash_length(alg));
        std::span<const std::uint8_t> s = salt.empty() ? zeros.view() : salt;
        ok = EVP_PKEY_CTX_set1_hkdf_salt(ctx, s.data(), static_cast<int>(s.size())) > 0;
    }
    // An empty info is skipped rather than added.
    if (ok && !info.empty())
        ok = EVP_PKEY_CTX_add1_hkdf_info(ctx, info.data(), static_cast<int>(info.size())) > 0;
    if (ok) ok = EVP_PKEY_derive(ctx, out.data(), &out_len) > 0;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) crypto_failure("HKDF");
    // If the derive reports fewer bytes than asked, the result is trimmed to that count.
    if (out_len != length) out = SecretBytes(std::span<const std::uint8_t>(out.data(), out_len));
    return out;
}

}  // namespace

std::size_t hash_length(HashAlg alg) {
    // 32 bytes for SHA-256, 48 for SHA-384.
    return alg == HashAlg::Sha256 ? 32 : 48;
}

base::Bytes hash(HashAlg alg, std::span<const std::uint8_t> data) {
    base::Bytes out(hash_length(alg));
    unsigned int n = 0;
    // The output is sized up front from hash_length, so the length written back in `n` is not
    // consulted.
    if (EVP_Digest(data.data(), data.size(), out.data(), &n, md(alg), nullptr) != 1) crypto_failure("digest");
    return out;
}

SecretBytes hmac(HashAlg alg, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    SecretBytes out(hash_length(alg));
    unsigned int n = 0;
    if (HMAC(md(alg), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n) ==
        nullptr) {
        crypto_failure("HMAC");
    }
    return out;
}

SecretBytes hkdf_extract(HashAlg alg, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
    // Extract always yields one hash length of pseudorandom key.
    return hkdf(alg, EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY, salt, ikm, {}, hash_length(alg));
}

SecretBytes hkdf_expand(HashAlg alg, std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                        std::size_t length) {
    // Expand uses no salt; `length` sets how many bytes come out.
    return hkdf(alg, EVP_PKEY_HKDEF_MODE_EXPAND_ONLY, {}, prk, info, length);
}

RunningHash::RunningHash(HashAlg alg) : alg_(alg), ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, md(alg), nullptr) != 1) crypto_failure("digest");
}

RunningHash::~RunningHash() {
    EVP_MD_CTX_free(ctx_);
}

void RunningHash::update(std::span<const std::uint8_t> data) {
    if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) crypto_failure("digest");
}

// Finalises a copy of the state, so ctx_ stays open for further updates and the method can be
// const.
base::Bytes RunningHash::digest() const {
    base::Bytes out(hash_length(alg_));
    unsigned int n = 0;
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    bool ok = copy != nullptr && EVP_MD_CTX_copy_ex(copy, ctx_) == 1 &&
              EVP_DigestFinal_ex(copy, out.data(), &n) == 1;
    EVP_MD_CTX_free(copy);
    if (!ok) crypto_failure("digest");
    return out;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // Differing lengths return false at once; only equal-length inputs are compared in constant
    // time.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zelp::crypto
