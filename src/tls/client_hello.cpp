/*
 * Builds the ClientHello handshake message as one byte buffer: the fixed header fields, the
 * profile cipher suites, null compression, then a fixed, ordered run of extensions. Each extension
 * goes through a helper that writes a zero length and patches it once the body is written. The
 * extension block length and the 24-bit message length are patched the same way, from the inside
 * out. The cookie extension is written only when the params carry a cookie. Beyond that, one hello
 * differs from another only in the random, session id and key share the caller passes.
 */
#include "tls/client_hello.hpp"

namespace zelp::tls {

namespace {

// Writes type, a length placeholder, the body from `body`, then patches the length.
template <class F>
void extension(base::Bytes& out, std::uint16_t type, F&& body) {
    base::ByteWriter w(out);
    w.u16(type);
    // len_at is the offset of the two-byte placeholder, so len counts only what body wrote after
    // it; renegotiation_info's single byte gives len 1, and an empty body gives 0.
    std::size_t len_at = out.size();
    w.u16(0);
    body(w);
    std::size_t len = out.size() - len_at - 2;
    out[len_at] = static_cast<std::uint8_t>(len >> 8);
    out[len_at + 1] = static_cast<std::uint8_t>(len);
}

void write_extensions(base::Bytes& out, const ClientHelloParams& p) {
    extension(out, 0x0000, [&](base::ByteWriter& w) {  // server_name
        // The list length covers one type byte, a two-byte name length and the name; "example.com"
        // (11 bytes) gives 14 here and 16 for the whole extension body.
        w.u16(static_cast<std::uint16_t>(p.server_name.size() + 3));
        w.u8(0x00);
        w.u16(static_cast<std::uint16_t>(p.server_name.size()));
        w.bytes(p.server_name);
    });
    extension(out, 0x0017, [](base::ByteWriter&) {});                 // extended_master_secret
    extension(out, 0xFF01, [](base::ByteWriter& w) { w.u8(0x00); });  // renegotiation_info
    extension(out, 0x000A, [](base::ByteWriter& w) {                  // supported_groups
        // List length 6 is three two-byte groups, of which only X25519 gets a key share below.
        w.u16(6);
        w.u16(kGroupX25519);
        w.u16(0x0017);
        w.u16(0x0018);
    });
    extension(out, 0x000B, [](base::ByteWriter& w) {  // ec_point_formats
        w.u8(0x01);
        w.u8(0x00);
    });
    extension(out, 0x0023, [](base::ByteWriter&) {});  // session_ticket
    extension(out, 0x0010, [](base::ByteWriter& w) {   // ALPN
        // List length 12 is 1 + 2 for "h2" plus 1 + 8 for "http/1.1".
        w.u16(12);
        w.u8(2);
        w.bytes(std::string_view("h2"));
        w.u8(8);
        w.bytes(std::string_view("http/1.1"));
    });
    extension(out, 0x0005, [](base::ByteWriter& w) {  // status_request
        w.u8(0x01);
        w.u16(0);
        w.u16(0);
    });
    extension(out, 0x000D, [](base::ByteWriter& w) {  // signature_algorithms
        // Two bytes per scheme, so the ten profile schemes give 20.
        w.u16(static_cast<std::uint16_t>(kProfileSignatureSchemes.size() * 2));
        for (std::uint16_t s : kProfileSignatureSchemes) w.u16(s);
    });
    extension(out, 0x0012, [](base::ByteWriter&) {});  // signed_certificate_timestamp
    if (!p.cookie.empty()) {
        // The cookie bytes are copied as given, with no length prefix added here.
        extension(out, 0x002C, [&](base::ByteWriter& w) { w.bytes(p.cookie); });  // cookie, second hello only
    }
    extension(out, 0x0033, [&](base::ByteWriter& w) {  // key_share
        // 0x0024 (36) is the group (2) plus the key length field (2) plus the 32-byte key; 0x0020
        // is that key length.
        w.u16(0x0024);
        w.u16(kGroupX25519);
        w.u16(0x0020);
        w.bytes(p.key_share);
    });
    extension(out, 0x002D, [](base::ByteWriter& w) {  // psk_key_exchange_modes
        w.u8(0x01);
        w.u8(0x01);
    });
    extension(out, 0x002B, [](base::ByteWriter& w) {  // supported_versions: TLS 1.3 only
        w.u8(0x02);
        w.u16(0x0304);
    });
    extension(out, 0x001B, [](base::ByteWriter& w) {  // compress_certificate
        w.u8(0x04);
        w.u16(0x0002);
        w.u16(0x0001);
    });
    extension(out, 0x4469, [](base::ByteWriter& w) {  // application_settings
        w.u16(0x0002);
        w.bytes(std::string_view("h2"));
    });
    extension(out, 0x0015, [](base::ByteWriter& w) { w.u8(0x00); });  // padding: one zero byte
}

}  // namespace

base::Bytes encode_client_hello(const ClientHelloParams& p) {
    base::Bytes out;
    out.reserve(512);
    base::ByteWriter w(out);
    w.u8(0x01);  // client_hello
    // Three zero bytes hold the 24-bit length at offsets 1 to 3 until it is patched.
    w.u8(0);
    w.u16(0);  // 24-bit length, patched below
    w.u16(0x0303);
    w.bytes(p.random);
    // The session id length is fixed at 32 because the params span is always 32 bytes.
    w.u8(32);
    w.bytes(p.session_id);
    w.u16(static_cast<std::uint16_t>(kProfileCipherSuites.size() * 2));
    for (std::uint16_t s : kProfileCipherSuites) w.u16(s);
    w.u8(0x01);  // compression methods: null
    w.u8(0x00);
    std::size_t ext_len_at = out.size();
    w.u16(0);
    write_extensions(out, p);
    std::size_t ext_len = out.size() - ext_len_at - 2;
    out[ext_len_at] = static_cast<std::uint8_t>(ext_len >> 8);
    out[ext_len_at + 1] = static_cast<std::uint8_t>(ext_len);
    // The message length excludes the 4-byte type and length header itself.
    std::size_t body = out.size() - 4;
    out[1] = static_cast<std::uint8_t>(body >> 16);
    out[2] = static_cast<std::uint8_t>(body >> 8);
    out[3] = static_cast<std::uint8_t>(body);
    return out;
}

}  // namespace zelp::tls
