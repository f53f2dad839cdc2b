// The TLS driver over a real loopback TCP connection to OpenSSL's server in a thread: concurrent reads
// and writes, the record-size limits, and the record-layer errors of the application phase.

#include "tls/tls_stream.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <functional>
#include <thread>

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

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run();
    return f.get();
}

asio::awaitable<std::unique_ptr<TlsStream>> connect_to(std::uint16_t port) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    auto stream = co_await run_handshake(std::move(socket), config());
    EXPECT_TRUE(stream) << stream.error().display();
    co_return stream ? std::move(*stream) : nullptr;
}

TEST(TlsStream, ConcurrentReaderAndWriterThroughAnEchoServer) {
    constexpr std::size_t kSize = 2 << 20;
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
        for (std::size_t i = 0; i < kSize; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
        // The writer runs as its own coroutine while this one reads.
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&stream, &data]() -> asio::awaitable<void> {
                auto w = co_await stream->write(data);
                EXPECT_TRUE(w);
            },
            asio::detached);
        base::Bytes got;
        std::array<std::uint8_t, 7000> buf;
        for (;;) {
            auto n = co_await stream->read_some(buf);
            if (!n) {
                ADD_FAILURE() << n.error().display();
                break;
            }
            if (*n == 0) break;
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
            if (got.size() == kSize) break;
        }
        EXPECT_EQ(got, data);
        co_return got;
    };
    EXPECT_EQ(run(io, task()).size(), kSize);
}

// Records the server writes straight onto the socket after the handshake, outside its own TLS.
struct RawCase {
    const char* what;
    std::function<base::Bytes(const base::Bytes& app_secret)> records;
    std::string result;  // "data:<n>" for n bytes delivered then end of data, else the error text
};

// One application record from the server's first application key: `content` bytes, then the inner
// type, then `padding` zero bytes (record length = content + 1 + padding + 16).
base::Bytes sealed(const base::Bytes& secret, std::size_t content, std::size_t padding) {
    TrafficKeys keys = derive_traffic_keys(HashAlg::Sha256, crypto::AeadAlg::Aes128Gcm, secret);
    RecordProtection p(crypto::AeadAlg::Aes128Gcm, keys);
    base::Bytes plain(content, 0x41);
    base::Bytes out;
    if (padding == 0) {
        p.seal(kContentApplicationData, plain, out);
        return out;
    }
    // seal() appends the byte it is given last; with the real type and padding-1 zeros inside and a
    // zero as "type", the real type stays the last non-zero byte.
    plain.push_back(kContentApplicationData);
    plain.insert(plain.end(), padding - 1, 0);
    p.seal(0, plain, out);
    return out;
}

TEST(TlsStream, ApplicationPhaseRecordTable) {
    auto header = [](std::uint8_t type, std::size_t len) {
        return base::Bytes{type, 0x03, 0x03, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    };
    const RawCase cases[] = {
        {"largest record: 16,384 bytes, padded to 16,640", [](const base::Bytes& s) { return sealed(s, 16384, 239); },
         "data:16384"},
        {"record of 16,641", [&](const base::Bytes&) { return header(23, 16641); }, "TLS record too large"},
        {"end inside a record", [&](const base::Bytes&) {
             base::Bytes b = header(23, 100);
             b.resize(50);
             return b;
         }, "TLS record truncated"},
        {"end inside a header", [&](const base::Bytes&) { return base::Bytes{23, 3}; }, "TLS record truncated"},
        {"alert", [&](const base::Bytes&) { return base::Bytes{21, 3, 3, 0, 2, 2, 40}; }, "TLS Alert received"},
        {"plaintext handshake", [&](const base::Bytes&) { return base::Bytes{22, 3, 3, 0, 1, 0}; },
         "unexpected TLS content type 22 in application phase"},
        {"change_cipher_spec is skipped", [&](const base::Bytes& s) {
             base::Bytes b{20, 3, 3, 0, 1, 1};
             base::Bytes r = sealed(s, 10, 0);
             b.insert(b.end(), r.begin(), r.end());
             return b;
         }, "data:10"},
        {"garbage ciphertext", [&](const base::Bytes&) {
             base::Bytes b = header(23, 40);
             b.resize(45, 0x5a);
             return b;
         }, "AEAD decrypt failed"},
    };
    for (const RawCase& c : cases) {
        ThreadedTlsServer server([&c](SSL*, int fd, const base::Bytes& secret) {
            base::Bytes raw = c.records(secret);
            ASSERT_EQ(::write(fd, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
            ::shutdown(fd, SHUT_WR);
            char sink[256];
            while (::read(fd, sink, sizeof sink) > 0) {
            }
        });
        asio::io_context io;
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

}  // namespace
}  // namespace zelp::tls
