// Our cloak transport and multiplexer against the reference server (libssl underneath), inside the
// test's private network namespace: authentication in both TLS modes judged by libssl's exporter, the
// server's refusals, the record limits, and streams relayed to loopback echo servers.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <thread>

#include "base/hex.hpp"
#include "cloak/auth_record.hpp"
#include "cloak/cloak_transport.hpp"
#include "cloak/protocol_constants.hpp"
#include "e2e/harness.hpp"
#include "mux/mux_connection.hpp"
#include "mux/zelp_frame.hpp"
#include "support/run_coroutine.hpp"
#include "tls/pki.hpp"
#include "tqrdx/control_frame.hpp"
#include "tqrdx/datagram.hpp"
#include "tqrdx/stream_open.hpp"

namespace zelp::e2e {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing_support::require;
using testing_support::run;
// Makes each awaited operation return its error as part of a tuple instead of throwing. A timer
// that is cancelled, as in the race in control_within, therefore ends quietly.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr const char* kUuidText = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
// Parsed once from kUuidText, so the `--uuid` given to the server and the UUID the client sends
// are always the same value. A parse failure would throw during static initialisation.
const crypto::Uuid kUuid = crypto::parse_uuid(kUuidText).value();
// Handed to the server as `--reality-private-key`. The client never uses it; the matching public
// key is read back from the running peer with reality_public_key().
constexpr const char* kRealityPrivate = "a8b1c2d3e4f5061728394a5b6c7d8e9fa0b1c2d3e4f5061728394a5b6c7d8e9f";

// Used as the losing side of a race. With kTuple, a cancelled wait finishes without an exception.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(kTuple);
}

// A certificate chain for "peer.test" in files the server loads; the client trusts the root.
struct PeerCertificate {
    // The certificate file holds the leaf followed by the intermediate, so the server can present
    // the chain. The client is given only the root, in DER form.
    PeerCertificate() {
        auto chain = tls::testing_pki::make_chain("peer.test");
        cert = dir.write("chain.pem",
                         tls::testing_pki::pem(chain.leaf) + tls::testing_pki::pem(chain.intermediate));
        key = dir.write("key.pem", tls::testing_pki::pem(chain.leaf_key));
        root = tls::testing_pki::der(chain.root);
    }
    // The options that point the server at the two files written in `dir`.
    std::vector<std::string> args() const { return {"--cert", cert.string(), "--key", key.string()}; }
    TempDir dir;
    std::filesystem::path cert, key;
    // The DER root that standard mode trusts with TrustMode::OneCertificate.
    base::Bytes root;
};

// The server name must be "peer.test", the name the chain was made for, or the single trusted root
// would not vouch for it. The UUID can be changed so that a test can offer one the server does not
// know.
cloak::TransportParams standard_params(const PeerCertificate& pc, const crypto::Uuid& uuid = kUuid) {
    cloak::TransportParams p;
    p.server_name = "peer.test";
    p.trust = {tls::TrustMode::OneCertificate, pc.root};
    p.uuid = uuid;
    return p;
}

// No certificate is checked. Whether the handshake succeeds rests on the key: a wrong key fails
// with the HMAC error that WrongRealityKeyFailsTheHandshake expects.
cloak::TransportParams reality_params(const std::string& public_key_hex) {
    cloak::TransportParams p;
    p.server_name = "www.masquerade.test";
    p.trust = {tls::TrustMode::None, {}};
    p.reality_key.emplace();
    // value() throws on bad hex. The decoded bytes are copied into the start of the emplaced key
    // array.
    auto key = base::from_hex(public_key_hex).value();
    std::copy(key.begin(), key.end(), p.reality_key->begin());
    p.uuid = kUuid;
    p.mode = cloak::TlsMode::Reality;
    return p;
}

// Standard mode against the peer's self-signed certificate: no certificate check.
cloak::TransportParams unchecked_params() {
    // Used against a server started without `--cert`, so the name "localhost" is never checked
    // against anything.
    cloak::TransportParams p;
    p.server_name = "localhost";
    p.trust = {tls::TrustMode::None, {}};
    p.uuid = kUuid;
    return p;
}

base::SocketAddr loopback(std::uint16_t port) {
    return base::SocketAddr(base::IpAddr::v4({127, 0, 0, 1}), port);
}

