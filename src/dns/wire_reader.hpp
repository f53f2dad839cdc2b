#pragma once
// A forward reader of DNS messages: the header, then questions, then resource records, each read where
// the previous one ended. Shared by the split-DNS server and the resolvers, which differ only in how
// strictly they read a question's name (NameRules) and in how they report a failure (each maps
// WireError onto its own errors).
//
// Names are skipped, never followed: a compression pointer ends the name it sits in and its target is
// not read, so a pointer loop or a pointer past the end cannot trap or fail the reader.

#include <cstddef>
#include <cstdint>
#include <string>
#include <tl/expected.hpp>

#include "base/bytes.hpp"

namespace zelp::dns {

inline constexpr std::size_t kHeaderSize = 12;

enum class WireError {
    ShortHeader,         // fewer than 12 bytes
    TruncatedName,       // a name runs past the end (a label, or the zero byte that ends it)
    TruncatedPointer,    // a compression pointer without its second byte
    CompressionPointer,  // a pointer in a name whose rules allow none
    BadLabel,            // a length byte from 0x40 to 0xBF
    NameTooLong,         // more than 255 bytes of labels and length bytes, where the rules limit it
    TruncatedQuestion,   // QTYPE and QCLASS missing
    TruncatedRecord,     // fewer than 10 bytes after a record's name
    TruncatedRdata,      // RDATA runs past the end
};

// How strictly a name is read. A question this client writes or answers holds plain labels; a question
// echoed by an arbitrary server may end in a pointer and is only skipped.
struct NameRules {
    bool allow_pointer;  // the name may end in a compression pointer
    bool limit_length;   // at most 255 bytes of labels and length bytes (the zero byte not counted)
};
inline constexpr NameRules kPlainName{.allow_pointer = false, .limit_length = true};
inline constexpr NameRules kAnyName{.allow_pointer = true, .limit_length = false};

struct WireHeader {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;  // QR, Opcode, AA, TC, RD, RA, Z, RCODE
    std::uint16_t qdcount = 0;
    std::uint16_t ancount = 0;
    std::uint16_t nscount = 0;
    std::uint16_t arcount = 0;

    bool is_response() const { return (flags & 0x8000) != 0; }
};

struct WireQuestion {
    std::size_t name_start = 0;  // where the name begins
    std::size_t name_end = 0;    // just after the name's zero byte (or pointer)
    std::uint16_t qtype = 0;
    std::uint16_t qclass = 0;
};

struct WireRecord {
    std::uint16_t type = 0;
    std::uint16_t klass = 0;
    std::uint32_t ttl = 0;
    base::ByteView rdata;  // RDLENGTH bytes, within the message
};

class WireReader {
  public:
    explicit WireReader(base::ByteView message) : in_(message) {}

    // Where the next read starts.
    std::size_t offset() const { return in_.offset(); }

    // The 12-byte header; the first read of a message.
    tl::expected<WireHeader, WireError> header();

    // A name under `rules`. With `text`, its labels are appended there joined by dots, ASCII lower-cased
    // and bytes >= 0x80 written as U+0080..U+00FF in UTF-8; a pointer adds nothing.
    tl::expected<void, WireError> name(NameRules rules, std::string* text = nullptr);

    // A question: a name under `rules`, QTYPE and QCLASS.
    tl::expected<WireQuestion, WireError> question(NameRules rules, std::string* name_text = nullptr);

    // A resource record; its owner name may end in a pointer and has no length limit.
    tl::expected<WireRecord, WireError> record();

  private:
    base::ByteReader in_;  // the message, read once from the start
};

}  // namespace zelp::dns
