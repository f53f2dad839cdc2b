#pragma once
// The TLS client over a TCP socket: a thin coroutine drives ClientHandshake, then TlsStream protects
// application data. One reader and one writer may run at the same time (the transport above runs one
// of each); everything happens on the connection's strand.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "base/bytes.hpp"
#include "tls/client_handshake.hpp"
#include "tls/handshake_error.hpp"

namespace zelp::tls {

// A failure of the record layer after the handshake.
struct StreamError {
    enum class Kind { Io, TooLarge, Truncated, Alert, Decrypt, UnexpectedType };
    Kind kind;         // what happened
    std::string text;  // the display text
    int os_code = 0;   // Io from the system: its errno
    const std::string& display() const { return text; }
};

class TlsStream {
  public:
    TlsStream(asio::ip::tcp::socket socket, EstablishedKeys keys);

    asio::ip::tcp::socket& socket() { return socket_; }
    const crypto::SecretBytes& exporter() const { return keys_.exporter; }
    // Wipes the exporter value once its one use is over.
    void drop_exporter() { keys_.exporter = crypto::SecretBytes(); }
    const base::Bytes& server_session_id() const { return keys_.server_session_id; }
    std::uint16_t cipher_suite() const { return keys_.cipher_suite; }

    // Up to out.size() bytes of application data; 0 at end of data (the peer sent close_notify or
    // closed between records).
    asio::awaitable<tl::expected<std::size_t, StreamError>> read_some(std::span<std::uint8_t> out);
    // The next application data in place, at most `max` bytes, valid until the next read; empty at
    // end of data. Saves the copy read_some makes.
    asio::awaitable<tl::expected<base::ByteView, StreamError>> read_view(std::size_t max);
    // All of `data`, as records of at most 16,384 bytes, in order, fully written before returning.
    asio::awaitable<tl::expected<void, StreamError>> write(base::ByteView data);
    // The pieces one after another, as if joined: records are filled across piece boundaries, sealed
    // straight from the pieces, and several go out with one system call.
    asio::awaitable<tl::expected<void, StreamError>> write_pieces(std::span<const base::ByteView> pieces);

  private:
    asio::awaitable<tl::expected<bool, StreamError>> read_record();  // false at end of data
    // At least n unused bytes in rx_; false when the peer ended the stream first.
    asio::awaitable<tl::expected<bool, StreamError>> buffer_at_least(std::size_t n);
    // Post-handshake handshake messages: session tickets are dropped, KeyUpdate is followed.
    tl::expected<void, StreamError> handle_post_handshake(std::span<const std::uint8_t> fragment);
    void handle_key_update(bool update_requested);
    // The KeyUpdate this side owes, sealed into write_buffer_ ahead of the next data.
    void send_owed_key_update();

    // Received bytes are read in bulk, several records per system call when they are there.
    static constexpr std::size_t kReceiveBuffer = 4 * (kRecordHeaderSize + kMaxCiphertext);
    // Records sealed into one buffer and written with one call: a burst of frames costs a system
    // call per 256 KiB rather than one per record.
    static constexpr std::size_t kRecordsPerWrite = 16;
    static constexpr std::size_t kWriteBuffer = (kRecordsPerWrite + 1) * sealed_record_size(kMaxPlaintext);

    asio::ip::tcp::socket socket_;       // the TCP connection
    EstablishedKeys keys_;               // protection of both directions
    base::Bytes rx_;                     // bytes from the socket; records are decrypted in place here
    std::size_t rx_start_ = 0;           // first byte not yet parsed
    std::size_t rx_end_ = 0;             // end of the bytes received
    std::span<std::uint8_t> plaintext_;  // the part of the current record not yet handed out
    // Sealed records waiting for one write. Allocated once and left uninitialised: its pages are
    // touched only as far as the largest burst so far reached.
    std::unique_ptr<std::uint8_t[]> write_buffer_;
    std::size_t write_length_ = 0;  // bytes of write_buffer_ in use
    base::Bytes post_handshake_;    // a post-handshake message that continues in the next record
    bool key_update_owed_ = false;  // the server asked for a KeyUpdate; sent before the next data
    bool closed_ = false;           // close_notify arrived: end of data from now on
};

// Runs the handshake on `socket`; on success the socket moves into the returned stream.
asio::awaitable<tl::expected<std::unique_ptr<TlsStream>, HandshakeError>> run_handshake(
    asio::ip::tcp::socket socket, HandshakeConfig config);

}  // namespace zelp::tls
