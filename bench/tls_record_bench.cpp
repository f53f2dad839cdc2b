// The record layer's hot path: sealing and opening full 16 KiB records for each TLS 1.3 suite.

#include <benchmark/benchmark.h>

#include "tls/record_protection.hpp"

namespace {

using namespace zelp;

tls::TrafficKeys keys_for(crypto::AeadAlg alg) {
    crypto::SecretBytes secret(32);
    return tls::derive_traffic_keys(crypto::HashAlg::Sha256, alg, secret);
}

void BM_SealOpen(benchmark::State& state) {
    auto alg = static_cast<crypto::AeadAlg>(state.range(0));
    tls::TrafficKeys keys = keys_for(alg);
    tls::RecordProtection writer(alg, keys), reader(alg, keys);
    base::Bytes payload(16384, 0x61), record;
    record.reserve(16384 + 64);
    for (auto _ : state) {
        record.clear();
        writer.seal(tls::kContentApplicationData, payload, record);
        auto opened = reader.open(std::span<const std::uint8_t, 5>(record.data(), 5),
                                  std::span<std::uint8_t>(record.data() + 5, record.size() - 5));
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_SealOpen)->Arg(0)->Arg(1)->Arg(2)->ArgName("aes128gcm_aes256gcm_chacha20");

}  // namespace
