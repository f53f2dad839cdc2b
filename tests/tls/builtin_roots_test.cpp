// The built-in roots are Debian's copy of the Mozilla list and nothing else: a CA installed on the
// build machine (a company's interception CA, say) must not ship as a public root.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <filesystem>
#include <set>

#include "tls/certificate_check.hpp"

namespace zelp::tls {
namespace {

std::vector<base::Bytes> certificates_in(const std::filesystem::path& pem_file) {
    std::vector<base::Bytes> out;
    BIO* bio = BIO_new_file(pem_file.c_str(), "r");
    if (bio == nullptr) return out;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        unsigned char* der = nullptr;
        int n = i2d_X509(cert, &der);
        out.emplace_back(der, der + n);
        OPENSSL_free(der);
        X509_free(cert);
    }
    ERR_clear_error();
    BIO_free(bio);
    return out;
}

TEST(BuiltinRoots, ExactlyTheMozillaList) {
    std::set<base::Bytes> mozilla;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/share/ca-certificates/mozilla")) {
        if (entry.path().extension() != ".crt") continue;
        for (auto& der : certificates_in(entry.path())) mozilla.insert(std::move(der));
    }
    ASSERT_GT(mozilla.size(), 100u);

    std::vector<base::Bytes> list = builtin_root_certificates();
    EXPECT_EQ(list.size(), builtin_root_count());
    std::set<base::Bytes> builtin(list.begin(), list.end());
    EXPECT_EQ(builtin.size(), mozilla.size());
    EXPECT_TRUE(builtin == mozilla);

    // The system bundle holds the Mozilla roots plus whatever was installed locally; none of the
    // latter is built in.
    for (const base::Bytes& der : certificates_in("/etc/ssl/certs/ca-certificates.crt")) {
        if (!mozilla.contains(der)) {
            EXPECT_FALSE(builtin.contains(der)) << "a locally installed CA is built in";
        }
    }
}

}  // namespace
}  // namespace zelp::tls