// Throws on a failed connect, so the test's coroutine stops at once. `limit` is passed unchanged
// to MuxConnection::start.
asio::awaitable<std::shared_ptr<mux::MuxConnection>> connect_mux(std::uint16_t port,
                                                                 cloak::TransportParams params,
                                                                 std::uint16_t limit = 8) {
    auto t = co_await cloak::connect_transport(loopback(port), std::move(params));
    if (!t) throw std::runtime_error("connect: " + t.error().display());
    co_return mux::MuxConnection::start(std::move(*t), limit);
}

// An empty result from recv_control means the connection closed. Both that case and an undecodable
// message become exceptions.
asio::awaitable<tqrdx::ControlFrame> next_control(mux::MuxConnection& mux) {
    auto message = co_await mux.recv_control();
    if (!message) throw std::runtime_error("connection ended before a control message");
    auto frame = tqrdx::decode_control(*message);
    if (!frame) throw std::runtime_error("bad control message: " + frame.error().display());
    co_return *frame;
}

// Whether a control message arrives within `wait`.
asio::awaitable<bool> control_within(mux::MuxConnection& mux, std::chrono::milliseconds wait) {
    // The || operator cancels whichever side loses. A result with index 0 means recv_control
    // finished first, and it counts only if it brought a message: a close that arrives within
    // `wait` also yields false.
    auto result = co_await (mux.recv_control() || sleep_for(wait));
    co_return result.index() == 0 && std::get<0>(result).has_value();
}

// The pong must echo exactly the four bytes of the ping.
asio::awaitable<void> ping_pong(mux::MuxConnection& mux, std::array<std::uint8_t, 4> value) {
    auto ping = tqrdx::encode_control(tqrdx::HeartbeatPing{value}).value();
    EXPECT_TRUE(co_await mux.send_control(ping));
    auto pong = co_await next_control(mux);
    EXPECT_EQ(pong, tqrdx::ControlFrame(tqrdx::HeartbeatPong{value}));
}

TEST(PeerTransport, StandardModeAuthenticatesAndGetsCaps) {
    PeerCertificate pc;
    auto args = pc.args();
    // The server knows two UUIDs and the client presents the second, so any listed UUID is
    // accepted.
    args.insert(args.end(), {"--uuid", "11111111-2222-3333-4444-555555555555", "--uuid", kUuidText});
    ZelpPeer peer(args);
    run([&]() -> asio::awaitable<void> {
        auto mux = co_await connect_mux(peer.port(), standard_params(pc));
        auto caps = co_await next_control(*mux);
        EXPECT_EQ(tqrdx::debug_string(caps),
                  "Caps { version: 0, flags: 47, max_streams: 64, max_inflight_bytes: 0, hop_count: 1 }");
        co_await ping_pong(*mux, {1, 2, 3, 4});
    });
}

TEST(PeerTransport, RealityModeAuthenticates) {
    ZelpPeer peer({"--uuid", kUuidText, "--reality-private-key", kRealityPrivate, "--caps-flags", "0x21"});
    run([&]() -> asio::awaitable<void> {
        auto mux = co_await connect_mux(peer.port(), reality_params(peer.reality_public_key()));
        EXPECT_EQ(mux->mode(), cloak::TlsMode::Reality);
        auto caps = co_await next_control(*mux);
        EXPECT_EQ(std::get<tqrdx::Caps>(caps).flags, 0x21u);
        co_await ping_pong(*mux, {9, 9, 0, 0});
    });
}

TEST(PeerTransport, WrongRealityKeyFailsTheHandshake) {
    ZelpPeer peer({"--uuid", kUuidText, "--reality-private-key", kRealityPrivate});
    // 64 hex digits decode to a key of the right length that is not the server's public key, so
    // the connect must fail.
    std::string other(64, '5');
    run([&]() -> asio::awaitable<void> {
        auto t = co_await cloak::connect_transport(loopback(peer.port()), reality_params(other));
        EXPECT_FALSE(t.has_value());
        if (!t) {
            EXPECT_EQ(t.error().display(), "TLS: REALITY signal HMAC verification failed");
        }
    });
}

