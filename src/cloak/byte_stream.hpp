#pragma once
// The ordered, reliable byte stream a cloak transport runs on: our TLS client in production, plain
// sockets or memory in tests. One reader and one writer may run at the same time on one strand.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <span>
#include <string>
#include <tl/expected.hpp>

#include "base/bytes.hpp"
#include "base/conn_error.hpp"

namespace zelp::tls {
class TlsStream;
struct StreamError;
}  // namespace zelp::tls

namespace zelp::cloak {

class ByteStream {
  public:
    virtual ~ByteStream() = default;

    // Up to out.size() bytes; 0 at the end of the stream. Errors carry their kind and display text.
    virtual asio::awaitable<tl::expected<std::size_t, base::ConnError>> read_some(
        std::span<std::uint8_t> out) = 0;
    // The next bytes where they lie, at most `max`, valid until the next read; empty at the end of the
    // stream. Streams that hold received data themselves hand it out without a copy.
    virtual asio::awaitable<tl::expected<base::ByteView, base::ConnError>> read_view(std::size_t max);
    // All of the pieces, one after another, flushed, before returning.
    virtual asio::awaitable<tl::expected<void, base::ConnError>> write_pieces(
        std::span<const base::ByteView> pieces) = 0;
    // All of `data`, flushed, before returning.
    asio::awaitable<tl::expected<void, base::ConnError>> write(base::ByteView data);
    // Ends pending and later operations; called on the stream's strand.
    virtual void close() = 0;
    virtual asio::any_io_executor executor() = 0;
    // The TLS session underneath, when there is one (exporter values).
    virtual tls::TlsStream* tls() { return nullptr; }

  private:
    base::Bytes read_scratch_;  // where the default read_view reads to
};

std::unique_ptr<ByteStream> make_tls_byte_stream(std::unique_ptr<tls::TlsStream> tls);

// A record-layer failure as a connection error: I/O keeps what the system said, the rest is protocol.
base::ConnError tls_stream_failure(const tls::StreamError& e);

}  // namespace zelp::cloak
