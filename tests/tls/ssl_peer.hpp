#pragma once
// OpenSSL's TLS 1.3 server (libssl) in memory, the independent peer our client is judged against, and
// a driver that runs our ClientHandshake against it record by record.

#include <openssl/ssl.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "tls/client_handshake.hpp"
#include "tls/pki.hpp"

namespace zelp::tls::testing_peer {

struct ServerOptions {
    std::string ciphersuite = "TLS_AES_128_GCM_SHA256";  // the one suite the server accepts
    testing_pki::Key key;                                // the server's key
    std::vector<testing_pki::Cert> chain;                // leaf first, then intermediates
};

class MemoryTlsServer {
  public:
    explicit MemoryTlsServer(const ServerOptions& options);
    ~MemoryTlsServer();

    // Feeds what the client sent, lets the server run, returns what the server sends back.
    base::Bytes exchange(base::ByteView from_client);
    bool handshake_done() const;
    std::optional<std::uint16_t> negotiated_suite() const;
    base::Bytes export_keying_material(std::string_view label, base::ByteView context, std::size_t length);
    void write(base::ByteView data);  // queued; the records come out of the next exchange()
    base::Bytes read_available();     // application data received so far
    // SERVER_HANDSHAKE_TRAFFIC_SECRET from the key log, to let a test play man in the middle.
    const base::Bytes& server_handshake_secret() const { return server_hs_secret_; }

  private:
    static void keylog(const SSL* ssl, const char* line);
    base::Bytes drain();

    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* network_ = nullptr;  // our end of the BIO pair
    base::Bytes server_hs_secret_;
    base::Bytes app_in_;       // application data the server has read
    base::Bytes pending_out_;  // records the server wrote that no exchange() has returned yet
};

// Splits a byte stream into whole records; leaves a partial record in `buffer`.
std::vector<base::Bytes> take_records(base::Bytes& buffer);

struct HandshakeOutcome {
    std::optional<HandshakeError> error;  // how our client failed, if it did
    bool sent_finished = false;           // the client Finished was produced
    std::optional<EstablishedKeys> keys;  // on success
    base::Bytes server_after;             // what the server sent after our Finished (session tickets)
};

// Server-to-client records pass through `tamper` (may be empty) before our client sees them.
// Every client flight is shown to `observe_client` (may be empty).
using Tamper = std::function<void(base::Bytes& record)>;
using ObserveClient = std::function<void(const base::Bytes& flight)>;
HandshakeOutcome run_handshake(ClientHandshake& client, MemoryTlsServer& server, const Tamper& tamper = {},
                               const ObserveClient& observe_client = {});

}  // namespace zelp::tls::testing_peer
