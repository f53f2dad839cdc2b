/*
 * Seals and opens TLS 1.3 records for one direction. Each seal or open takes the next nonce from
 * the IV and a per-object sequence counter, so records must pass through in the order they travel.
 * PieceReader feeds plaintext from several buffers into the streaming AEAD without joining them.
 */
#include "tls/record_protection.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>

namespace zelp::tls {

RecordProtection::RecordProtection(crypto::AeadAlg alg, const TrafficKeys& keys) : aead_(alg, keys.key) {
    // Only the nonce size is copied from keys.iv, so keys.iv must hold at least that many bytes.
    std::copy(keys.iv.data(), keys.iv.data() + iv_.size(), iv_.begin());
}

RecordProtection::~RecordProtection() {
    OPENSSL_cleanse(iv_.data(), iv_.size());
}

std::array<std::uint8_t, crypto::kAeadNonceSize> RecordProtection::next_nonce() {
    std::array<std::uint8_t, crypto::kAeadNonceSize> nonce = iv_;
    // The 64-bit sequence is XORed big-endian into the last 8 bytes. For example, sequence 0x0102
    // flips nonce[10] by 0x01 and nonce[11] by 0x02, and the first four IV bytes are untouched.
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
    ++sequence_;
    return nonce;
}

base::ByteView PieceReader::take(std::size_t max) {
    // Exhausted and empty pieces are skipped first, so take returns empty only when nothing
    // remains. With pieces of 3, 0 and 5 bytes, take(10) gives 3 bytes, then 5.
    while (index_ < pieces_.size() && offset_ == pieces_[index_].size()) {
        ++index_;
        offset_ = 0;
    }
    if (index_ == pieces_.size() || max == 0) return {};
    base::ByteView out = pieces_[index_].subspan(offset_, std::min(max, pieces_[index_].size() - offset_));
    offset_ += out.size();
    remaining_ -= out.size();
    return out;
}

void RecordProtection::seal(std::uint8_t inner_type, std::span<const std::uint8_t> content,
                            base::Bytes& out) {
    std::size_t start = out.size();
    out.resize(start + sealed_record_size(content.size()));
    const base::ByteView piece[] = {content};
    PieceReader from(piece);
    seal(inner_type, from, content.size(), out.data() + start);
}

void RecordProtection::seal(std::uint8_t inner_type, PieceReader& from, std::size_t content_size,
                            std::uint8_t* out) {
    // The length field counts the content, the inner type byte and the tag: 100 bytes of content
    // give 101 plus the tag size.
    std::size_t length = content_size + 1 + crypto::kAeadTagSize;
    out[0] = kContentApplicationData;
    out[1] = 0x03;
    out[2] = 0x03;
    out[3] = static_cast<std::uint8_t>(length >> 8);
    out[4] = static_cast<std::uint8_t>(length);
    std::uint8_t* body = out + kRecordHeaderSize;
    auto nonce = next_nonce();
    // The finished header is the additional data, which is why it is written before sealing
    // begins.
    aead_.seal_begin(nonce, std::span<const std::uint8_t>(out, kRecordHeaderSize));
    std::size_t done = 0;
    while (done < content_size) {
        base::ByteView piece = from.take(content_size - done);
        if (piece.empty()) std::abort();  // the caller promised content_size bytes
        aead_.seal_update(piece, body + done);
        done += piece.size();
    }
    aead_.seal_update(std::span<const std::uint8_t>(&inner_type, 1), body + content_size);
    aead_.seal_end(body + content_size + 1);
}

std::optional<RecordProtection::Opened> RecordProtection::open(
    std::span<const std::uint8_t, kRecordHeaderSize> header, std::span<std::uint8_t> body,
    bool* empty_inner) {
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
