#pragma once
// TLS 1.3 record protection of one direction: AEAD with nonce = IV XOR sequence number and the
// 5-byte record header as additional data.
//
//   opaque_type 23 | legacy_version 0x0303 | length u16 | AEAD(content | type | zeros)

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.hpp"
#include "crypto/aead.hpp"
#include "tls/key_schedule.hpp"

namespace zelp::tls {

inline constexpr std::size_t kRecordHeaderSize = 5;
inline constexpr std::size_t kMaxPlaintext = 16384;
inline constexpr std::size_t kMaxCiphertext = 16640;  // 2^14 + 256
inline constexpr std::uint8_t kContentChangeCipherSpec = 20;
inline constexpr std::uint8_t kContentAlert = 21;
inline constexpr std::uint8_t kContentHandshake = 22;
inline constexpr std::uint8_t kContentApplicationData = 23;

// Reads bytes in order from several pieces without joining them first.
class PieceReader {
  public:
    explicit PieceReader(std::span<const base::ByteView> pieces) : pieces_(pieces) {
        for (const base::ByteView& p : pieces) remaining_ += p.size();
    }
    std::size_t remaining() const { return remaining_; }
    // The next contiguous bytes, at most `max`; empty only when nothing remains or max is 0.
    base::ByteView take(std::size_t max);

  private:
    std::span<const base::ByteView> pieces_;  // the data, in order
    std::size_t index_ = 0;                   // current piece
    std::size_t offset_ = 0;                  // bytes of the current piece already taken
    std::size_t remaining_ = 0;               // bytes not yet taken
};

// The size of the record that carries `content_size` bytes.
constexpr std::size_t sealed_record_size(std::size_t content_size) {
    return kRecordHeaderSize + content_size + 1 + crypto::kAeadTagSize;
}

class RecordProtection {
  public:
    RecordProtection(crypto::AeadAlg alg, const TrafficKeys& keys);
    ~RecordProtection();
    RecordProtection(const RecordProtection&) = delete;
    RecordProtection& operator=(const RecordProtection&) = delete;

    // Appends one protected record carrying `content` with inner type `inner_type` to `out`.
    void seal(std::uint8_t inner_type, std::span<const std::uint8_t> content, base::Bytes& out);
    // Writes one record carrying the next `content_size` bytes of `from` (at most kMaxPlaintext) to
    // `out`, which must hold sealed_record_size(content_size) bytes. The content is encrypted straight
    // from where it lies: no copy of the plaintext is made.
    void seal(std::uint8_t inner_type, PieceReader& from, std::size_t content_size, std::uint8_t* out);

    struct Opened {
        std::uint8_t inner_type;          // real content type
        std::span<std::uint8_t> content;  // inside the caller's body buffer
    };
    // Decrypts `body` in place; nullopt when authentication fails or nothing but padding remains
    // (the caller tells these apart by `empty_inner`).
    std::optional<Opened> open(std::span<const std::uint8_t, kRecordHeaderSize> header,
                               std::span<std::uint8_t> body, bool* empty_inner = nullptr);

  private:
    std::array<std::uint8_t, crypto::kAeadNonceSize> next_nonce();

    crypto::Aead aead_;                                    // keyed once
    std::array<std::uint8_t, crypto::kAeadNonceSize> iv_;  // static IV, wiped with the object
    std::uint64_t sequence_ = 0;                           // records processed so far
};

}  // namespace zelp::tls