// The connect steps of the client with a chosen clock, to show the server's clock check.
asio::awaitable<void> authenticate_at(std::uint16_t port, const PeerCertificate& pc,
                                      std::uint64_t unix_seconds) {
    // Repeats the client's connect steps by hand so the time in the auth record can be chosen.
    // Steps: TCP connect, TLS handshake exporting 32 bytes with the UUID-mask label and context,
    // then the masked record.
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
    tls::HandshakeConfig config;
    config.server_name = "peer.test";
    config.trust = {tls::TrustMode::OneCertificate, pc.root};
    config.exporter_label = std::string(cloak::kUuidMaskExporterLabel);
    config.exporter_context =
        base::Bytes(cloak::kUuidMaskExporterContext.begin(), cloak::kUuidMaskExporterContext.end());
    config.exporter_length = 32;
    auto stream = co_await tls::run_handshake(std::move(socket), std::move(config));
    if (!stream) throw std::runtime_error(stream.error().display());
    auto record = cloak::encode_auth_record(kUuid, unix_seconds);
    // The mask comes from this TLS session's exporter, so the server can unmask the record only on
    // this connection.
    cloak::apply_auth_mask(record, std::span<const std::uint8_t, 32>((*stream)->exporter().data(), 32));
    co_await (*stream)->write(record);
    std::array<std::uint8_t, 64> buf;
    auto n = co_await (*stream)->read_some(buf);  // the server hangs up without a word
    // A read error and a zero-byte read both count as the server hanging up.
    EXPECT_TRUE(!n || *n == 0);
}

TEST(PeerTransport, ServerRefusesUnknownUuidAndOldClock) {
    PeerCertificate pc;
    auto args = pc.args();
    args.insert(args.end(), {"--uuid", kUuidText});
    ZelpPeer peer(args);
    auto refused = [&](std::string_view what) {
        return peer.process().wait_for_line(
            [&](std::string_view l) {
                return l.starts_with("zelp-peer: refused 127.0.0.1:") &&
                       l.find(what) != std::string_view::npos;
            },
            10s);
    };
    run([&]() -> asio::awaitable<void> {
        auto stranger = crypto::parse_uuid("ffffffff-ffff-ffff-ffff-ffffffffffff").value();
        // TLS and the transport still succeed with an unknown UUID. The refusal shows only as a
        // close before any Caps.
        auto mux = co_await connect_mux(peer.port(), standard_params(pc, stranger));
        EXPECT_FALSE(co_await mux->recv_control());  // closed before any Caps
    });
    EXPECT_TRUE(refused(": InvalidUuid(UnknownUuid)"));

    // 1000 seconds in the past is beyond the max_skew of 120 that the log line reports, so the
    // record is refused.
    std::uint64_t old = cloak::unix_seconds_now() - 1000;
    run([&]() -> asio::awaitable<void> { co_await authenticate_at(peer.port(), pc, old); });
    auto line = refused("TimestampOutOfWindow");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(fmt::format("record_ts: {}, ", old)), std::string::npos) << *line;
    EXPECT_NE(line->find("max_skew: 120 }"), std::string::npos) << *line;

    // Within the window on either side is fine.
    run([&]() -> asio::awaitable<void> {
        // After both refusals the same server still accepts a normal client with the current
        // clock.
        auto mux = co_await connect_mux(peer.port(), standard_params(pc));
        co_await next_control(*mux);
    });
}

TEST(PeerTransport, RecordSizeLimits) {
    ZelpPeer peer({"--uuid", kUuidText});
    run([&]() -> asio::awaitable<void> {
        // Works on the raw transport so that frames of exact sizes can be written. The first
        // record is the server's Caps.
        auto t = (co_await cloak::connect_transport(loopback(peer.port()), unchecked_params())).value();
        auto caps = co_await t->read_record();
        EXPECT_TRUE(caps.has_value());
        // The largest frame: a 65,526-byte control payload the server cannot decode and ignores.
        base::Bytes largest;
        // 65,526 payload bytes give a 65,535-byte frame, so framing adds 9 bytes. That is the
        // largest size a record accepts. Stream 0 carries control messages.
        require(mux::encode_frame(0, mux::kFlagData, base::Bytes(65526, 0x40), largest).has_value(),
                "encode");
        EXPECT_EQ(largest.size(), 65535u);
        EXPECT_TRUE(co_await t->write_record(largest));
        // One byte over the limit is refused locally, with the size in the error text.
        auto too_big = co_await t->write_record(base::Bytes(65536, 0));
        EXPECT_EQ(too_big.error().display(),
                  "record framing: ZELP frame too large for cloak record: 65536 bytes");
        // Nothing of the refused frame went out: the connection still answers a ping.
        base::Bytes ping;
        // A ping framed by hand on stream 0, as the multiplexer would send it.
        require(mux::encode_frame(0, mux::kFlagData,
                                  tqrdx::encode_control(tqrdx::HeartbeatPing{{7, 7, 7, 7}}).value(), ping)
                    .has_value(),
                "encode");
        EXPECT_TRUE(co_await t->write_record(ping));
        auto pong = co_await t->read_record();
        require(pong.has_value(), "pong");
        // The reply is a stream-0 frame whose payload is exactly the encoded pong for the same
        // four bytes.
        EXPECT_EQ(mux::decode_frame(*pong)->payload,
                  tqrdx::encode_control(tqrdx::HeartbeatPong{{7, 7, 7, 7}}).value());
    });
}

