/*
 * Makes test key material with libcrypto and turns it into certificates and encodings. make_key
 * yields an owned key; make_cert builds a v3 certificate from a CertSpec and signs it with the
 * issuer's key, or with its own key when no issuer is given. make_chain calls make_cert three
 * times so that root signs intermediate and intermediate signs leaf. der and pem serialize the
 * results. Keys and certificates are shared_ptr with custom deleters, so each OpenSSL object is
 * freed once, when its last owner goes.
 */
#include "tls/pki.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace zelp::tls::testing_pki {

Key make_key(KeyType type) {
    EVP_PKEY* k = nullptr;
    // An enum value not handled here leaves k null and throws below.
    switch (type) {
        case KeyType::EcP256:
            k = EVP_EC_gen("P-256");
            break;
        case KeyType::EcP384:
            k = EVP_EC_gen("P-384");
            break;
        case KeyType::Rsa2048:
            k = EVP_RSA_gen(2048);
            break;
        case KeyType::Ed25519:
            k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
            break;
    }
    if (!k) throw std::runtime_error("key generation failed");
    // The shared_ptr takes ownership and frees the key with EVP_PKEY_free.
    return Key(k, PkeyFree{});
}

namespace {

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Giving both issuer and subject lets values such as "hash" and "keyid:always" find the keys
    // they need.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("bad extension " + value);
    // X509_add_ext stores its own copy, so the local extension is freed next.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

}  // namespace

Cert make_cert(const CertSpec& spec, const Key& key, const Cert& issuer, const Key& issuer_key) {
    X509* x = X509_new();
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(x, 2);
    // A process-wide counter, so each certificate gets a new serial and the first one is 1001.
    static long serial = 1000;
    ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
    // Days become seconds. The CertSpec defaults of -1 and 30 give a window from a day ago to 30
    // days ahead.
    X509_gmtime_adj(X509_getm_notBefore(x), spec.not_before_days * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(x), spec.not_after_days * 86400L);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
    // With no issuer the certificate names itself as issuer, which makes it self-signed.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer.get()) : name);
    X509_set_pubkey(x, key.get());
    // Extensions are added after the public key is set, so the subject key identifier can be
    // computed from it.
    X509* issuer_cert = issuer ? issuer.get() : x;
    if (spec.ca) {
        add_ext(x, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(x, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    } else {
        add_ext(x, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(x, issuer_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    }
    add_ext(x, issuer_cert, NID_subject_key_identifier, "hash");
    // Only issued certificates get an authority key identifier, taken from the issuer's key.
    if (issuer) add_ext(x, issuer_cert, NID_authority_key_identifier, "keyid:always");
    if (!spec.extended_key_usage.empty()) add_ext(x, issuer_cert, NID_ext_key_usage, spec.extended_key_usage);
    if (!spec.dns_names.empty()) {
        std::string san;
        // Joins names as "DNS:a,DNS:b".
        for (const auto& n : spec.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
        add_ext(x, issuer_cert, NID_subject_alt_name, san);
    }
    if (!spec.name_constraints.empty())
        add_ext(x, issuer_cert, NID_name_constraints, "critical," + spec.name_constraints);
    const Key& signer = issuer_key ? issuer_key : key;
    // Ed25519 signs without a separate digest, so X509_sign gets a null digest for it and SHA-256
    // otherwise.
    bool no_digest = EVP_PKEY_get_base_id(signer.get()) == EVP_PKEY_ED25519;
    if (X509_sign(x, signer.get(), no_digest ? nullptr : EVP_sha256()) == 0)
        throw std::runtime_error("sign failed");
    return Cert(x, X509Free{});
}

base::Bytes der(const Cert& cert) {
    unsigned char* buf = nullptr;
    // i2d_X509 allocates buf itself; its bytes are copied out and the buffer is released with
    // OPENSSL_free.
    int n = i2d_X509(cert.get(), &buf);
    base::Bytes out(buf, buf + n);
    OPENSSL_free(buf);
    return out;
}

Chain make_chain(const std::string& name, KeyType type, CertSpec leaf) {
    Chain c;
    // All three levels get fresh keys of the same type.
    c.root_key = make_key(type);
    c.intermediate_key = make_key(type);
    c.leaf_key = make_key(type);
    // Root and intermediate clear the default "serverAuth" extended key usage. The root is valid
    // for 3650 days, the intermediate for 365.
    CertSpec root{
        .common_name = "Zelp Test Root", .ca = true, .not_after_days = 3650, .extended_key_usage = ""};
    c.root = make_cert(root, c.root_key, nullptr, nullptr);
    CertSpec inter{
        .common_name = "Zelp Test Intermediate", .ca = true, .not_after_days = 365, .extended_key_usage = ""};
    c.intermediate = make_cert(inter, c.intermediate_key, c.root, c.root_key);
    // The leaf's common name and DNS names default to `name` only when the caller left them empty.
    if (leaf.common_name.empty()) leaf.common_name = name;
    if (leaf.dns_names.empty()) leaf.dns_names = {name};
    c.leaf = make_cert(leaf, c.leaf_key, c.intermediate, c.intermediate_key);
    return c;
}

namespace {
std::string read_bio(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    // Frees the BIO after copying its contents, so callers must not use it afterwards.
    BIO_free(bio);
    return out;
}
}  // namespace

std::string pem(const Cert& cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.get());
    return read_bio(bio);
}

std::string pem(const Key& key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // The private key is written without a cipher, so the PEM holds it unencrypted.
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return read_bio(bio);
}

}  // namespace zelp::tls::testing_pki
