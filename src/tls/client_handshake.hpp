#pragma once
// The client side of the TLS 1.3 handshake as a state machine without I/O: records in, records out.
// States are named for what they expect next. A thin driver (tls_stream.hpp) runs it over a socket.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "base/bytes.hpp"
#include "crypto/secret_bytes.hpp"
#include "crypto/x25519.hpp"
#include "tls/certificate_check.hpp"
#include "tls/handshake_error.hpp"
#include "tls/key_schedule.hpp"
#include "tls/reality_signal.hpp"
#include "tls/record_protection.hpp"
#include "tls/transcript.hpp"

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

// The most the encrypted part of a handshake may take, records included: far above any real
// certificate chain, and a bound on what a server can make a connecting client buffer and hash.
inline constexpr std::size_t kMaxEncryptedHandshake = 256 * 1024;

// What an established connection keeps: the protection of both directions and the exporter value.
struct EstablishedKeys {
    std::unique_ptr<RecordProtection> read;             // server application traffic
    std::unique_ptr<RecordProtection> write;            // client application traffic
    crypto::SecretBytes read_secret;                    // server application traffic secret, for KeyUpdate
    crypto::SecretBytes write_secret;                   // client application traffic secret, for KeyUpdate
    crypto::HashAlg hash = crypto::HashAlg::Sha256;     // the suite's hash
    crypto::AeadAlg aead = crypto::AeadAlg::Aes128Gcm;  // the suite's AEAD
    crypto::SecretBytes exporter;                       // exporter value for the configured label and context
    base::Bytes server_session_id;                      // the ServerHello's session id as received
    std::uint16_t cipher_suite = 0;                     // negotiated suite
};

class ClientHandshake {
  public:
    explicit ClientHandshake(HandshakeConfig config);
    ~ClientHandshake();

    // The first ClientHello record.
    base::Bytes start();

    struct Step {
        base::Bytes to_send;                       // records to write before anything else
        bool done = false;                         // the handshake is over
        std::optional<HandshakeError> after_send;  // fails the handshake once to_send is written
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
    // Named for what comes next. Certificate and CertificateVerify come when the server
    // authenticates with a certificate; without one the Finished follows EncryptedExtensions.
    enum class State {
        ExpectServerHello,
        ExpectEncryptedExtensions,
        ExpectCertificate,  // or the Finished
        ExpectCertificateVerify,
        ExpectFinished,
        Established,
    };

    using Result = tl::expected<Step, HandshakeError>;
    Result handle_server_hello(base::ByteView body);
    Result handle_hello_retry(const struct ServerHello& hrr);
    Result handle_encrypted(std::span<const std::uint8_t, kRecordHeaderSize> header,
                            std::span<std::uint8_t> body);
    Result handle_handshake_bytes(base::ByteView fragment);
    // One whole message; a Step with done when it was the server Finished.
    Result handle_handshake_message(base::ByteView message);
    tl::expected<void, HandshakeError> handle_certificate(base::ByteView body);
    Result handle_server_finished(base::ByteView message);
    std::optional<HandshakeError> check_reality_signal() const;
    base::Bytes hello_record(base::ByteView cookie);

    HandshakeConfig config_;                     // what to present and check
    State state_ = State::ExpectServerHello;     // what comes next
    std::array<std::uint8_t, 32> random_{};      // client random
    std::array<std::uint8_t, 32> session_id_{};  // zeros in reality mode, random otherwise
    crypto::X25519KeyPair key_;                  // ephemeral key of the current ClientHello
    std::optional<std::uint16_t> retry_suite_;   // the HelloRetryRequest's suite, once one was handled
    Transcript transcript_;                      // every handshake message so far
    std::size_t encrypted_bytes_ = 0;            // record bytes taken since the ServerHello
    base::Bytes pending_;                    // start of a handshake message that continues in the next record
    std::uint16_t cipher_suite_ = 0;         // chosen by the ServerHello
    base::Bytes server_session_id_;          // as received
    std::unique_ptr<KeySchedule> schedule_;  // after the ServerHello
    crypto::SecretBytes client_hs_secret_;   // client handshake traffic secret
    crypto::SecretBytes server_hs_secret_;   // server handshake traffic secret
    std::unique_ptr<RecordProtection> server_hs_;  // decrypts the encrypted handshake
    ServerAuthentication auth_;                    // Certificate and CertificateVerify, when checked
    bool saw_certificate_ = false;                 // a Certificate message arrived
    EstablishedKeys keys_;                         // handed out at the end
};

}  // namespace zelp::tls