TEST(PeerTransport, FaultSwitches) {
    struct Case {
        std::vector<std::string> args;
        const char* expect;  // "caps version N", "no caps, closed", "no caps, open", "no pong"
    };
    // The `expect` text selects a branch below. "no pong" matches no named test, so it takes the
    // final else branch.
    const std::vector<Case> cases = {
        {{"--caps-version", "1", "--caps-flags", "0", "--max-streams", "16"}, "caps"},
        {{"--close-before-caps"}, "closed"},
        {{"--silent-after-auth"}, "silent"},
        {{"--no-pong"}, "no pong"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expect);
        // Each case starts its own server with the known UUID plus that case's switches.
        std::vector<std::string> args = {"--uuid", kUuidText};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ZelpPeer peer(args);
        run([&]() -> asio::awaitable<void> {
            // A fresh multiplexed connection is opened to that case's server.
            auto mux = co_await connect_mux(peer.port(), unchecked_params());
            std::string_view expect = c.expect;
            if (expect == "caps") {
                EXPECT_EQ(
                    tqrdx::debug_string(co_await next_control(*mux)),
                    "Caps { version: 1, flags: 0, max_streams: 16, max_inflight_bytes: 0, hop_count: 1 }");
            } else if (expect == "closed") {
                EXPECT_FALSE(co_await mux->recv_control());
                // Returns once the connection has finished closing.
                co_await mux->wait_closed();
            } else if (expect == "silent") {
                // No Caps is awaited. A ping still goes out, nothing answers within a second, and
                // alive() tells this silence apart from a close.
                EXPECT_TRUE(
                    co_await mux->send_control(tqrdx::encode_control(tqrdx::HeartbeatPing{}).value()));
                EXPECT_FALSE(co_await control_within(*mux, 1000ms));
                EXPECT_TRUE(mux->alive());
            } else {
                // Caps arrives as usual, but the ping then gets no reply within a second.
                co_await next_control(*mux);  // Caps
                EXPECT_TRUE(
                    co_await mux->send_control(tqrdx::encode_control(tqrdx::HeartbeatPing{}).value()));
                EXPECT_FALSE(co_await control_within(*mux, 1000ms));
            }
        });
    }
}

// A TCP echo server on loopback, one thread per connection; closes after echoing the client's end.
class EchoServer {
  public:
    // Listens on a loopback port, which port() reports. Each accepted connection is echoed on its
    // own detached thread. The accept loop ends when accept fails, which the destructor brings
    // about.
    EchoServer() {
        fd_ = listen_on_loopback(port_);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::thread([c] {
                    char buf[65536];
                    for (;;) {
                        // recv returns 0 after the client's FIN. The loop then closes the socket,
                        // which is how the end of a stream gets back to the client.
                        ssize_t n = ::recv(c, buf, sizeof buf, 0);
                        if (n <= 0) break;
                        ::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
                    }
                    ::close(c);
                }).detach();
            }
        });
    }
    // shutdown wakes the blocked accept so that join can return. The descriptor is closed only
    // after the thread has stopped using it.
    ~EchoServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

  private:
    // The listening socket, shared with the accept thread.
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Command 1 with a loopback target. Any early bytes travel inside the open message and reach the
// echo server before later writes, so they come back first.
base::Bytes tcp_open(std::uint16_t port, std::string_view early = {}) {
    tqrdx::StreamOpen open;
    open.command = 1;
    open.target = tqrdx::TargetAddr::from_ip(base::IpAddr::v4({127, 0, 0, 1}), port);
    open.set_initial_data(base::Bytes(early.begin(), early.end()));
    return tqrdx::encode_stream_open(open).value();
}

// Collects data until `want` bytes have arrived. It stops early on End, Reset or any other status
// other than Data, so callers check what they got.
asio::awaitable<std::string> read_text(mux::MuxStream& s, std::size_t want) {
    std::string got;
    while (got.size() < want) {
        auto r = co_await s.read();
        if (r.status != mux::ReadStatus::Data) break;
        got += base::as_chars(r.data);
    }
    co_return got;
}

