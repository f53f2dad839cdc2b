/*
 * Parses a ServerHello or HelloRetryRequest from one handshake record body. The message is copied
 * out, fixed fields are read at fixed offsets, and the extension list is walked with a bounded
 * reader. Every length is checked before use, and each failure becomes a parse HandshakeError.
 * Three extensions are kept, as raw bytes.
 */
#include "tls/server_hello.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <vector>

namespace zelp::tls {

namespace {

// SHA-256("HelloRetryRequest"), RFC 8446 section 4.1.3.
constexpr std::array<std::uint8_t, 32> kHelloRetryRandom = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

tl::unexpected<HandshakeError> fail(std::string text) {
    return tl::unexpected(HandshakeError::parse(std::move(text)));
}

}  // namespace

tl::expected<ServerHello, HandshakeError> parse_server_hello(base::ByteView record) {
    if (record.size() < 4) return fail("handshake too short");
    if (record[0] != 2) return fail(fmt::format("expected ServerHello (2), got {}", record[0]));
    // This is the 24-bit message length. Record bytes past 4 + length are not copied into the
    // message.
    std::size_t length = static_cast<std::size_t>(record[1]) << 16 | record[2] << 8 | record[3];
    if (length > record.size() - 4) return fail("ServerHello truncated");
    ServerHello sh;
    sh.message.assign(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(4 + length));
    base::ByteView body(sh.message.data() + 4, length);
    if (body.size() < 34) return fail("ServerHello body too short");
    // The body opens with the 2-byte legacy version, which is skipped, so the random is bytes 2 to
    // 33.
    std::copy(body.begin() + 2, body.begin() + 34, sh.random.begin());
    sh.is_hello_retry_request = sh.random == kHelloRetryRandom;

    base::ByteReader in(body.subspan(34));
    auto sid_len = in.u8();
    if (!sid_len) return fail("no session_id");
    auto sid = in.take(*sid_len);
    if (!sid) return fail("session_id overflow");
    // 4 header bytes, 2 of version, 32 of random and the 1-byte length put the session id at
    // offset 39 of `message`.
    sh.session_id_offset = 4 + 35;
    sh.session_id.assign(sid->begin(), sid->end());
    auto suite = in.u16();
    if (!suite) return fail("no cipher suite");
    sh.cipher_suite = *suite;
    // Compression and the extensions length are both read before either is checked, so one message
    // covers a body that stops anywhere after the suite.
    auto compression = in.u8();
    auto ext_len = in.u16();
    if (!compression || !ext_len) return fail("no extensions length");
    auto exts = in.take(*ext_len);
    if (!exts) return fail("extensions overflow");
    // TLS 1.3 has no compression; a server that picks one is not speaking it.
    if (*compression != 0) return fail(fmt::format("non-null compression method {}", *compression));

    base::ByteReader ext(*exts);
    std::bitset<65536> seen;  // by type: a linear search would let a server buy quadratic work
    while (!ext.empty()) {
        auto type = ext.u16();
        auto len = ext.u16();
        if (!type || !len) return fail("extension data overflow");
        // Each extension must fit inside the extensions block, and the loop ends only when that
        // block is used up exactly.
        auto data = ext.take(*len);
        if (!data) return fail("extension data overflow");
        // Two copies of one extension leave its meaning open; RFC 8446 section 4.2 forbids them.
        if (seen.test(*type)) {
            return fail(fmt::format("duplicate extension 0x{:04x}", *type));
        }
        seen.set(*type);
        // Extension data is kept as an unparsed copy; an extension that is absent leaves its
        // optional empty.
        base::Bytes value(data->begin(), data->end());
        switch (*type) {
            case 0x002B:
                sh.supported_versions = std::move(value);
                break;
            case 0x0033:
                sh.key_share = std::move(value);
                break;
            case 0x002C:
                sh.cookie = std::move(value);
                break;
            default:
                break;  // everything else is ignored
        }
    }
    return sh;
}

}  // namespace zelp::tls
