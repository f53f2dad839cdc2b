#pragma once
// The one ClientHello the client sends: a fixed browser-like layout (cipher suites, extension order and
// bodies), so that connections look like ordinary HTTPS. Only the TLS 1.3 suites and X25519 are
// actually supported; the rest is offered for appearance.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes.hpp"

namespace zelp::tls {

inline constexpr std::array<std::uint16_t, 16> kProfileCipherSuites = {
    0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9,
    0xCCA8, 0xC013, 0xC014, 0x009C, 0x009D, 0x002F, 0x0035, 0x00FF};

inline constexpr std::array<std::uint16_t, 10> kProfileSignatureSchemes = {
    0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201, 0x0203};

inline constexpr std::uint16_t kGroupX25519 = 0x001D;

struct ClientHelloParams {
    std::string_view server_name;                  // SNI
    std::span<const std::uint8_t, 32> random;      // client random
    std::span<const std::uint8_t, 32> session_id;  // legacy session id
    std::span<const std::uint8_t, 32> key_share;   // X25519 public key
    std::span<const std::uint8_t> cookie;          // cookie extension data from a HelloRetryRequest, or empty
};

// The complete handshake message (type 1, 24-bit length, body), without a record header.
base::Bytes encode_client_hello(const ClientHelloParams& p);

}  // namespace zelp::tls
