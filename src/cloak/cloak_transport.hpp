#pragma once
// One authenticated connection to a Zelp server: TCP, the client's own TLS 1.3, the masked
// authentication record, then cloak records in both directions. One reader and one writer may run at
// the same time.

#include <array>
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "base/bytes.hpp"
#include "base/ip_addr.hpp"
#include "cloak/byte_stream.hpp"
#include "cloak/transport_error.hpp"
#include "crypto/uuid.hpp"
#include "tls/certificate_check.hpp"
#include "tls/tls_stream.hpp"

namespace zelp::cloak {

enum class TlsMode { Standard, Reality };

struct TransportParams {
    std::string server_name;  // SNI: `sni`, or `masquerade_domain` in reality mode
    tls::TrustConfig trust;   // certificate check
    std::optional<std::array<std::uint8_t, 32>> reality_key;  // the server's X25519 key, reality mode only
    crypto::Uuid uuid{};                                      // client identity
    TlsMode mode = TlsMode::Standard;                         // for status output
};

// One outgoing frame in two parts (a header and its payload), joined only on the wire.
struct FramePieces {
    FramePieces() = default;
    FramePieces(base::ByteView h, base::ByteView b) : head(h), body(b) {}
    base::ByteView head;  // first bytes of the frame
    base::ByteView body;  // the rest
};

class CloakTransport {
  public:
    CloakTransport(std::unique_ptr<ByteStream> stream, base::SocketAddr peer, TlsMode mode);

    const base::SocketAddr& peer() const { return peer_; }
    TlsMode mode() const { return mode_; }
    // The TLS session (exporter values for keys derived later, e.g. native UDP); null over plain streams.
    tls::TlsStream* tls() { return stream_->tls(); }
    asio::any_io_executor executor() { return stream_->executor(); }
    // Ends the pending read and write; call on the transport's strand.
    void close() { stream_->close(); }

    asio::awaitable<tl::expected<void, TransportError>> write_record(base::ByteView frame);
    // One record whose frame is `head` followed by `body`, without joining them first.
    asio::awaitable<tl::expected<void, TransportError>> write_record(base::ByteView head,
                                                                     base::ByteView body);
    // One record per frame, all written together: nothing is copied, and a burst goes out in few
    // system calls. A frame too large for a record fails the call before anything is written.
    asio::awaitable<tl::expected<void, TransportError>> write_records(std::span<const FramePieces> frames);
    // The next frame, padding dropped.
    asio::awaitable<tl::expected<base::Bytes, TransportError>> read_record();
    // The next frame split in two: its first head.size() bytes (or fewer, for a shorter frame) go into
    // `head`, the rest into `tail` (resized to fit). Returns the frame length.
    asio::awaitable<tl::expected<std::size_t, TransportError>> read_record(std::span<std::uint8_t> head,
                                                                           base::Bytes& tail);

  private:
    asio::awaitable<tl::expected<void, TransportError>> read_exact(std::span<std::uint8_t> out);
    // Reads exactly n bytes and appends them to *out; with no out they are dropped (padding).
    asio::awaitable<tl::expected<void, TransportError>> append_exact(std::size_t n, base::Bytes* out);

    std::unique_ptr<ByteStream> stream_;  // the protected byte stream
    base::SocketAddr peer_;               // as seen on the socket
    TlsMode mode_;                        // standard or reality
    // Record headers and the piece list of the records being written; capacity kept between writes.
    std::vector<std::array<std::uint8_t, 4>> write_headers_;
    std::vector<base::ByteView> write_pieces_;
};

// TCP connect (TCP_NODELAY, keep-alive after 25 s idle), handshake, exporter checks, auth record.
asio::awaitable<tl::expected<std::unique_ptr<CloakTransport>, TransportError>> connect_transport(
    base::SocketAddr server, TransportParams params);

}  // namespace zelp::cloak
