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

class RecordProtection {
public:
    RecordProtection(crypto::AeadAlg alg, const TrafficKeys& keys);
    ~RecordProtection();
    RecordProtection(const RecordProtection&) = delete;
    RecordProtection& operator=(const RecordProtection&) = delete;

    // Appends one protected record carrying `content` with inner type `inner_type` to `out`.
    void seal(std::uint8_t inner_type, std::span<const std::uint8_t> content, base::Bytes& out);

    struct Opened {
        std::uint8_t inner_type;          // real content type
        std::span<std::uint8_t> content;  // inside the caller's body buffer
    };
    // Decrypts `body` in place; nullopt when authentication fails or nothing but padding remains
    // (the caller tells these apart by `empty_inner`).
    std::optional<Opened> open(std::span<const std::uint8_t, kRecordHeaderSize> header, std::span<std::uint8_t> body,
                               bool* empty_inner = nullptr);

private:
    std::array<std::uint8_t, crypto::kAeadNonceSize> next_nonce();

    crypto::Aead aead_;                                  // keyed once
    std::array<std::uint8_t, crypto::kAeadNonceSize> iv_;  // static IV, wiped with the object
    std::uint64_t sequence_ = 0;                         // records processed so far
};

}  // namespace zelp::tls
