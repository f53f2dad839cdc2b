/*
 * Checks a TLS 1.3 server's authentication in two stages, the certificate path and then the
 * CertificateVerify signature, and exposes the built-in root set. `verify_server_certificate`
 * parses the DER chain into libcrypto objects, hands the leaf and intermediates to
 * `validate_path`, and only once the path and name pass does `check_certificate_verify` test the
 * signature under the leaf's key. The embedded PEM bundle is parsed once, on first use, into a
 * process-wide list that `validate_path` and the two exported root functions share. Every failure
 * comes back as reason text rather than an exception.
 */
#include "tls/certificate_check.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "tls/client_hello.hpp"

namespace zelp::tls {

// Generated at build time from the distribution's CA bundle (PEM text).
extern const unsigned char kBuiltinRootsPem[];
extern const std::size_t kBuiltinRootsPemSize;

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// `d2i_X509` advances `p` past what it consumed, so comparing `p` with the end of the buffer shows
// whether the whole input was one certificate.
X509Ptr parse_der(const base::Bytes& der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert && p != der.data() + der.size()) cert.reset();  // trailing bytes are not a certificate
    return cert;
}

// `call_once` makes the first caller on any thread parse the bundle while the others wait; later
// calls return the same list without locking.
const std::vector<X509Ptr>& builtin_roots() {
    static std::once_flag once;
    static std::vector<X509Ptr> roots;
    std::call_once(once, [] {
        BIO* bio = BIO_new_mem_buf(kBuiltinRootsPem, static_cast<int>(kBuiltinRootsPemSize));
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) roots.emplace_back(cert);
        ERR_clear_error();  // the end of the bundle reads as an error
        BIO_free(bio);
    });
    return roots;
}

// Takes the earliest queued error and clears the rest of the thread's queue, so a stale entry
// cannot show up as the reason for a later failure.
std::string last_openssl_error(const char* fallback) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return fallback;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

// Path validation (RFC 5280, at the current time, TLS server purpose, anchor name constraints) and the
// name check (RFC 6125, subject alternative names).
tl::expected<void, std::string> validate_path(std::string_view server_name, X509* leaf,
                                              STACK_OF(X509) * untrusted, const TrustConfig& trust) {
    // A fresh store for each check holds only the anchors of the chosen mode;
    // `X509_STORE_add_cert` takes its own reference, so `anchor` may be freed when its block ends.
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (trust.mode == TrustMode::OneCertificate) {
        X509Ptr anchor = parse_der(trust.der_certificate);
        if (!anchor)
            return tl::unexpected(std::string("configured certificate is not a DER X.509 certificate"));
        X509_STORE_add_cert(store.get(), anchor.get());
    } else {
        for (const X509Ptr& root : builtin_roots()) X509_STORE_add_cert(store.get(), root.get());
    }
    // Declared after `store`, so it is destroyed first: the context refers to the store for as
    // long as it lives.
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted) != 1) {
        return tl::unexpected(last_openssl_error("cannot set up certificate verification"));
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    // Names come from the subject alternative names alone: a certificate without a DNS name is valid
    // for no name, whatever its common name says.
    X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    // The name is passed with its length, so `server_name` need not be NUL-terminated.
    if (X509_VERIFY_PARAM_set1_host(param, server_name.data(), server_name.size()) != 1) {
        return tl::unexpected(std::string("server name cannot be checked"));
    }
    if (trust.mode == TrustMode::OneCertificate) {
        // The configured certificate is an anchor by itself, CA or not.
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    }
    // The reason text comes from the verifier's error code, for example an expired certificate or
    // a host mismatch.
    if (X509_verify_cert(ctx.get()) != 1) {
        int err = X509_STORE_CTX_get_error(ctx.get());
        return tl::unexpected(std::string(X509_verify_cert_error_string(err)));
    }
    return {};
}

// RFC 8446 section 4.4.3: RSA signatures must be RSASSA-PSS; ECDSA curves are bound to their hashes.
struct Scheme {
    std::uint16_t code;
    const EVP_MD* (*md)();
    int key_type;   // EVP_PKEY_RSA or EVP_PKEY_EC
    int curve_nid;  // for ECDSA
};
const Scheme kVerifySchemes[] = {
    {0x0403, EVP_sha256, EVP_PKEY_EC, NID_X9_62_prime256v1},
    {0x0503, EVP_sha384, EVP_PKEY_EC, NID_secp384r1},
    {0x0804, EVP_sha256, EVP_PKEY_RSA, 0},
    {0x0805, EVP_sha384, EVP_PKEY_RSA, 0},
    {0x0806, EVP_sha512, EVP_PKEY_RSA, 0},
};

