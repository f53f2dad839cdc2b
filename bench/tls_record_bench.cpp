// The record layer's hot path: sealing and opening full 16 KiB records for each TLS 1.3 suite.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "tls/record_protection.hpp"

namespace {

using namespace zelp;

// Writer and reader are built from the same derived keys, so the reader can open what the writer
// sealed.
tls::TrafficKeys keys_for(crypto::AeadAlg alg) {
    crypto::SecretBytes secret(32);
    return tls::derive_traffic_keys(crypto::HashAlg::Sha256, alg, secret);
}

void BM_SealOpen(benchmark::State& state) {
    // The argument is cast straight to AeadAlg; 0 to 2 follow the order named in ArgName.
    auto alg = static_cast<crypto::AeadAlg>(state.range(0));
    tls::TrafficKeys keys = keys_for(alg);
    tls::RecordProtection writer(alg, keys), reader(alg, keys);
    base::Bytes payload(16384, 0x61), record;
    // The buffer is reserved once, so the seals in the loop do not reallocate it.
    record.reserve(16384 + 64);
    for (auto _ : state) {
        record.clear();
        writer.seal(tls::kContentApplicationData, payload, record);
        // The first five bytes of the record are passed as the header and the rest is opened in
        // place. Each seal is followed by exactly one open, so writer and reader see records in
        // the same order.
        auto opened = reader.open(std::span<const std::uint8_t, 5>(record.data(), 5),
                                  std::span<std::uint8_t>(record.data() + 5, record.size() - 5));
        benchmark::DoNotOptimize(opened);
    }
    // Only payload bytes count, not the record overhead.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_SealOpen)->Arg(0)->Arg(1)->Arg(2)->ArgName("aes128gcm_aes256gcm_chacha20");

// The floor: the same cipher through OpenSSL's EVP interface with nothing around it, sealing 16 KiB
// out of place and opening it in place, one context per direction keyed once.
void BM_RawEvpSealOpen(benchmark::State& state) {
    const EVP_CIPHER* ciphers[] = {EVP_aes_128_gcm(), EVP_aes_256_gcm(), EVP_chacha20_poly1305()};
    // The cipher table follows the same 0 to 2 order as BM_SealOpen.
    const EVP_CIPHER* cipher = ciphers[state.range(0)];
    std::uint8_t key[32] = {}, nonce[12] = {}, aad[5] = {23, 3, 3, 0x40, 0x11}, tag[16];
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    // The key is set once here; each iteration below passes only a nonce, leaving cipher and key
    // in place.
    EVP_EncryptInit_ex(enc, cipher, nullptr, key, nullptr);
    EVP_DecryptInit_ex(dec, cipher, nullptr, key, nullptr);
    base::Bytes payload(16384, 0x61), sealed(16384);
    int len = 0;
    for (auto _ : state) {
        // Changing a nonce byte each iteration keeps a nonce from being reused with the same key
        // on consecutive seals.
        nonce[11]++;
        EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(enc, nullptr, &len, aad, sizeof aad);
        EVP_EncryptUpdate(enc, sealed.data(), &len, payload.data(), static_cast<int>(payload.size()));
        EVP_EncryptFinal_ex(enc, sealed.data() + len, &len);
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce);
        EVP_DecryptUpdate(dec, nullptr, &len, aad, sizeof aad);
        // Decryption writes back over the sealed buffer, so it runs in place.
        EVP_DecryptUpdate(dec, sealed.data(), &len, sealed.data(), static_cast<int>(sealed.size()));
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag);
        // The tag set just above is checked here, and the result is kept so the check is not
        // optimized away.
        int ok = EVP_DecryptFinal_ex(dec, sealed.data() + len, &len);
        benchmark::DoNotOptimize(ok);
    }
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_RawEvpSealOpen)->Arg(0)->Arg(1)->Arg(2)->ArgName("aes128gcm_aes256gcm_chacha20");

// A burst as the multiplexer writes it: frames of 16 KiB + 13 bytes of headers each, sealed straight
// from the pieces into full records.
void BM_SealPieces(benchmark::State& state) {
    tls::TrafficKeys keys = keys_for(crypto::AeadAlg::Aes128Gcm);
    tls::RecordProtection writer(crypto::AeadAlg::Aes128Gcm, keys);
    // With 16 KiB records, four pieces of 16,397 bytes (65,588 in all) seal into four full records
    // and one of 52 bytes. out has room for eight full sealed records.
    base::Bytes payload(16384, 0x61), headers(13, 0x01), out(8 * tls::sealed_record_size(tls::kMaxPlaintext));
    std::vector<base::ByteView> pieces;
    for (int i = 0; i < 4; ++i) {
        pieces.push_back(headers);
        pieces.push_back(payload);
    }
    for (auto _ : state) {
        // A fresh reader each iteration restarts at the first piece; seal draws n bytes across
        // piece boundaries.
        tls::PieceReader from(pieces);
        std::size_t at = 0;
        while (from.remaining() > 0) {
            std::size_t n = std::min(from.remaining(), tls::kMaxPlaintext);
            writer.seal(tls::kContentApplicationData, from, n, out.data() + at);
            // Records are laid back to back, each taking its sealed size.
            at += tls::sealed_record_size(n);
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Header bytes count too, since they are sealed along with the payload.
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * 4 * (payload.size() + headers.size())));
}
BENCHMARK(BM_SealPieces);

}  // namespace
