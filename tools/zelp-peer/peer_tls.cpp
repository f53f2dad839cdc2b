/*
 * Builds the server SSL_CTX and runs each connection's TLS 1.3 session by hand. handshake() loops
 * SSL_do_handshake, moving bytes between the socket and the memory BIOs, and may rewrite the
 * outgoing ServerHello before sending it. After the handshake, socket writes go through a sender
 * thread: write() seals plaintext under ssl_mutex_, queue_output_locked() queues the records, and
 * run_sender() sends them, while fill_plaintext() feeds received bytes into the read BIO for
 * read_exact(). send_closed_ is the shared stop flag, set by close() or a failed send, after which
 * writers fail. on_client_hello must run before sign_server_hello, because the signal needs the
 * client random and key share it records.
 */
#include "peer_tls.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/ip_addr.hpp"
#include "crypto/x25519.hpp"
#include "tls/reality_signal.hpp"

namespace zelp::peer {

namespace {

// 4 << 20 is 4194304 bytes (4 MiB); write() waits while queued_bytes_ is at or above this, which
// bounds memory per connection when the client reads slowly.
constexpr std::size_t kSendQueueLimit = 4 << 20;  // writers wait beyond this
constexpr std::uint16_t kKeyShareExtension = 51;
constexpr std::uint16_t kGroupX25519 = 0x001d;
// The random of a HelloRetryRequest (RFC 8446, section 4.1.3).
constexpr std::uint8_t kHelloRetryRandom[32] = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// Reports only the oldest entry of the OpenSSL error queue, then clears the rest so that a later
// call does not report this failure again.
std::string ssl_error_text() {
    unsigned long e = ERR_get_error();
    if (e == 0) return "no further detail";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

// Loops because send may take only part of the buffer; EINTR retries, and any other error or a
// zero return counts as failure. MSG_NOSIGNAL stops a closed peer from raising SIGPIPE.
bool send_all(int fd, base::ByteView data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// Returns everything libssl has written to the memory BIO so far as one buffer, or an empty buffer
// when nothing is pending.
base::Bytes drain(BIO* bio) {
    base::Bytes out(static_cast<std::size_t>(BIO_ctrl_pending(bio)));
    if (!out.empty()) BIO_read(bio, out.data(), static_cast<int>(out.size()));
    return out;
}

// A self-signed P-256 certificate naming `name` (a DNS name or an IP address).
tl::expected<void, std::string> use_self_signed(SSL_CTX* ctx, const std::string& name) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert) return tl::unexpected("cannot make a key: " + ssl_error_text());
    // Version value 2 means X.509 v3, which the subjectAltName extension below requires.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(::time(nullptr)));
    // Validity starts an hour back, so a client whose clock runs up to an hour behind still
    // accepts it, and lasts 365 days.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 3600);
    X509_NAME* subject = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, subject);
    X509_set_pubkey(cert, key);
    std::string san = (base::parse_ip(name) ? "IP:" : "DNS:") + name;
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // Issuer and subject are the same certificate, which makes it self-signed.
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
    if (ext) {
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    // The local key and certificate are freed whether or not loading succeeded; the context keeps
    // its own references.
    bool ok = SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) return tl::unexpected("cannot use the self-signed certificate: " + ssl_error_text());
    return {};
}

}  // namespace

