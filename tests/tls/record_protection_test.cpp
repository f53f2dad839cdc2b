// Records sealed from pieces must be byte for byte the records sealed from the joined content, for
// every suite and wherever the pieces are cut (block boundaries of the ciphers included).

#include "tls/record_protection.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zelp::tls {
namespace {

TEST(RecordProtection, PiecesSealLikeTheJoinedContentForEverySuite) {
    const crypto::AeadAlg algs[] = {crypto::AeadAlg::Aes128Gcm, crypto::AeadAlg::Aes256Gcm,
                                    crypto::AeadAlg::ChaCha20Poly1305};
    // Cuts 15, 16 and 17 sit around the 16-byte AES block and 63, 64 and 65 around the 64-byte
    // ChaCha20 block, while 0 and 100 make an end piece empty.
    const std::size_t cuts[] = {0, 1, 15, 16, 17, 63, 64, 65, 99, 100};
    base::Bytes content(100);
    // Multiplying by the odd number 31 gives 100 distinct byte values, so a piece read from the
    // wrong offset changes the sealed bytes.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 31 + 7);
    for (crypto::AeadAlg alg : algs) {
        crypto::SecretBytes secret(32);
        TrafficKeys keys = derive_traffic_keys(HashAlg::Sha256, alg, secret);
        // whole and pieces each seal exactly once per pass of the inner loops, so any per-record
        // state they keep stays in step, and reader opens the records in the order they were
        // sealed.
        RecordProtection whole(alg, keys), pieces(alg, keys), reader(alg, keys);
        for (std::size_t first : cuts) {
            for (std::size_t second : cuts) {
                // Only ordered pairs are tried; with second below first, second - first would wrap
                // around in the subspan length.
                if (second < first) continue;
                SCOPED_TRACE(testing::Message()
                             << "suite " << static_cast<int>(alg) << " cuts " << first << "," << second);
                base::Bytes expected;
                whole.seal(kContentApplicationData, content, expected);

                base::ByteView all(content);
                // Four pieces, the second always empty; cuts 15 and 64, for example, give pieces
                // of 15, 0, 49 and 36 bytes.
                const base::ByteView parts[] = {
                    all.first(first), {}, all.subspan(first, second - first), all.subspan(second)};
                PieceReader from(parts);
                // This form of seal writes through a raw pointer, so the buffer is sized
                // beforehand to the full record for 100 content bytes.
                base::Bytes got(sealed_record_size(content.size()));
                pieces.seal(kContentApplicationData, from, content.size(), got.data());
                // Zero left shows the piece reader was drained by exactly the content.size() bytes
                // requested.
                EXPECT_EQ(from.remaining(), 0u);
                ASSERT_EQ(got, expected);

                // open gets the header and the body as separate spans, the body writable.
                auto opened = reader.open(
                    std::span<const std::uint8_t, kRecordHeaderSize>(got.data(), kRecordHeaderSize),
                    std::span<std::uint8_t>(got.data() + kRecordHeaderSize, got.size() - kRecordHeaderSize));
                ASSERT_TRUE(opened.has_value());
                EXPECT_EQ(opened->inner_type, kContentApplicationData);
                EXPECT_EQ(base::Bytes(opened->content.begin(), opened->content.end()), content);
            }
        }
    }
}

// A record takes only the bytes it was asked for; the next record starts where it stopped, even
// in the middle of a piece.
TEST(RecordProtection, ARecordStopsInsideAPieceAndTheNextGoesOn) {
    crypto::SecretBytes secret(32);
    TrafficKeys keys = derive_traffic_keys(HashAlg::Sha256, crypto::AeadAlg::Aes128Gcm, secret);
    RecordProtection writer(crypto::AeadAlg::Aes128Gcm, keys), reader(crypto::AeadAlg::Aes128Gcm, keys);
    base::Bytes a(10, 'a'), b(30, 'b');
    const base::ByteView parts[] = {a, b};
    PieceReader from(parts);
    base::Bytes joined;
    // 25 bytes take all of a and the first 15 of b; the second record then starts 15 bytes into b
    // and takes the remaining 15.
    for (std::size_t n : {25u, 15u}) {
        base::Bytes record(sealed_record_size(n));
        writer.seal(kContentApplicationData, from, n, record.data());
        auto opened = reader.open(
            std::span<const std::uint8_t, kRecordHeaderSize>(record.data(), kRecordHeaderSize),
            std::span<std::uint8_t>(record.data() + kRecordHeaderSize, record.size() - kRecordHeaderSize));
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(opened->content.size(), n);
        joined.insert(joined.end(), opened->content.begin(), opened->content.end());
    }
    EXPECT_EQ(from.remaining(), 0u);
    // Equality of the joined contents shows no byte was skipped or repeated at the split inside b.
    EXPECT_EQ(std::string(joined.begin(), joined.end()), std::string(10, 'a') + std::string(30, 'b'));
}

}  // namespace
}  // namespace zelp::tls
