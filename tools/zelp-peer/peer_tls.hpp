#pragma once
// libssl on the server side (TLS 1.3 only), driven through memory BIOs over a blocking socket so that
// the ServerHello can be rewritten before it leaves: in reality mode the first 16 bytes of its session
// id become the REALITY signal. libssl keeps hashing its own (echoed) session id, which is exactly the
// normalised ServerHello the client hashes.
//
// One thread reads; any thread may write. Writes are sealed in order under one lock and sent by a
// sender thread, so a slow client never blocks the reader.

#include <openssl/ssl.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tl/expected.hpp>

#include "base/bytes.hpp"
#include "peer_options.hpp"

namespace zelp::peer {

class TlsContext {
  public:
    // Loads --cert/--key, or makes a self-signed certificate for --name.
    static tl::expected<std::unique_ptr<TlsContext>, std::string> create(const PeerOptions& options);
    ~TlsContext();

    SSL_CTX* ctx() const { return ctx_; }
    const std::optional<std::array<std::uint8_t, 32>>& reality_private() const { return reality_private_; }

  private:
    TlsContext() = default;
    SSL_CTX* ctx_ = nullptr;
    std::optional<std::array<std::uint8_t, 32>> reality_private_;
};

class TlsChannel {
  public:
    TlsChannel(const TlsContext& context, int fd);
    ~TlsChannel();
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    // Runs the handshake; the error text on failure. Starts the sender on success.
    std::optional<std::string> handshake();
    // Reader side (one thread): exactly n plaintext bytes; false at the end or on an error.
    bool read_exact(std::uint8_t* out, std::size_t n);
    // Any thread: queued in order; false once the connection failed or closed.
    bool write(base::ByteView data);
    // RFC 8446 exporter with a context.
    bool export_keying_material(std::string_view label, std::string_view context,
                                std::span<std::uint8_t> out);
    // Ends both directions: the reader sees the end, writers fail.
    void close();

    // libssl's ClientHello callback: keeps the client random and X25519 share for the signal.
    static int on_client_hello(SSL* ssl, int* alert, void* arg);

  private:
    bool fill_plaintext();
    void queue_output_locked();  // caller holds ssl_mutex_
    void sign_server_hello(base::Bytes& flight);
    void run_sender();

    SSL* ssl_ = nullptr;
    BIO* rbio_ = nullptr;  // network bytes in
    BIO* wbio_ = nullptr;  // network bytes out
    int fd_ = -1;          // the TCP connection
    std::optional<std::array<std::uint8_t, 32>> reality_private_;
    base::Bytes client_random_;                                 // from the ClientHello, for the signal
    std::optional<std::array<std::uint8_t, 32>> client_share_;  // the client's X25519 key share
    bool signed_ = false;                                       // the ServerHello carries the signal

    std::mutex ssl_mutex_;                   // guards ssl_ and the BIOs
    std::array<std::uint8_t, 16384> plain_;  // one decrypted record (reader only)
    std::size_t plain_len_ = 0;              // bytes of it filled
    std::size_t plain_pos_ = 0;              // bytes of it consumed

    std::mutex send_mutex_;  // guards the fields below
    std::condition_variable send_cv_;
    std::deque<base::Bytes> send_queue_;  // sealed records, in order
    std::size_t queued_bytes_ = 0;
    bool send_closed_ = false;
    std::thread sender_;
    std::once_flag sender_joined_;
};

}  // namespace zelp::peer
