#pragma once
// The ServerHello (or HelloRetryRequest) as the client reads it:
//
//   type 2 | length u24 | version u16 | random[32] | session_id<0..32> | cipher u16 | compression u8 |
//   extensions<u16>: { type u16 | length u16 | data }

#include <array>
#include <cstdint>
#include <optional>
#include <tl/expected.hpp>

#include "base/bytes.hpp"
#include "tls/handshake_error.hpp"

namespace zelp::tls {

struct ServerHello {
    base::Bytes message;                            // the whole handshake message, header included
    std::array<std::uint8_t, 32> random{};          // server random
    std::size_t session_id_offset = 0;              // where the session id's bytes start in `message`
    base::Bytes session_id;                         // as sent
    std::uint16_t cipher_suite = 0;                 // chosen suite
    bool is_hello_retry_request = false;            // random equals the HelloRetryRequest constant
    std::optional<base::Bytes> supported_versions;  // extension data
    std::optional<base::Bytes> key_share;           // extension data
    std::optional<base::Bytes> cookie;              // extension data (HelloRetryRequest)
};

// `record` is the body of one plaintext handshake record.
tl::expected<ServerHello, HandshakeError> parse_server_hello(base::ByteView record);

}  // namespace zelp::tls
