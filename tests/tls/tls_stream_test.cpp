// The TLS driver over a real loopback TCP connection to OpenSSL's server in a thread: concurrent reads
// and writes, the record-size limits, and the record-layer errors of the application phase.

#include "tls/tls_stream.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/hex.hpp"
#include "tls/pki.hpp"
#include "tls/threaded_server.hpp"

namespace zelp::tls {
namespace {

using asio::ip::tcp;
using namespace testing_pki;
using testing_peer::ThreadedTlsServer;

HandshakeConfig config() {
    HandshakeConfig c;
    c.server_name = "server.test";
    c.exporter_label = "EXPORTER-zelp-test-label";
    return c;
}

// Runs one coroutine to completion on the caller's thread and hands back its value; f.get()
// rethrows anything the coroutine threw, so an exception fails the test instead of being lost.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    // An io_context whose run() has returned stays stopped, so without restart() a second run() on
    // the same context would return at once and f.get() would block forever.
    io.restart();
    io.run();
    return f.get();
}

// Opens a plain TCP connection to the loopback server and runs the client handshake over it; a
// failed handshake is recorded as a non-fatal test failure and turns into a null pointer, so
// callers can stop early.
asio::awaitable<std::unique_ptr<TlsStream>> connect_to(std::uint16_t port) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                  asio::use_awaitable);
    auto stream = co_await run_handshake(std::move(socket), config());
    EXPECT_TRUE(stream) << stream.error().display();
    co_return stream ? std::move(*stream) : nullptr;
}

TEST(TlsStream, ConcurrentReaderAndWriterThroughAnEchoServer) {
    // 2 << 20 is 2,097,152 bytes, well above what the socket buffers hold, so the echo only
    // finishes if reading and writing really overlap.
    constexpr std::size_t kSize = 2 << 20;
    // The server reads at most 16,384 bytes per SSL_read and writes each chunk straight back; a
    // failed or closed read ends the script without close_notify.
    ThreadedTlsServer server([](SSL* ssl, int, const base::Bytes&) {
        char buf[16384];
        std::size_t echoed = 0;
        while (echoed < kSize) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return;
            SSL_write(ssl, buf, n);
            echoed += static_cast<std::size_t>(n);
        }
        SSL_shutdown(ssl);
    });
    asio::io_context io;
    auto task = [&]() -> asio::awaitable<base::Bytes> {
        auto stream = co_await connect_to(server.port());
        if (!stream) co_return base::Bytes{};
        base::Bytes data(kSize);
        // The value depends on the position and shifts every 4,096 bytes (i = 1 gives 7, i = 4097
        // gives 4097 * 7 + 1 = 28680, which is 8 as a byte), so a chunk delivered at the wrong
        // offset shows up in the comparison.
        for (std::size_t i = 0; i < kSize; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
        // The writer runs as its own coroutine while this one reads.
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&stream, &data]() -> asio::awaitable<void> {
                // If the client wrote all 2 MiB before reading any of it, the echoed bytes would
                // fill the server's send buffer, the server would stop reading, and both sides
                // would block.
                auto w = co_await stream->write(data);
                EXPECT_TRUE(w);
            },
            asio::detached);
        base::Bytes got;
        // 7,000 bytes is not a divisor of the 16,384-byte records, so read_some has to hand out
        // records in pieces across calls.
        std::array<std::uint8_t, 7000> buf;
        for (;;) {
            auto n = co_await stream->read_some(buf);
            if (!n) {
                ADD_FAILURE() << n.error().display();
                break;
            }
            // Zero means end of data; if it comes before kSize bytes, the shorter result fails the
            // EXPECT_EQ below rather than looping forever.
            if (*n == 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
            if (got.size() == kSize) break;
        }
        EXPECT_EQ(got, data);
        co_return got;
    };
    EXPECT_EQ(run(io, task()).size(), kSize);
}

