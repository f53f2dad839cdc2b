#pragma once
// One authenticated connection to a Zelp server: TCP, the client's own TLS 1.3, the masked
// authentication record, then cloak records in both directions. One reader and one writer may run at
// the same time.

#include <tl/expected.hpp>

#include <asio/awaitable.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/ip_addr.hpp"
#include "cloak/transport_error.hpp"
#include "crypto/uuid.hpp"
#include "tls/certificate_check.hpp"
#include "tls/tls_stream.hpp"

namespace zelp::cloak {

enum class TlsMode { Standard, Reality };

struct TransportParams {
    std::string server_name;                                   // SNI: `sni`, or `masquerade_domain` in reality mode
    tls::TrustConfig trust;                                    // certificate check
    std::optional<std::array<std::uint8_t, 32>> reality_key;   // the server's X25519 key, reality mode only
    crypto::Uuid uuid{};                                       // client identity
    TlsMode mode = TlsMode::Standard;                          // for status output
};

class CloakTransport {
public:
    CloakTransport(std::unique_ptr<tls::TlsStream> tls, base::SocketAddr peer, TlsMode mode);

    const base::SocketAddr& peer() const { return peer_; }
    TlsMode mode() const { return mode_; }
    // The TLS exporter value of the handshake (for keys derived later, e.g. native UDP).
    tls::TlsStream& tls() { return *tls_; }

    asio::awaitable<tl::expected<void, TransportError>> write_record(base::ByteView frame);
    // The next frame, padding dropped.
    asio::awaitable<tl::expected<base::Bytes, TransportError>> read_record();

private:
    asio::awaitable<tl::expected<void, TransportError>> read_exact(std::span<std::uint8_t> out);

    std::unique_ptr<tls::TlsStream> tls_;  // the protected byte stream
    base::SocketAddr peer_;                // as seen on the socket
    TlsMode mode_;                         // standard or reality
    base::Bytes write_buffer_;             // header and frame of the record being written
};

// TCP connect (TCP_NODELAY, keep-alive after 25 s idle), handshake, exporter checks, auth record.
asio::awaitable<tl::expected<std::unique_ptr<CloakTransport>, TransportError>> connect_transport(
    base::SocketAddr server, TransportParams params);

}  // namespace zelp::cloak
