/*
 * Derives the REALITY tag with HKDF-SHA256 and HMAC-SHA256. Both ends supply the same X25519
 * shared secret, client random and session id, so they get the same 16 bytes.
 */
#include "tls/reality_signal.hpp"

#include <algorithm>

#include "base/bytes.hpp"
#include "crypto/digest.hpp"

namespace zelp::tls {

std::array<std::uint8_t, 16> reality_signal_tag(const crypto::SecretBytes& shared_secret,
                                                std::span<const std::uint8_t> client_random,
                                                std::span<const std::uint8_t> session_id) {
    crypto::SecretBytes prk = crypto::hkdf_extract(crypto::HashAlg::Sha256, client_random, shared_secret);
    crypto::SecretBytes key =
        crypto::hkdf_expand(crypto::HashAlg::Sha256, prk, base::as_bytes(kRealityInfoLabel), 32);
    base::Bytes masked(session_id.begin(), session_id.end());
    // The first 16 bytes are where the tag travels, so zeroing them lets a checker hash the
    // received session id as it stands; a session id shorter than 16 bytes is zeroed whole.
    std::fill(masked.begin(), masked.begin() + std::min<std::size_t>(16, masked.size()), 0);
    crypto::SecretBytes mac = crypto::hmac(crypto::HashAlg::Sha256, key, masked);
    std::array<std::uint8_t, 16> tag;
    // Keeps the first 16 of the 32 HMAC-SHA256 bytes.
    std::copy_n(mac.data(), tag.size(), tag.begin());
    return tag;
}

}  // namespace zelp::tls
