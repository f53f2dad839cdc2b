// connect_transport and cloak records against OpenSSL's server on loopback: the server unmasks the
// authentication record with its own exporter, exactly as a Zelp server does.

#include "cloak/cloak_transport.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "base/hex.hpp"
#include "cloak/auth_record.hpp"
#include "cloak/protocol_constants.hpp"
#include "tls/threaded_server.hpp"

namespace zelp::cloak {
namespace {

using tls::testing_peer::ThreadedTlsServer;

// Runs one coroutine to completion on its own io_context; run() returns once no work is left, and
// get() yields the result or rethrows what the coroutine threw.
template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return f.get();
}

const crypto::Uuid kUuid = crypto::parse_uuid("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0").value();

// Trusts only the test server's root certificate and asks for server.test; kUuid is what the
// server side later compares the unmasked record against.
TransportParams params_for(const ThreadedTlsServer& server) {
    TransportParams p;
    p.server_name = "server.test";
    p.trust = {tls::TrustMode::OneCertificate, tls::testing_pki::der(server.chain().root)};
    p.uuid = kUuid;
    return p;
}

// SSL_read may return fewer bytes than asked, so this loops until n bytes are in; any return of
// zero or less gives false with the buffer partly filled.
bool read_exactly(SSL* ssl, std::uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        int r = SSL_read(ssl, out + done, static_cast<int>(n - done));
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

// The headers of the records libssl receives: (content type, length).
void note_record_header(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*,
                        void* arg) {
    // Only incoming record headers of at least 5 bytes are noted; byte 0 is the TLS content type
    // and bytes 3 and 4 the big-endian length.
    if (write_p != 0 || content_type != SSL3_RT_HEADER || len < 5) return;
    const auto* h = static_cast<const std::uint8_t*>(buf);
    static_cast<std::vector<std::pair<int, std::size_t>>*>(arg)->emplace_back(h[0], h[3] << 8 | h[4]);
}

TEST(ConnectTransport, AuthRecordUnmasksWithTheServersExporter) {
    AuthRecordBytes seen{};
    base::Bytes frame_seen;
    std::vector<std::pair<int, std::size_t>> headers_before_auth;
    ThreadedTlsServer server([&](SSL* ssl, int, const base::Bytes&) {
        std::vector<std::pair<int, std::size_t>> headers;
        // The callback is set before the first read so it sees every record up to the end of the
        // auth bytes, then cleared so later records do not touch the local vector.
        SSL_set_msg_callback(ssl, note_record_header);
        SSL_set_msg_callback_arg(ssl, &headers);
        if (!read_exactly(ssl, seen.data(), seen.size())) return;
        headers_before_auth = headers;
        SSL_set_msg_callback(ssl, nullptr);
        std::array<std::uint8_t, 32> mask;
        // The server derives the same 32-byte mask from the TLS exporter with the shared label and
        // context, and the XOR gives back the plain record.
        SSL_export_keying_material(ssl, mask.data(), 32, kUuidMaskExporterLabel.data(),
                                   kUuidMaskExporterLabel.size(),
                                   reinterpret_cast<const unsigned char*>(kUuidMaskExporterContext.data()),
                                   kUuidMaskExporterContext.size(), 1);
        apply_auth_mask(seen, mask);
        // A record with padding, which the client drops; then the client's own record comes back.
        const std::uint8_t record[] = {0x03, 0x00, 0x05, 0x00, 'a', 'b', 'c', 9, 9, 9, 9, 9};
        SSL_write(ssl, record, sizeof record);
        std::uint8_t header[4];
        if (!read_exactly(ssl, header, 4)) return;
        frame_seen.assign(header, header + 4);
        // The frame length is the first two header bytes, little-endian; the client's padding
        // length is expected to be 0, so only len more bytes are read.
        std::size_t len = static_cast<std::size_t>(header[0] | header[1] << 8);
        frame_seen.resize(4 + len);
        read_exactly(ssl, frame_seen.data() + 4, len);
    });
    auto task = [&]() -> asio::awaitable<std::string> {
        auto t = co_await connect_transport(base::SocketAddr(base::IpAddr::v4({127, 0, 0, 1}), server.port()),
                                            params_for(server));
        if (!t) co_return t.error().display();
        EXPECT_EQ((*t)->peer().port(), server.port());
        EXPECT_TRUE((*t)->tls()->exporter().empty());  // the mask is wiped once the record is out
        auto frame = co_await (*t)->read_record();
        if (!frame) co_return frame.error().display();
        EXPECT_EQ(base::as_chars(*frame), "abc");
        auto w = co_await (*t)->write_record(base::as_bytes("hello"));
        if (!w) co_return w.error().display();
        co_return "ok";
    };
    // Time bounds are taken around the connect, so the clock written in the record must fall
    // between them.
    std::uint64_t before = unix_seconds_now();
    EXPECT_EQ(run(task()), "ok");
    server.join();  // the server thread is still reading our record when the client is done
    EXPECT_EQ(seen[0], 0x01);
    EXPECT_EQ(base::to_hex(base::ByteView(seen).subspan(1, 16)), base::to_hex(kUuid));
    std::uint64_t clock = 0;
    // Bytes 17 to 24 hold the timestamp least significant first; reading from index 7 down
    // rebuilds the value.
    for (int i = 7; i >= 0; --i) clock = clock << 8 | seen[17 + static_cast<std::size_t>(i)];
    EXPECT_GE(clock, before);
    EXPECT_LE(clock, unix_seconds_now());
    EXPECT_EQ(seen[25], 0x00);
    // Exactly one record: 26 bytes, the inner type and the tag.
    EXPECT_EQ(headers_before_auth, (std::vector<std::pair<int, std::size_t>>{{23, 26 + 1 + 16}}));
    // The client's header is 05 00 for the five bytes of hello, then 00 00 for no padding.
    EXPECT_EQ(base::to_hex(frame_seen), "05000000" + base::to_hex(base::as_bytes("hello")));
}

TEST(ConnectTransport, FailuresAndRecordErrors) {
    struct Case {
        const char* what;
        // script runs only after the server has read the full auth record, so each case starts
        // past authentication.
        std::function<void(SSL*)> script;
        std::string error;
        bool wrong_trust = false;
    };
    // Two bytes leave the four-byte header incomplete when the server shuts down, which the client
    // reports as end of file.
    const Case cases[] = {
        {"header cut short", [](SSL* ssl) { SSL_write(ssl, "\x01\x00", 2); },
         "transport I/O: unexpected end of file"},
        {"frame plus padding over the limit", [](SSL* ssl) { SSL_write(ssl, "\xe8\xfd\xe8\x03", 4); },
         "record framing: ZELP frame too large for cloak record: 66000 bytes"},
        {"certificate for another trust anchor", [](SSL*) {},
         "TLS: certificate verification failed: unable to get local issuer certificate", true},
    };
    for (const Case& c : cases) {
        ThreadedTlsServer server([&](SSL* ssl, int, const base::Bytes&) {
            AuthRecordBytes auth;
            if (!read_exactly(ssl, auth.data(), auth.size())) return;
            c.script(ssl);
            SSL_shutdown(ssl);
        });
        auto task = [&]() -> asio::awaitable<std::string> {
            TransportParams p = params_for(server);
            // An unrelated chain's root replaces the trust anchor, so verification fails during
            // connect and no record is read.
            if (c.wrong_trust)
                p.trust.der_certificate = tls::testing_pki::der(tls::testing_pki::make_chain("x.test").root);
            auto t = co_await connect_transport(
                base::SocketAddr(base::IpAddr::v4({127, 0, 0, 1}), server.port()), p);
            if (!t) co_return t.error().display();
            auto frame = co_await (*t)->read_record();
            // Once connected, the outcome is whatever read_record makes of the server's script.
            co_return frame ? std::string("frame") : frame.error().display();
        };
        EXPECT_EQ(run(task()), c.error) << c.what;
    }
}

}  // namespace
}  // namespace zelp::cloak
