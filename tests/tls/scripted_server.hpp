#pragma once
// A TLS 1.3 server written for tests from the RFC 8446 message layouts: it answers a ClientHello (or
// first asks for another with a HelloRetryRequest) and lets a test shape every message of its encrypted
// flight and the records that carry them. Where libssl cannot be made to misbehave, this server can.
// No GoogleTest here: the handshake fuzz target drives it too.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "crypto/x25519.hpp"
#include "tls/client_handshake.hpp"
#include "tls/pki.hpp"
#include "tls/record_protection.hpp"

namespace zelp::tls::testing_peer {

struct ScriptedOptions {
    std::uint16_t suite = 0x1301;          // 0x1301, 0x1302 or 0x1303
    bool hello_retry = false;              // answer the first ClientHello with a HelloRetryRequest
    std::uint16_t retry_suite = 0;         // the HelloRetryRequest's suite; 0: the same as `suite`
    testing_pki::Key key;                  // signs the CertificateVerify; none: no Certificate is sent
    std::vector<testing_pki::Cert> chain;  // leaf first
    std::uint16_t signature_scheme = 0;    // the scheme named in the CertificateVerify; 0: the key's own
};

class ScriptedTlsServer {
  public:
    explicit ScriptedTlsServer(ScriptedOptions options);
    ~ScriptedTlsServer();

    // The answer to one ClientHello record: a HelloRetryRequest or the ServerHello, as a plaintext
    // record. Empty when the ClientHello cannot be read.
    base::Bytes answer(base::ByteView client_hello_record);

    // The encrypted flight: EncryptedExtensions, Certificate and CertificateVerify (with a key),
    // Finished; each a whole handshake message with its 4-byte header.
    std::vector<base::Bytes> flight();
    // Makes the last message a Finished that is valid over the messages before it.
    void refinish(std::vector<base::Bytes>& messages) const;
    // The messages in records of at most `fragment` bytes of handshake data each; from here on they
    // are the server's transcript.
    base::Bytes protect(const std::vector<base::Bytes>& messages, std::size_t fragment = kMaxPlaintext);
    // One more record under the handshake key with any inner type.
    base::Bytes seal(base::ByteView plain, std::uint8_t inner_type);

    // The client's Finished record: true when its verify_data is right; then the application keys and
    // the exporter are ready.
    bool take_client_finished(base::ByteView record);
    RecordProtection& to_client() { return *app_write_; }
    RecordProtection& from_client() { return *app_read_; }
    base::Bytes exporter(std::string_view label, base::ByteView context, std::size_t length) const;

  private:
    crypto::HashAlg hash_alg() const;
    base::Bytes transcript_hash(base::ByteView extra = {}) const;
    base::Bytes certificate_verify(base::ByteView through_certificate) const;

    ScriptedOptions options_;
    base::Bytes transcript_;                      // plain bytes; this side has no need for speed
    bool retried_ = false;                        // the HelloRetryRequest was sent
    crypto::X25519KeyPair key_;                   // the server's key share
    std::unique_ptr<KeySchedule> schedule_;       // after the ServerHello
    crypto::SecretBytes server_hs_, client_hs_;   // handshake traffic secrets
    crypto::SecretBytes master_transcript_hash_;  // hash through the server Finished
    std::unique_ptr<RecordProtection> hs_write_;  // server handshake records
    std::unique_ptr<RecordProtection> app_write_, app_read_;
    crypto::SecretBytes exporter_master_;
};

// Feeds a byte stream of records to the client until it fails, finishes or runs out of whole records.
struct FeedResult {
    std::optional<HandshakeError> error;  // how the client failed
    bool done = false;                    // the client sent its Finished
    base::Bytes to_send;                  // what the client wrote
    std::size_t records_used = 0;         // records handed to the client
};
FeedResult feed_records(ClientHandshake& client, base::ByteView stream);

}  // namespace zelp::tls::testing_peer