tl::expected<std::unique_ptr<TlsContext>, std::string> TlsContext::create(const PeerOptions& options) {
    std::unique_ptr<TlsContext> c(new TlsContext());
    c->ctx_ = SSL_CTX_new(TLS_server_method());
    if (!c->ctx_) return tl::unexpected("SSL_CTX_new: " + ssl_error_text());
    // Only TLS 1.3 is allowed, and zero tickets means no session tickets are sent after the
    // handshake.
    SSL_CTX_set_min_proto_version(c->ctx_, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(c->ctx_, TLS1_3_VERSION);
    SSL_CTX_set_num_tickets(c->ctx_, 0);
    // An empty cert_path selects a self-signed certificate for options.name; otherwise key_path is
    // read as PEM.
    if (!options.cert_path.empty()) {
        if (SSL_CTX_use_certificate_chain_file(c->ctx_, options.cert_path.c_str()) != 1) {
            return tl::unexpected(fmt::format("--cert {}: {}", options.cert_path, ssl_error_text()));
        }
        if (SSL_CTX_use_PrivateKey_file(c->ctx_, options.key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
            return tl::unexpected(fmt::format("--key {}: {}", options.key_path, ssl_error_text()));
        }
    } else if (auto st = use_self_signed(c->ctx_, options.name); !st) {
        return tl::unexpected(st.error());
    }
    c->reality_private_ = options.reality_private;
    // Every channel made from this context runs on_client_hello, which finds its channel through
    // SSL app data rather than the arg pointer.
    SSL_CTX_set_client_hello_cb(c->ctx_, &TlsChannel::on_client_hello, nullptr);
    return c;
}

TlsContext::~TlsContext() {
    SSL_CTX_free(ctx_);
}

TlsChannel::TlsChannel(const TlsContext& context, int fd)
    : fd_(fd), reality_private_(context.reality_private()) {
    ssl_ = SSL_new(context.ctx());
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    // SSL_set_bio hands both memory BIOs to ssl_, so SSL_free releases them; this class itself
    // moves their bytes to and from fd_.
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_accept_state(ssl_);
    SSL_set_app_data(ssl_, this);
}

TlsChannel::~TlsChannel() {
    // close() runs first, so the sender thread is joined before ssl_ is freed and the socket is
    // closed.
    close();
    SSL_free(ssl_);
    ::close(fd_);
}

// Runs before the ServerHello is built. It records the client random and any 32-byte X25519 share,
// and it always lets the handshake continue.
int TlsChannel::on_client_hello(SSL* ssl, int*, void*) {
    auto* self = static_cast<TlsChannel*>(SSL_get_app_data(ssl));
    const unsigned char* random = nullptr;
    std::size_t random_len = SSL_client_hello_get0_random(ssl, &random);
    self->client_random_.assign(random, random + random_len);
    const unsigned char* ext = nullptr;
    std::size_t ext_len = 0;
    // The key_share body starts with a 2-byte list length, which is skipped. Each entry is then a
    // group (2 bytes), a length (2 bytes) and the key bytes.
    if (SSL_client_hello_get0_ext(ssl, kKeyShareExtension, &ext, &ext_len) == 1 && ext_len >= 2) {
        base::ByteReader in(base::ByteView(ext + 2, ext_len - 2));
        while (in.remaining() >= 4) {
            std::uint16_t group = *in.u16();
            std::uint16_t len = *in.u16();
            auto key = in.take(len);
            // A truncated entry ends the scan; if several 32-byte X25519 entries appear, the last
            // one wins.
            if (!key) break;
            if (group == kGroupX25519 && len == 32) {
                self->client_share_.emplace();
                std::copy(key->begin(), key->end(), self->client_share_->begin());
            }
        }
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

void TlsChannel::sign_server_hello(base::Bytes& flight) {
    // record header 5, handshake header 4, version 2, random 32, session id length 1, session id 32
    constexpr std::size_t kSidOffset = 44;
    // Offsets: random at 5+4+2 = 11, the session id length at 11+32 = 43, the id at 44. Record
    // type 22 (handshake) and handshake type 2 (ServerHello) are required; any other flight is
    // left alone, and signed_ stays false so that the next flight is tried.
    if (flight.size() < kSidOffset + 32 || flight[0] != 22 || flight[5] != 2 || flight[43] != 32) return;
    if (std::memcmp(flight.data() + 11, kHelloRetryRandom, 32) == 0) return;  // the real one comes later
    // Set before the key checks, so a missing share or a failed key agreement also ends further
    // attempts.
    signed_ = true;
    if (!client_share_) return;  // nothing to sign with: the client will find no valid signal
    // The shared secret from the server's reality key and the client's share keys the tag over the
    // client random and the original session id.
    auto shared = crypto::x25519_shared(*reality_private_, *client_share_);
    if (!shared) return;
    auto tag =
        tls::reality_signal_tag(*shared, client_random_, base::ByteView(flight.data() + kSidOffset, 32));
    std::copy(tag.begin(), tag.end(), flight.begin() + kSidOffset);
}

std::optional<std::string> TlsChannel::handshake() {
    std::uint8_t buf[16384];
    for (;;) {
        int r = SSL_do_handshake(ssl_);
        base::Bytes out = drain(wbio_);
        if (reality_private_ && !signed_) sign_server_hello(out);
        // Output is sent before r is checked, so the final flight or an alert still reaches the
        // client.
        if (!out.empty() && !send_all(fd_, out)) return "connection lost during the handshake";
        if (r == 1) break;
        int err = SSL_get_error(ssl_, r);
        if (err != SSL_ERROR_WANT_READ) return ssl_error_text();
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return "connection closed during the handshake";
        BIO_write(rbio_, buf, static_cast<int>(n));
    }
    // The sender starts only now; until this point handshake() writes to fd_ directly.
    sender_ = std::thread([this] { run_sender(); });
    return std::nullopt;
}

bool TlsChannel::fill_plaintext() {
    std::uint8_t net[65536];
    for (;;) {
        {
            std::lock_guard lock(ssl_mutex_);
            // ssl_mutex_ covers only the libssl calls, not the blocking recv, so writers can seal
            // records while the reader waits.
            int r = SSL_read(ssl_, plain_.data(), static_cast<int>(plain_.size()));
            // SSL_read can produce output of its own, which would stay in wbio_ unless it is
            // queued here.
            if (BIO_ctrl_pending(wbio_) > 0) queue_output_locked();  // e.g. a key update answer
            if (r > 0) {
                plain_len_ = static_cast<std::size_t>(r);
                plain_pos_ = 0;
                return true;
            }
            // Any result other than needing more input, including a clean close_notify, ends
            // reading.
            if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) return false;
        }
        ssize_t n = ::recv(fd_, net, sizeof net, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        std::lock_guard lock(ssl_mutex_);
        BIO_write(rbio_, net, static_cast<int>(n));
    }
}

bool TlsChannel::read_exact(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        // When a record is used up, both counters reset and one more record is decrypted. For
        // example, n = 10 with 4 bytes left copies those 4, then 6 from the next record.
        if (plain_pos_ >= plain_len_) {
            plain_len_ = plain_pos_ = 0;
            if (!fill_plaintext()) return false;
        }
        std::size_t take = std::min(n, plain_len_ - plain_pos_);
        std::memcpy(out, plain_.data() + plain_pos_, take);
        plain_pos_ += take;
        out += take;
        n -= take;
    }
    return true;
}

// Lock order is ssl_mutex_ then send_mutex_. After a close, sealed bytes are still drained from
// wbio_ but are dropped.
void TlsChannel::queue_output_locked() {
    base::Bytes out = drain(wbio_);
    std::lock_guard lock(send_mutex_);
    if (send_closed_) return;
    queued_bytes_ += out.size();
    send_queue_.push_back(std::move(out));
    send_cv_.notify_all();
}

bool TlsChannel::write(base::ByteView data) {
    {
        std::unique_lock lock(send_mutex_);
        // The limit is checked before sealing, so a single write can push the total past 4 MiB.
        send_cv_.wait(lock, [&] { return queued_bytes_ < kSendQueueLimit || send_closed_; });
        if (send_closed_) return false;
    }
    // Sealing and queueing under one lock keeps the queued records in the order libssl numbered
    // them.
    std::lock_guard lock(ssl_mutex_);
    if (SSL_write(ssl_, data.data(), static_cast<int>(data.size())) <= 0) return false;
    queue_output_locked();
    return true;
}

void TlsChannel::run_sender() {
    for (;;) {
        base::Bytes chunk;
        {
            std::unique_lock lock(send_mutex_);
            send_cv_.wait(lock, [&] { return !send_queue_.empty() || send_closed_; });
            // Returns only when the channel is closed and the queue is empty, so records queued
            // before close() still go out.
            if (send_queue_.empty()) return;
            chunk = std::move(send_queue_.front());
            send_queue_.pop_front();
        }
        bool ok = send_all(fd_, chunk);
        std::lock_guard lock(send_mutex_);
        // The count drops only after the send, so the limit also covers bytes in flight; the
        // notify wakes blocked writers.
        queued_bytes_ -= chunk.size();
        send_cv_.notify_all();
        // On a failed send the rest of the queue is dropped and the socket shut down, so the
        // reader's recv returns and read_exact fails.
        if (!ok) {
            send_closed_ = true;
            send_queue_.clear();
            ::shutdown(fd_, SHUT_RDWR);
            return;
        }
    }
}

bool TlsChannel::export_keying_material(std::string_view label, std::string_view context,
                                        std::span<std::uint8_t> out) {
    std::lock_guard lock(ssl_mutex_);
    // The final 1 tells libssl to use the context argument, so an empty context still differs from
    // having no context.
    return SSL_export_keying_material(ssl_, out.data(), out.size(), label.data(), label.size(),
                                      reinterpret_cast<const unsigned char*>(context.data()), context.size(),
                                      1) == 1;
}

void TlsChannel::close() {
    {
        std::lock_guard lock(send_mutex_);
        send_closed_ = true;
        send_cv_.notify_all();
    }
    // What was queued before the close still goes out, then both directions end.
    std::call_once(sender_joined_, [this] {
        if (sender_.joinable()) sender_.join();
    });
    ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace zelp::peer