// Pieces of any size (empty ones too) are one byte stream: records are filled across piece
// boundaries, so every record but the last carries the full 16,384 bytes.
TEST(TlsStream, PiecesAreSealedAsOneStreamOfFullRecords) {
    // Total is 4+9+16384+0+4+9+16384+1+70000+0+3 = 102,798 bytes; the 16,384-byte pieces start at
    // offsets 13 and 16,410, so they never line up with record boundaries.
    const std::vector<std::size_t> piece_sizes = {4, 9, 16384, 0, 4, 9, 16384, 1, 70000, 0, 3};
    std::size_t total = 0;
    for (std::size_t n : piece_sizes) total += n;
    std::mutex mutex;
    // The server thread appends while the test thread reads, hence the mutex; the server's
    // 16,384-byte buffer is as large as a record's plaintext, so each SSL_read returns one whole
    // record.
    std::vector<int> record_sizes;  // one SSL_read returns at most one record
    ThreadedTlsServer server([&](SSL* ssl, int, const base::Bytes&) {
        char buf[16384];
        std::size_t echoed = 0;
        // The server echoes until it has seen every byte, so the client's reads below only finish
        // once the whole stream has gone through.
        while (echoed < total) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return;
            {
                std::lock_guard lock(mutex);
                record_sizes.push_back(n);
            }
            SSL_write(ssl, buf, n);
            echoed += static_cast<std::size_t>(n);
        }
    });
    base::Bytes data(total);
    // A different pattern from the echo test, shifting every 977 bytes so that misplaced pieces
    // are caught.
    for (std::size_t i = 0; i < total; ++i) data[i] = static_cast<std::uint8_t>(i * 13 + i / 977);
    asio::io_context io;
    auto task = [&]() -> asio::awaitable<base::Bytes> {
        auto stream = co_await connect_to(server.port());
        if (!stream) co_return base::Bytes{};
        std::vector<base::ByteView> pieces;
        std::size_t at = 0;
        for (std::size_t n : piece_sizes) {
            // The views point into data, which lives until the end of the test, so they stay valid
            // while write_pieces runs.
            pieces.push_back(base::ByteView(data).subspan(at, n));
            at += n;
        }
        auto w = co_await stream->write_pieces(pieces);
        EXPECT_TRUE(w);
        base::Bytes got;
        while (got.size() < total) {
            // read_view returns up to 5,000 bytes of already decrypted data; an error or an empty
            // view ends the loop and the comparison in the caller reports the shortfall.
            auto view = co_await stream->read_view(5000);
            if (!view || view->empty()) break;
            EXPECT_LE(view->size(), 5000u);
            got.insert(got.end(), view->begin(), view->end());
        }
        co_return got;
    };
    EXPECT_EQ(run(io, task()), data);
    std::lock_guard lock(mutex);
    // Ceiling division: (102798 + 16383) / 16384 = 7 records, six of 16,384 bytes and a last one
    // of 102798 − 98304 = 4,494 bytes.
    ASSERT_EQ(record_sizes.size(), (total + 16383) / 16384);
    for (std::size_t i = 0; i + 1 < record_sizes.size(); ++i)
        EXPECT_EQ(record_sizes[i], 16384) << "record " << i;
}

// Records the server writes straight onto the socket after the handshake, outside its own TLS.
struct RawCase {
    // Names the case in failure messages.
    const char* what;
    // Builds the raw bytes from the server's application traffic secret, which the encrypted cases
    // need and the plaintext cases ignore.
    std::function<base::Bytes(const base::Bytes& app_secret)> records;
    std::string result;  // "data:<n>" for n bytes delivered then end of data, else the error text
};

// One application record from the server's first application key: `content` bytes, then the inner
// type, then `padding` zero bytes (record length = content + 1 + padding + 16).
base::Bytes sealed(const base::Bytes& secret, std::size_t content, std::size_t padding) {
    // Keys are derived for SHA-256 and AES-128-GCM only, so these records decrypt only when the
    // connection uses that pair.
    TrafficKeys keys = derive_traffic_keys(HashAlg::Sha256, crypto::AeadAlg::Aes128Gcm, secret);
    RecordProtection p(crypto::AeadAlg::Aes128Gcm, keys);
    // The content byte is arbitrary; only its count is checked on the client side.
    base::Bytes plain(content, 0x41);
    base::Bytes out;
    if (padding == 0) {
        p.seal(kContentApplicationData, plain, out);
        return out;
    }
    // seal() appends the byte it is given last; with the real type and padding-1 zeros inside and a
    // zero as "type", the real type stays the last non-zero byte.
    plain.push_back(kContentApplicationData);
    // For content 16,384 and padding 239: 16384 + 1 + 238 = 16,623 bytes, seal() adds the zero
    // type for 16,624, and the 16-byte tag makes the record 16,640, the largest length the client
    // accepts.
    plain.insert(plain.end(), padding - 1, 0);
    p.seal(0, plain, out);
    return out;
}

