/*
 * Keeps key bytes in a vector that is overwritten with OPENSSL_cleanse whenever its contents are
 * replaced or the object dies. Copies duplicate the bytes; moves leave the source empty, so it has
 * nothing left to wipe.
 */
#pragma once
// Key material that wipes itself: traffic secrets, keys, private keys, exporter values.

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zelp::crypto {

class SecretBytes {
  public:
    SecretBytes() = default;
    // Starts as n zero bytes, ready to be filled in place.
    explicit SecretBytes(std::size_t n) : bytes_(n, 0) {}
    explicit SecretBytes(std::span<const std::uint8_t> b) : bytes_(b.begin(), b.end()) {}
    SecretBytes(const SecretBytes& o) : bytes_(o.bytes_) {}
    // Clearing the source makes the moved-from object empty and sure to be empty.
    SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
    SecretBytes& operator=(const SecretBytes& o) {
        if (this != &o) {
            // The old bytes are wiped before the assignment replaces them.
            wipe();
            bytes_ = o.bytes_;
        }
        return *this;
    }
    SecretBytes& operator=(SecretBytes&& o) noexcept {
        if (this != &o) {
            wipe();
            bytes_ = std::move(o.bytes_);
            o.bytes_.clear();
        }
        return *this;
    }
    ~SecretBytes() { wipe(); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::span<const std::uint8_t> view() const { return bytes_; }
    std::span<std::uint8_t> span() { return bytes_; }
    // Lets a SecretBytes be passed wherever a read-only byte span is expected.
    operator std::span<const std::uint8_t>() const { return bytes_; }

  private:
    void wipe() {
        // OPENSSL_cleanse is not removed by the optimiser the way a plain dead store could be.
        if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    }
    std::vector<std::uint8_t> bytes_;  // never copied out except on purpose
};

}  // namespace zelp::crypto
