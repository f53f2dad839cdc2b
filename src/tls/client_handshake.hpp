#pragma once
// The client side of the TLS 1.3 handshake as a state machine without I/O: records in, records out.
// States are named for what they expect next. A thin driver (tls_stream.hpp) runs it over a socket.

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "crypto/secret_bytes.hpp"
#include "crypto/x25519.hpp"
#include "tls/certificate_check.hpp"
#include "tls/handshake_error.hpp"
#include "tls/key_schedule.hpp"
#include "tls/reality_signal.hpp"
#include "tls/record_protection.hpp"

namespace zelp::tls {

struct HandshakeConfig {
    std::string server_name;                            // SNI
    TrustConfig trust;                                  // certificate check; none skips it
    bool reality = false;                               // camouflaged mode with the REALITY signal
    std::array<std::uint8_t, 32> reality_public_key{};  // the server's X25519 key (reality only)
    std::string exporter_label;                         // TLS exporter label
    base::Bytes exporter_context;                       // TLS exporter context
    std::size_t exporter_length = 32;                   // bytes of exporter value
};

// What an established connection keeps: the protection of both directions and the exporter value.
struct EstablishedKeys {
    std::unique_ptr<RecordProtection> read;   // server application traffic
    std::unique_ptr<RecordProtection> write;  // client application traffic
    crypto::SecretBytes exporter;             // exporter value for the configured label and context
    base::Bytes server_session_id;            // the ServerHello's session id as received
    std::uint16_t cipher_suite = 0;           // negotiated suite
};

class ClientHandshake {
public:
    explicit ClientHandshake(HandshakeConfig config);
    ~ClientHandshake();

    // The first ClientHello record.
    base::Bytes start();

    struct Step {
        base::Bytes to_send;                        // records to write before anything else
        bool done = false;                          // the handshake is over
        std::optional<HandshakeError> after_send;   // fails the handshake once to_send is written
    };
    // One record from the server: its 5-byte header and body (the body is decrypted in place).
    tl::expected<Step, HandshakeError> handle_record(std::span<const std::uint8_t, kRecordHeaderSize> header,
                                                     std::span<std::uint8_t> body);

    // After the last Step with done and no after_send.
    EstablishedKeys take_keys();

    // The client random and the public key of the current ClientHello (what a server sees).
    const std::array<std::uint8_t, 32>& client_random() const { return random_; }
    const std::array<std::uint8_t, 32>& client_public_key() const { return key_.public_key; }

private:
    enum class State { ExpectServerHello, ExpectEncryptedHandshake, Established };

    tl::expected<Step, HandshakeError> handle_server_hello(base::ByteView body);
    tl::expected<Step, HandshakeError> handle_hello_retry(const struct ServerHello& hrr);
    tl::expected<Step, HandshakeError> handle_encrypted(std::span<const std::uint8_t, kRecordHeaderSize> header,
                                                        std::span<std::uint8_t> body);
    tl::expected<std::optional<Step>, HandshakeError> handle_handshake_message(base::ByteView message);
    tl::expected<Step, HandshakeError> handle_server_finished(base::ByteView verify_data);
    std::optional<HandshakeError> check_reality_signal() const;
    base::Bytes transcript_hash() const;
    base::Bytes hello_record(base::ByteView cookie);

    HandshakeConfig config_;                  // what to present and check
    State state_ = State::ExpectServerHello;  // what comes next
    std::array<std::uint8_t, 32> random_{};   // client random
    std::array<std::uint8_t, 32> session_id_{};  // zeros in reality mode, random otherwise
    crypto::X25519KeyPair key_;               // ephemeral key of the current ClientHello
    bool retried_ = false;                    // a HelloRetryRequest was handled
    base::Bytes transcript_;                  // every handshake message so far, concatenated
    std::uint16_t cipher_suite_ = 0;          // chosen by the ServerHello
    base::Bytes server_session_id_;           // as received
    std::unique_ptr<KeySchedule> schedule_;   // after the ServerHello
    crypto::SecretBytes client_hs_secret_;    // client handshake traffic secret
    crypto::SecretBytes server_hs_secret_;    // server handshake traffic secret
    std::unique_ptr<RecordProtection> server_hs_;  // decrypts the encrypted handshake
    ServerAuthentication auth_;               // Certificate and CertificateVerify, when checked
    bool saw_certificate_ = false;            // a Certificate message arrived
    EstablishedKeys keys_;                    // handed out at the end
};

}  // namespace zelp::tls