// Records under the server's first application key, in order: (inner type, content).
base::Bytes sealed_records(const base::Bytes& secret,
                           const std::vector<std::pair<std::uint8_t, base::Bytes>>& records) {
    // A single RecordProtection seals all records, so each gets the next sequence number in the
    // order given, as the client expects.
    RecordProtection p(crypto::AeadAlg::Aes128Gcm,
                       derive_traffic_keys(HashAlg::Sha256, crypto::AeadAlg::Aes128Gcm, secret));
    base::Bytes out;
    for (const auto& [type, content] : records) p.seal(type, content, out);
    return out;
}

TEST(TlsStream, ApplicationPhaseRecordTable) {
    // A bare record header: content type, legacy version 0x0303 and a big-endian 16-bit length,
    // with no body unless a case adds one.
    auto header = [](std::uint8_t type, std::size_t len) {
        return base::Bytes{type, 0x03, 0x03, static_cast<std::uint8_t>(len >> 8),
                           static_cast<std::uint8_t>(len)};
    };
    // The first failure is always what the case records, since the client stops at the first
    // error; every "data:" case must end cleanly at the server's half-close.
    const RawCase cases[] = {
        {"largest record: 16,384 bytes, padded to 16,640",
         [](const base::Bytes& s) { return sealed(s, 16384, 239); }, "data:16384"},
        {"record of 16,641", [&](const base::Bytes&) { return header(23, 16641); }, "TLS record too large"},
        {"end inside a record",
         [&](const base::Bytes&) {
             // The header promises 100 body bytes but only 45 follow (50 minus the 5-byte header)
             // before the server half-closes.
             base::Bytes b = header(23, 100);
             b.resize(50);
             return b;
         },
         "TLS record truncated"},
        {"end inside a header",
         [&](const base::Bytes&) {
             // Two of the five header bytes, then end of stream.
             return base::Bytes{23, 3};
         },
         "TLS record truncated"},
        {"alert", [&](const base::Bytes&) { return base::Bytes{21, 3, 3, 0, 2, 2, 40}; },
         "TLS Alert received"},
        {"plaintext handshake", [&](const base::Bytes&) { return base::Bytes{22, 3, 3, 0, 1, 0}; },
         "unexpected TLS content type 22 in application phase"},
        {"change_cipher_spec is skipped",
         [&](const base::Bytes& s) {
             // A plaintext change_cipher_spec with its single byte 1, placed before a sealed
             // 10-byte record; the client skips it and still delivers the 10 bytes.
             base::Bytes b{20, 3, 3, 0, 1, 1};
             base::Bytes r = sealed(s, 10, 0);
             b.insert(b.end(), r.begin(), r.end());
             return b;
         },
         "data:10"},
        {"encrypted fatal alert",
         [](const base::Bytes& s) {
             // Inner type 21 with the two alert bytes, so the alert is only visible after
             // decryption.
             return sealed_records(s, {{21, {2, 80}}});
         },
         "TLS Alert received"},
        {"session ticket split over two records, then data",
         [](const base::Bytes& s) {
             // The handshake header gives a body of 0x00000f = 15 bytes; the first record holds 4
             // of them and the second the other 11, so the ticket completes across records and is
             // consumed before "hi" is delivered.
             return sealed_records(s, {{22, {4, 0, 0, 15, 0, 0, 0, 60}},
                                       {22, {1, 2, 3, 4, 0, 0, 2, 9, 9, 0, 0}},
                                       {23, {'h', 'i'}}});
         },
         "data:2"},
        {"session ticket cut off by data",
         [](const base::Bytes& s) {
             // The header promises 13 body bytes but only one arrives before an application-data
             // record starts.
             return sealed_records(s, {{22, {4, 0, 0, 13, 0}}, {23, {'h', 'i'}}});
         },
         "post-handshake message cut off by application data"},
        {"KeyUpdate not ending its record",
         [](const base::Bytes& s) {
             // A complete one-byte KeyUpdate followed in the same record by the start of another
             // message; KeyUpdate must be the last message in its record.
             return sealed_records(s, {{22, {24, 0, 0, 1, 0, 4, 0, 0, 0}}});
         },
         "malformed KeyUpdate"},
        {"post-handshake CertificateRequest",
         [](const base::Bytes& s) {
             // Type 13 with a 3-byte body; the client accepts no post-handshake message of this
             // type.
             return sealed_records(s, {{22, {13, 0, 0, 3, 0, 0, 0}}});
         },
         "unexpected post-handshake message 13"},
        {"inner type 24",
         [](const base::Bytes& s) {
             // Inner type 24 is not a content type the client handles after the handshake.
             return sealed_records(s, {{24, {1}}});
         },
         "unexpected TLS content type 24 in application phase"},
        {"garbage ciphertext",
         [&](const base::Bytes&) {
             // A header claiming 40 bytes followed by 40 filler bytes (45 total), which cannot
             // pass the AEAD tag check.
             base::Bytes b = header(23, 40);
             b.resize(45, 0x5a);
             return b;
         },
         "AEAD decrypt failed"},
    };
    for (const RawCase& c : cases) {
        // The script writes directly on the file descriptor, bypassing libssl, then half-closes so
        // the client sees end of stream after the bytes; it keeps reading until the client closes
        // so that it does not close first with client data unread.
        ThreadedTlsServer server([&c](SSL*, int fd, const base::Bytes& secret) {
            base::Bytes raw = c.records(secret);
            ASSERT_EQ(::write(fd, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
            ::shutdown(fd, SHUT_WR);
            char sink[256];
            while (::read(fd, sink, sizeof sink) > 0) {
            }
        });
        asio::io_context io;
        // Returns either the error text of the first failed read or "data:" with the byte count
        // read before a clean end, in the same form as RawCase::result.
        auto task = [&]() -> asio::awaitable<std::string> {
            auto stream = co_await connect_to(server.port());
            if (!stream) co_return std::string("no handshake");
            std::size_t total = 0;
            std::array<std::uint8_t, 4096> buf;
            for (;;) {
                auto n = co_await stream->read_some(buf);
                if (!n) co_return n.error().display();
                if (*n == 0) co_return "data:" + std::to_string(total);
                total += *n;
            }
        };
        EXPECT_EQ(run(io, task()), c.result) << c.what;
    }
}

// Handshake message types libssl received after the handshake.
void note_handshake(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
    // Keeps only messages libssl received (write_p 0) that are of handshake content type; the
    // first byte is the handshake message type. It is installed after the handshake, so only
    // post-handshake messages are recorded.
    if (write_p != 0 || content_type != SSL3_RT_HANDSHAKE || len < 1) return;
    static_cast<std::vector<int>*>(arg)->push_back(static_cast<const std::uint8_t*>(buf)[0]);
}

TEST(TlsStream, SessionTicketsKeyUpdatesAndCloseNotifyFromLibssl) {
    std::vector<int> client_messages;
    std::string client_wrote;
    bool client_closed_first = false;
    // The script writes tickets, data and key updates in a fixed order, and the client's writes
    // have to match it: each SSL_read only returns once the client has sent its next piece.
    ThreadedTlsServer server([&](SSL* ssl, int fd, const base::Bytes&) {
        SSL_set_msg_callback(ssl, note_handshake);
        SSL_set_msg_callback_arg(ssl, &client_messages);
        SSL_new_session_ticket(ssl);
        SSL_new_session_ticket(ssl);
        SSL_write(ssl, "one", 3);  // the tickets go out first
        SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
        SSL_write(ssl, "two", 3);  // under the server's next key
        char buf[16];
        // The requested update obliges the client to send its own KeyUpdate before "three", so
        // this read only succeeds if that update and the key switch came first.
        int n = SSL_read(ssl, buf, sizeof buf);  // under the client's next key
        if (n > 0) client_wrote.assign(buf, static_cast<std::size_t>(n));
        SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED);
        SSL_write(ssl, "four", 4);
        n = SSL_read(ssl, buf, sizeof buf);  // an update the server did not ask for is not answered
        if (n > 0) client_wrote.append(buf, static_cast<std::size_t>(n));
        SSL_shutdown(ssl);  // an encrypted close_notify; the TCP connection stays open
        // The client ends the connection itself once it has seen the close_notify.
        pollfd pfd{fd, POLLIN, 0};
        char sink[64];
        // Waits up to 5 seconds; a readable socket that reads 0 bytes means the client closed its
        // side.
        client_closed_first = ::poll(&pfd, 1, 5000) == 1 && ::read(fd, sink, sizeof sink) == 0;
    });
    asio::io_context io;
    auto task = [&]() -> asio::awaitable<std::string> {
        auto stream = co_await connect_to(server.port());
        if (!stream) co_return std::string("no handshake");
        std::string got;
        std::array<std::uint8_t, 64> buf;
        auto read_until = [&](std::size_t size) -> asio::awaitable<std::string> {
            while (got.size() < size) {
                auto n = co_await stream->read_some(buf);
                if (!n) co_return n.error().display();
                if (*n == 0) co_return std::string("end of data");
                got.append(reinterpret_cast<const char*>(buf.data()), *n);
            }
            co_return std::string();
        };
        // The first 6 bytes are "onetwo": the two tickets and the KeyUpdate have to be handled in
        // between without surfacing as data.
        if (auto st = co_await read_until(6); !st.empty()) co_return st;
        auto w = co_await stream->write(base::as_bytes("three"));
        if (!w) co_return w.error().display();
        // Reads up to 10 bytes in total, adding "four", which follows an update the server did not
        // request.
        if (auto st = co_await read_until(10); !st.empty()) co_return st;
        auto w2 = co_await stream->write(base::as_bytes("five"));
        if (!w2) co_return w2.error().display();
        auto end = co_await stream->read_some(buf);
        if (!end || *end != 0) co_return std::string("no end of data after close_notify");
        // End of data must be repeated on every later read, not only reported once.
        auto again = co_await stream->read_some(buf);
        if (!again || *again != 0) co_return std::string("data after close_notify");
        co_return got;
    };
    EXPECT_EQ(run(io, task()), "onetwofour");
    // The client can finish before the server script does, so the test joins before reading the
    // values the script writes.
    server.join();
    EXPECT_EQ(client_wrote, "threefive");
    // Exactly one 24 shows the client answered the requested update and did not answer the
    // unrequested one.
    EXPECT_EQ(client_messages, std::vector<int>{24});  // the KeyUpdate the server asked for, once
    EXPECT_TRUE(client_closed_first);
}

TEST(TlsStream, NoServerNameWithChecksIsRefusedBeforeAnythingIsSent) {
    asio::io_context io;
    // Port 0 lets the system choose a free port; the test plays the server itself, with a bare
    // acceptor.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto task = [&]() -> asio::awaitable<std::string> {
        tcp::socket socket(io);
        co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        // The connect above completes once the kernel has set up the connection, so the accept can
        // follow in the same coroutine.
        tcp::socket accepted = co_await acceptor.async_accept(asio::use_awaitable);
        HandshakeConfig c = config();
        c.server_name = "";
        // Built-in roots with an empty server name leave nothing to check the certificate against,
        // so the handshake must fail before the first write.
        c.trust = {TrustMode::BuiltinRoots, {}};
        auto stream = co_await run_handshake(std::move(socket), c);
        std::array<std::uint8_t, 16> buf;
        std::error_code ec;
        // End of file with zero bytes shows the client closed the socket without writing anything.
        std::size_t n = co_await accepted.async_read_some(asio::buffer(buf),
                                                          asio::redirect_error(asio::use_awaitable, ec));
        EXPECT_EQ(ec, asio::error::eof);
        EXPECT_EQ(n, 0u);  // not even a ClientHello
        co_return stream ? std::string("<accepted>") : stream.error().display();
    };
    EXPECT_EQ(run(io, task()),
              "certificate verification failed: no server name to check the certificate against");
}

}  // namespace
}  // namespace zelp::tls
