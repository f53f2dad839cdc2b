/*
 * Gives names to byte vectors and spans and converts between character views and byte views.
 * ByteWriter appends big- or little-endian integers and raw bytes to a vector the caller owns.
 * ByteReader walks a span with a cursor and returns nullopt instead of reading past its end.
 * Neither class owns its data, so the vector or span must outlive it.
 */
#pragma once
// Byte readers and writers for wire formats: big-endian by default, little-endian where a format says so.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zelp::base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The characters are reinterpreted in place without a copy, so the view is valid only while the
// string's storage lives.
inline ByteView as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Fixed-position big-endian access.
inline std::uint32_t read_u32(const std::uint8_t* p) {
    // There is no bounds check: the caller must guarantee four readable bytes at p. For example,
    // bytes 01 02 03 04 give 0x01020304.
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
inline void write_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Appends to a byte vector.
class ByteWriter {
  public:
    explicit ByteWriter(Bytes& out) : out_(out) {}

    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) {
        out_.push_back(static_cast<std::uint8_t>(v >> 8));
        out_.push_back(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    // This is the reverse order of u16: the value 0x1234 appends 34 and then 12.
    void u16_le(std::uint16_t v) {
        out_.push_back(static_cast<std::uint8_t>(v));
        out_.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    void u64_le(std::uint64_t v) {
        for (int shift = 0; shift < 64; shift += 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    void bytes(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void bytes(std::string_view s) { bytes(as_bytes(s)); }

  private:
    // The writer holds a reference, so it must not outlive the vector it appends to.
    Bytes& out_;
};

// A cursor over a byte span; every read fails (nullopt) rather than run past the end.
class ByteReader {
  public:
    explicit ByteReader(ByteView data) : data_(data) {}

    std::size_t offset() const { return pos_; }
    std::size_t remaining() const { return data_.size() - pos_; }
    bool empty() const { return pos_ == data_.size(); }

    std::optional<std::uint8_t> u8() {
        if (remaining() < 1) return std::nullopt;
        return data_[pos_++];
    }
    std::optional<std::uint16_t> u16() {
        if (remaining() < 2) return std::nullopt;
        // The bytes are promoted to int before the shift, so the high byte survives the shift by
        // 8; the cast then narrows the result to 16 bits.
        auto v = static_cast<std::uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    std::optional<std::uint32_t> u32() {
        if (remaining() < 4) return std::nullopt;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | data_[pos_ + static_cast<std::size_t>(i)];
        pos_ += 4;
        return v;
    }
    // On a short input nothing is consumed and the cursor stays where it was. The returned span
    // points into the reader's input and is not a copy.
    std::optional<ByteView> take(std::size_t n) {
        if (remaining() < n) return std::nullopt;
        ByteView v = data_.subspan(pos_, n);
        pos_ += n;
        return v;
    }
    // This never fails: at the end of the input it returns an empty span.
    ByteView rest() {
        ByteView v = data_.subspan(pos_);
        pos_ = data_.size();
        return v;
    }

  private:
    ByteView data_;        // the whole input
    std::size_t pos_ = 0;  // next unread byte
};

}  // namespace zelp::base