// The body is a 2-byte scheme, a 2-byte signature length and the signature itself; with a 256-byte
// RSA signature the body is 260 bytes and `sig_len` must read 256.
tl::expected<void, std::string> check_certificate_verify(X509* leaf, const ServerAuthentication& auth) {
    if (auth.certificate_verify.size() < 4) return tl::unexpected(std::string("missing CertificateVerify"));
    std::uint16_t scheme =
        static_cast<std::uint16_t>(auth.certificate_verify[0] << 8 | auth.certificate_verify[1]);
    std::size_t sig_len =
        static_cast<std::size_t>(auth.certificate_verify[2] << 8 | auth.certificate_verify[3]);
    if (sig_len != auth.certificate_verify.size() - 4) {
        return tl::unexpected(std::string("malformed CertificateVerify"));
    }
    // A scheme must appear both in the profile's offered list and in the table above. Being in
    // only one of them is not enough.
    bool offered = std::find(kProfileSignatureSchemes.begin(), kProfileSignatureSchemes.end(), scheme) !=
                   kProfileSignatureSchemes.end();
    auto it = std::find_if(std::begin(kVerifySchemes), std::end(kVerifySchemes),
                           [&](const Scheme& s) { return s.code == scheme; });
    if (!offered || it == std::end(kVerifySchemes)) {
        return tl::unexpected(
            fmt::format("CertificateVerify uses signature scheme 0x{:04x}, not offered for TLS 1.3", scheme));
    }
    EVP_PKEY* key = X509_get0_pubkey(leaf);
    if (key == nullptr || EVP_PKEY_get_base_id(key) != it->key_type) {
        return tl::unexpected(std::string("CertificateVerify scheme does not match the certificate key"));
    }
    // The group name of the key is turned back into a NID so it can be compared with the curve the
    // table requires.
    if (it->key_type == EVP_PKEY_EC) {
        char group[64];
        std::size_t glen = 0;
        if (EVP_PKEY_get_group_name(key, group, sizeof group, &glen) != 1 ||
            OBJ_txt2nid(group) != it->curve_nid) {
            return tl::unexpected(
                std::string("CertificateVerify scheme does not match the certificate curve"));
        }
    }
    // 64 spaces, the server context string, a zero byte, the transcript hash.
    constexpr std::string_view kContext = "TLS 1.3, server CertificateVerify";
    // With a 32-byte transcript hash the signed content is 64 + 33 + 1 + 32 = 130 bytes.
    base::Bytes content;
    content.reserve(64 + kContext.size() + 1 + auth.transcript_hash_after_certificate.size());
    content.assign(64, 0x20);
    content.insert(content.end(), kContext.begin(), kContext.end());
    content.push_back(0);
    content.insert(content.end(), auth.transcript_hash_after_certificate.begin(),
                   auth.transcript_hash_after_certificate.end());

    EVP_MD_CTX* md_ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // `pctx` belongs to `md_ctx` and is freed along with it; it is used only to set the RSA
    // options.
    bool ok = md_ctx && EVP_DigestVerifyInit(md_ctx, &pctx, it->md(), nullptr, key) == 1;
    if (ok && it->key_type == EVP_PKEY_RSA) {
        // RSA signatures are checked as PSS with a salt as long as the digest. PKCS#1 v1.5
        // signatures fail here.
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
    }
    if (ok) {
        ok = EVP_DigestVerify(md_ctx, auth.certificate_verify.data() + 4, sig_len, content.data(),
                              content.size()) == 1;
    }
    EVP_MD_CTX_free(md_ctx);
    // Clears anything the verify calls queued, so a later `last_openssl_error` reports its own
    // failure.
    ERR_clear_error();
    if (!ok) return tl::unexpected(std::string("CertificateVerify signature does not verify"));
    return {};
}

}  // namespace

std::size_t builtin_root_count() {
    return builtin_roots().size();
}

std::vector<base::Bytes> builtin_root_certificates() {
    std::vector<base::Bytes> out;
    for (const X509Ptr& root : builtin_roots()) {
        unsigned char* der = nullptr;
        // Given a null output pointer, `i2d_X509` allocates the buffer itself; `OPENSSL_free`
        // releases it whether or not the encoding succeeded.
        int n = i2d_X509(root.get(), &der);
        if (n > 0) out.emplace_back(der, der + n);
        OPENSSL_free(der);
    }
    return out;
}

tl::expected<void, std::string> verify_server_certificate(std::string_view server_name,
                                                          const ServerAuthentication& auth,
                                                          const TrustConfig& trust) {
    // An empty name would clear libcrypto's host list, and an empty list matches any certificate.
    if (server_name.empty()) return tl::unexpected(std::string(kNoServerNameReason));
    if (auth.chain.empty())
        return tl::unexpected(std::string("missing Certificate message in TLS handshake"));
    // The first certificate is the leaf. The rest are offered only as untrusted material for
    // building the path and are never anchors.
    X509Ptr leaf = parse_der(auth.chain.front());
    if (!leaf) return tl::unexpected(std::string("server certificate is not a DER X.509 certificate"));
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    for (std::size_t i = 1; i < auth.chain.size(); ++i) {
        X509Ptr c = parse_der(auth.chain[i]);
        if (!c) return tl::unexpected(std::string("intermediate certificate is not a DER X.509 certificate"));
        // The stack takes ownership of each parsed certificate, and `StackFree` frees them along
        // with the stack.
        sk_X509_push(untrusted.get(), c.release());
    }
    if (auto st = validate_path(server_name, leaf.get(), untrusted.get(), trust); !st) return st;
    // The signature is tested only after the path and name have been accepted, so the key it uses
    // is one the anchors vouch for.
    return check_certificate_verify(leaf.get(), auth);
}

}  // namespace zelp::tls