TEST(PeerStreams, TcpStreamsThroughTheServer) {
    EchoServer echo;
    ZelpPeer peer({"--uuid", kUuidText});
    run([&]() -> asio::awaitable<void> {
        auto mux = co_await connect_mux(peer.port(), unchecked_params());
        co_await next_control(*mux);

        auto a = (co_await mux->open_mux_stream(tcp_open(echo.port(), "early "))).value();
        auto b = (co_await mux->open_mux_stream(tcp_open(echo.port()))).value();
        auto refused = (co_await mux->open_mux_stream(tcp_open(1))).value();  // nothing listens on port 1
        // Streams opened by the client are numbered 1, 3, 5.
        EXPECT_EQ(std::vector<std::uint32_t>({a.id(), b.id(), refused.id()}),
                  std::vector<std::uint32_t>({1, 3, 5}));

        // The server confirms each connect with an empty first message.
        auto confirm = co_await a.read();
        EXPECT_EQ(confirm.status, mux::ReadStatus::Data);
        EXPECT_TRUE(confirm.data.empty());
        EXPECT_TRUE((co_await b.read()).data.empty());
        // The failed connect to port 1 shows as a reset, not as an empty confirmation.
        EXPECT_EQ((co_await refused.read()).status, mux::ReadStatus::Reset);

        EXPECT_TRUE(co_await a.write(base::as_bytes("hello")));
        // "early " came in the open message and "hello" was written afterwards; the echo returns
        // them in that order, 11 bytes.
        EXPECT_EQ(co_await read_text(a, 11), "early hello");
        // The length is taken modulo kMaxStreamWrite, so it is below that limit.
        EXPECT_TRUE(co_await b.write(base::Bytes(200000 % mux::kMaxStreamWrite, 'x')));
        EXPECT_TRUE(co_await a.shutdown());
        // After our FIN the echo server closes: the end of the stream comes back.
        EXPECT_EQ((co_await a.read()).status, mux::ReadStatus::End);
        // b's echo is still read in full after a has ended, so closing one stream leaves the other
        // untouched.
        EXPECT_EQ((co_await read_text(b, 200000 % mux::kMaxStreamWrite)).size(),
                  200000 % mux::kMaxStreamWrite);
    });
}

TEST(PeerStreams, UdpAssociation) {
    // Bound to loopback with port 0, so the kernel picks a port, which getsockname reads back.
    int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
    std::uint16_t port = ntohs(a.sin_port);
    // Echoes exactly one datagram back to its sender, then the thread ends.
    std::thread echo([udp] {
        char buf[2048];
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        ssize_t n = ::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n > 0)
            ::sendto(udp, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    });

    ZelpPeer peer({"--uuid", kUuidText});
    run([&]() -> asio::awaitable<void> {
        auto mux = co_await connect_mux(peer.port(), unchecked_params());
        co_await next_control(*mux);
        tqrdx::StreamOpen open;
        open.command = 2;
        open.target = tqrdx::TargetAddr::from_ip(base::IpAddr::v4({0, 0, 0, 0}), 0);
        auto s = (co_await mux->open_mux_stream(tqrdx::encode_stream_open(open).value())).value();
        auto ready = tqrdx::decode_control((co_await s.read()).data);
        require(ready.has_value(), "ready");
        auto assoc = std::get<tqrdx::UdpAssocReady>(*ready).assoc_id;

        // Each datagram on the stream names its association, its remote address and its payload.
        tqrdx::Datagram out{assoc, tqrdx::TargetAddr::from_ip(base::IpAddr::v4({127, 0, 0, 1}), port),
                            base::Bytes{'p', 'i', 'n', 'g'}};
        EXPECT_TRUE(co_await s.write(tqrdx::encode_datagram(out).value()));
        auto back = tqrdx::decode_datagram((co_await s.read()).data);
        require(back.has_value(), "back");
        EXPECT_EQ(back->assoc_id, assoc);
        // The reply names the echo server as its remote, the same address the datagram was sent
        // to.
        EXPECT_EQ(back->remote, out.remote);
        EXPECT_EQ(back->payload, out.payload);
    });
    // Joined after run() returns, so the echo thread has finished before the socket is closed.
    echo.join();
    ::close(udp);
}

}  // namespace
}  // namespace zelp::e2e
