#include "tls/record_protection.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace zelp::tls {

RecordProtection::RecordProtection(crypto::AeadAlg alg, const TrafficKeys& keys) : aead_(alg, keys.key) {
    std::copy(keys.iv.data(), keys.iv.data() + iv_.size(), iv_.begin());
}

RecordProtection::~RecordProtection() { OPENSSL_cleanse(iv_.data(), iv_.size()); }

std::array<std::uint8_t, crypto::kAeadNonceSize> RecordProtection::next_nonce() {
    std::array<std::uint8_t, crypto::kAeadNonceSize> nonce = iv_;
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
    ++sequence_;
    return nonce;
}

void RecordProtection::seal(std::uint8_t inner_type, std::span<const std::uint8_t> content, base::Bytes& out) {
    std::size_t inner = content.size() + 1;
    std::size_t length = inner + crypto::kAeadTagSize;
    std::size_t start = out.size();
    out.resize(start + kRecordHeaderSize + length);
    std::uint8_t* header = out.data() + start;
    header[0] = kContentApplicationData;
    header[1] = 0x03;
    header[2] = 0x03;
    header[3] = static_cast<std::uint8_t>(length >> 8);
    header[4] = static_cast<std::uint8_t>(length);
    std::uint8_t* body = header + kRecordHeaderSize;
    std::copy(content.begin(), content.end(), body);
    body[content.size()] = inner_type;
    auto nonce = next_nonce();
    aead_.seal(nonce, std::span<const std::uint8_t>(header, kRecordHeaderSize),
               std::span<const std::uint8_t>(body, inner), body);
}

std::optional<RecordProtection::Opened> RecordProtection::open(std::span<const std::uint8_t, kRecordHeaderSize> header,
                                                               std::span<std::uint8_t> body, bool* empty_inner) {
    if (empty_inner) *empty_inner = false;
    auto nonce = next_nonce();
    if (!aead_.open(nonce, header, body, body.data())) return std::nullopt;
    std::size_t n = body.size() - crypto::kAeadTagSize;
    // The inner content type is the last non-zero byte; zeros after it are padding.
    while (n > 0 && body[n - 1] == 0) --n;
    if (n == 0) {
        if (empty_inner) *empty_inner = true;
        return std::nullopt;
    }
    return Opened{body[n - 1], body.subspan(0, n - 1)};
}

}  // namespace zelp::tls
