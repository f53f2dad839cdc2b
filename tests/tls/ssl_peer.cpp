/*
 * Wraps a libssl TLS 1.3 server whose network side is one end of an in-memory BIO pair, so tests
 * move every byte themselves through exchange(). drain() collects the records the server writes,
 * application data it reads lands in app_in_, and output that had to leave the pair during write()
 * waits in pending_out_ until the next exchange(). run_handshake drives a ClientHandshake against
 * it, cutting the server's output into whole records with take_records.
 */
#include "tls/ssl_peer.hpp"

#include <openssl/err.h>

#include <cstring>
#include <stdexcept>

#include "base/hex.hpp"

namespace zelp::tls::testing_peer {

MemoryTlsServer::MemoryTlsServer(const ServerOptions& options) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    // Minimum and maximum are both pinned to TLS 1.3.
    SSL_CTX_set_max_proto_version(ctx_, TLS1_3_VERSION);
    if (SSL_CTX_set_ciphersuites(ctx_, options.ciphersuite.c_str()) != 1)
        throw std::runtime_error("ciphersuite");
    SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
    SSL_CTX_set_keylog_callback(ctx_, &MemoryTlsServer::keylog);
    if (SSL_CTX_use_certificate(ctx_, options.chain.at(0).get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, options.key.get()) != 1) {
        throw std::runtime_error("server certificate");
    }
    // Chain entries after the leaf are added as extra certificates.
    for (std::size_t i = 1; i < options.chain.size(); ++i)
        SSL_CTX_add1_chain_cert(ctx_, options.chain[i].get());
    ssl_ = SSL_new(ctx_);
    // Index 0 of the SSL's ex_data holds this object for the static keylog callback.
    SSL_set_ex_data(ssl_, 0, this);
    BIO* internal = nullptr;
    // Each half of the pair buffers 1 MiB; the server reads and writes internal, and the test uses
    // network_.
    BIO_new_bio_pair(&internal, 1 << 20, &network_, 1 << 20);
    SSL_set_bio(ssl_, internal, internal);
    SSL_set_accept_state(ssl_);
}

MemoryTlsServer::~MemoryTlsServer() {
    SSL_free(ssl_);
    BIO_free(network_);
    SSL_CTX_free(ctx_);
}

// Key log lines are a label, the client random and a hex secret; only the server handshake secret
// is kept, and unreadable hex leaves it empty.
void MemoryTlsServer::keylog(const SSL* ssl, const char* line) {
    auto* self = static_cast<MemoryTlsServer*>(SSL_get_ex_data(ssl, 0));
    std::string_view l(line);
    constexpr std::string_view kPrefix = "SERVER_HANDSHAKE_TRAFFIC_SECRET ";
    if (!l.starts_with(kPrefix)) return;
    l.remove_prefix(kPrefix.size());
    l.remove_prefix(l.find(' ') + 1);  // the client random
    self->server_hs_secret_ = base::from_hex(l).value_or(base::Bytes{});
}

