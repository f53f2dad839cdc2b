#pragma once
// Test certificates made with libcrypto: keys, roots, intermediates and leaves with the extensions a
// test needs, and their DER and PEM forms.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"

namespace zelp::tls::testing_pki {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using Key = std::shared_ptr<EVP_PKEY>;
using Cert = std::shared_ptr<X509>;

enum class KeyType { EcP256, EcP384, Rsa2048, Ed25519 };
Key make_key(KeyType type);

struct CertSpec {
    std::string common_name;                        // subject CN
    std::vector<std::string> dns_names;             // subjectAltName DNS entries
    bool ca = false;                                // basicConstraints CA:TRUE and keyCertSign
    long not_before_days = -1;                      // relative to now
    long not_after_days = 30;                       // relative to now
    std::string extended_key_usage = "serverAuth";  // "" for none
    std::string name_constraints;                   // e.g. "permitted;DNS:.allowed.test"
};

// Signed by `issuer_key` with `issuer` as issuer name; self-signed when issuer is null.
Cert make_cert(const CertSpec& spec, const Key& key, const Cert& issuer, const Key& issuer_key);

base::Bytes der(const Cert& cert);
std::string pem(const Cert& cert);
std::string pem(const Key& key);  // PKCS#8 private key

// A root, an intermediate and a leaf for `name`, all with keys of `type`.
struct Chain {
    Key root_key, intermediate_key, leaf_key;
    Cert root, intermediate, leaf;
};
Chain make_chain(const std::string& name, KeyType type = KeyType::EcP256, CertSpec leaf_overrides = {});

}  // namespace zelp::tls::testing_pki