base::Bytes MemoryTlsServer::drain() {
    base::Bytes out;
    char buf[16384];
    int n;
    while ((n = BIO_read(network_, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    return out;
}

base::Bytes MemoryTlsServer::exchange(base::ByteView from_client) {
    std::size_t off = 0;
    // Records queued by write() come first, ahead of anything this call produces.
    base::Bytes out = std::move(pending_out_);
    pending_out_.clear();
    // A do-while, so the server runs once even on empty input; when the pair fills, each pass
    // drains the output and then writes more of the input.
    do {
        while (off < from_client.size()) {
            int n = BIO_write(network_, from_client.data() + off, static_cast<int>(from_client.size() - off));
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        // Until the handshake completes this steps it; once complete, the same pass reads any
        // application data.
        if (!SSL_is_init_finished(ssl_)) SSL_do_handshake(ssl_);
        if (SSL_is_init_finished(ssl_)) {
            char buf[16384];
            int n;
            while ((n = SSL_read(ssl_, buf, sizeof buf)) > 0) app_in_.insert(app_in_.end(), buf, buf + n);
        }
        // Drops whatever is left in OpenSSL's error queue before the next call.
        ERR_clear_error();
        base::Bytes more = drain();
        out.insert(out.end(), more.begin(), more.end());
    } while (off < from_client.size());
    return out;
}

bool MemoryTlsServer::handshake_done() const {
    return SSL_is_init_finished(ssl_) == 1;
}

std::optional<std::uint16_t> MemoryTlsServer::negotiated_suite() const {
    const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
    if (!c) return std::nullopt;
    return static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(c));
}

base::Bytes MemoryTlsServer::export_keying_material(std::string_view label, base::ByteView context,
                                                    std::size_t length) {
    base::Bytes out(length);
    // use_context is 1, so the context is passed even when empty.
    if (SSL_export_keying_material(ssl_, out.data(), length, label.data(), label.size(), context.data(),
                                   context.size(), 1) != 1) {
        throw std::runtime_error("export");
    }
    return out;
}

// Writes in chunks of at most 64 KiB; on WANT_WRITE the pair is emptied into pending_out_ and the
// same chunk is tried again, and any other error throws.
void MemoryTlsServer::write(base::ByteView data) {
    std::size_t off = 0;
    while (off < data.size()) {
        int n = SSL_write(ssl_, data.data() + off,
                          static_cast<int>(std::min<std::size_t>(data.size() - off, 1 << 16)));
        if (n <= 0) {
            if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_WRITE) throw std::runtime_error("SSL_write");
            base::Bytes more = drain();  // make room in the pair
            pending_out_.insert(pending_out_.end(), more.begin(), more.end());
            continue;
        }
        off += static_cast<std::size_t>(n);
    }
}

base::Bytes MemoryTlsServer::read_available() {
    // One server pass with no input, to pick up application data already sent.
    exchange({});
    base::Bytes out = std::move(app_in_);
    app_in_.clear();
    return out;
}

// A 5-byte header with the 16-bit length in bytes 3 and 4; the consumed prefix is erased.
std::vector<base::Bytes> take_records(base::Bytes& buffer) {
    std::vector<base::Bytes> records;
    std::size_t at = 0;
    while (buffer.size() - at >= 5) {
        std::size_t len = static_cast<std::size_t>(buffer[at + 3] << 8 | buffer[at + 4]);
        if (buffer.size() - at < 5 + len) break;
        records.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                             buffer.begin() + static_cast<std::ptrdiff_t>(at + 5 + len));
        at += 5 + len;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
    return records;
}

HandshakeOutcome run_handshake(ClientHandshake& client, MemoryTlsServer& server, const Tamper& tamper,
                               const ObserveClient& observe_client) {
    HandshakeOutcome outcome;
    base::Bytes to_server = client.start();
    base::Bytes from_server;
    // At most 20 rounds; a round with no whole record also ends the loop, and both end in the io
    // error below.
    for (int rounds = 0; rounds < 20; ++rounds) {
        if (observe_client && !to_server.empty()) observe_client(to_server);
        base::Bytes got = server.exchange(to_server);
        to_server.clear();
        from_server.insert(from_server.end(), got.begin(), got.end());
        auto records = take_records(from_server);
        if (records.empty()) break;
        for (base::Bytes& record : records) {
            // tamper may change the record in place before the client sees it.
            if (tamper) tamper(record);
            std::span<const std::uint8_t, 5> header(record.data(), 5);
            auto step =
                client.handle_record(header, std::span<std::uint8_t>(record.data() + 5, record.size() - 5));
            if (!step) {
                outcome.error = step.error();
                return outcome;
            }
            to_server.insert(to_server.end(), step->to_send.begin(), step->to_send.end());
            // On the client's Finished its last flight goes to the server, and the reply is kept
            // in server_after.
            if (step->done) {
                outcome.sent_finished = true;
                outcome.server_after = server.exchange(to_server);
                // An after_send error takes precedence; take_keys is called only on a clean
                // finish.
                if (step->after_send) {
                    outcome.error = step->after_send;
                } else {
                    outcome.keys = client.take_keys();
                }
                return outcome;
            }
        }
    }
    outcome.error = HandshakeError::io("handshake did not complete");
    return outcome;
}

}  // namespace zelp::tls::testing_peer
