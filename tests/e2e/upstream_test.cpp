// Upstream sessions against the reference server in the test's private network namespace: connect
// with pinned addresses, deadlines and fresh lookups, the capability exchange, heartbeats, the pool's
// hand-out rule, the breaker, retries and fallback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "e2e/harness.hpp"
#include "support/run_coroutine.hpp"
#include "support/socket_byte_stream.hpp"
#include "support/stderr_capture.hpp"
#include "upstream/open_stream.hpp"
#include "upstream/upstream_client.hpp"
#include "upstream/warm_up.hpp"

namespace zelp::upstream {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using e2e::ZelpPeer;
using testing_support::require;
using testing_support::run;
using testing_support::StderrCapture;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr const char* kUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr const char* kRealityPrivate = "a8b1c2d3e4f5061728394a5b6c7d8e9fa0b1c2d3e4f5061728394a5b6c7d8e9f";

base::SocketAddr loopback(std::uint16_t port) {
    return base::SocketAddr(base::IpAddr::v4({127, 0, 0, 1}), port);
}

config::UpstreamConfig upstream_to(const std::string& id, std::uint16_t port) {
    config::UpstreamConfig u;
    u.id = id;
    u.server = "127.0.0.1:" + std::to_string(port);
    u.sni = "localhost";
    u.uuid = kUuid;
    u.pinned_addrs = {loopback(port)};
    return u;
}

std::shared_ptr<config::ValidatedConfig> config_of(std::vector<config::UpstreamConfig> upstreams) {
    auto cfg = std::make_shared<config::ValidatedConfig>();
    cfg->settings.upstreams = std::move(upstreams);
    cfg->default_upstream = cfg->settings.upstreams.front().id;
    return cfg;
}

// A port nothing listens on: connects are refused at once.
std::uint16_t closed_port() {
    std::uint16_t port = 0;
    int fd = e2e::listen_on_loopback(port);
    ::close(fd);
    return port;
}

// A loopback port whose connection attempts get no answer, as when a path drops the packets: a listener
// that never accepts, with its one-connection backlog already taken, so the kernel drops every further
// SYN.
class BlackHole {
  public:
    BlackHole() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bool listening = listener_ >= 0 &&
                         ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                         ::listen(listener_, 0) == 0 &&
                         ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (!listening || filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            throw std::runtime_error("black hole: " + std::string(std::strerror(errno)));
        }
        port_ = ntohs(a.sin_port);
    }
    ~BlackHole() {
        ::close(filler_);
        ::close(listener_);
    }
    BlackHole(const BlackHole&) = delete;
    BlackHole& operator=(const BlackHole&) = delete;
    std::uint16_t port() const { return port_; }

  private:
    int listener_ = -1;  // never accepts
    int filler_ = -1;    // the connection that fills its backlog
    std::uint16_t port_ = 0;
};

UpstreamTimings quick() {
    UpstreamTimings t;
    t.connect_deadline = 300ms;
    t.heartbeat_interval = 100ms;
    t.heartbeat_deadline = 300ms;
    t.connect_retry_step = 20ms;
    t.caps_deadline = 300ms;
    t.warmup_limit = 200ms;
    return t;
}

struct Fixture {
    asio::io_context io;  // outlives the clients and the connections in their pools
    std::shared_ptr<base::TransportCounters> shared_counters = std::make_shared<base::TransportCounters>();
    base::TransportCounters& counters = *shared_counters;
    std::shared_ptr<config::ValidatedConfig> cfg;
    UpstreamClientMap clients;

    Fixture(std::vector<config::UpstreamConfig> upstreams, UpstreamTimings timings = quick(),
            const std::function<void(config::ClientConfig&)>& tweak = {}) {
        cfg = config_of(std::move(upstreams));
        if (tweak) tweak(cfg->settings);
        for (const auto& u : cfg->settings.upstreams) {
            clients.emplace(u.id, std::make_shared<UpstreamClient>(u, cfg, shared_counters, timings));
        }
    }
    UpstreamClient& client(const std::string& id) { return *clients.at(id); }
    void expect_counters(std::uint64_t attempts, std::uint64_t ok, std::uint64_t failed) {
        EXPECT_EQ(counters.get(base::Counter::ReconnectAttempts), attempts);
        EXPECT_EQ(counters.get(base::Counter::ReconnectSuccess), ok);
        EXPECT_EQ(counters.get(base::Counter::ReconnectFailed), failed);
        EXPECT_EQ(attempts, ok + failed);
    }
};

TEST(ConnectSession, StandardAndRealityNegotiateCaps) {
    ZelpPeer standard({"--uuid", kUuid, "--caps-flags", "0x21", "--max-streams", "16"});
    ZelpPeer reality({"--uuid", kUuid, "--reality-private-key", kRealityPrivate});
    auto r = upstream_to("r", reality.port());
    r.mode = "reality";
    r.masquerade_domain = "www.masquerade.test";
    r.reality_public_key = reality.reality_public_key();
    Fixture fx({upstream_to("s", standard.port()), r});
    run(fx.io, [&]() -> asio::awaitable<void> {
        auto s = co_await connect_session(fx.client("s"));
        require(s.has_value(), "standard connect");
        EXPECT_EQ((*s)->caps, (NegotiatedCaps{0, 0x21, 16, 262'144, 1}));
        EXPECT_TRUE((*s)->caps.connect_confirm());
        EXPECT_FALSE((*s)->rotation_age.has_value());
        auto rs = co_await connect_session(fx.client("r"));
        require(rs.has_value(), "reality connect");
        EXPECT_EQ((*rs)->mux->mode(), cloak::TlsMode::Reality);
    });
    fx.expect_counters(2, 2, 0);
    EXPECT_EQ(fx.counters.get(base::Counter::RealityHandshakesOk), 1u);
}

TEST(ConnectSession, CapsRefusals) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    const Case cases[] = {
        {{"--caps-version", "1"}, "server CAPS violates v0 (version=1)"},
        {{"--caps-flags", "0"}, "server CAPS violates v0 (version=0)"},
        {{"--close-before-caps"}, "connection closed before CAPS"},
        {{"--silent-after-auth"}, "server sent no CAPS within 0 s"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--uuid", kUuid};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ZelpPeer peer(args);
        Fixture fx({upstream_to("a", peer.port())});
        run(fx.io, [&]() -> asio::awaitable<void> {
            auto s = co_await connect_session(fx.client("a"));
            require(!s.has_value(), c.error);
            EXPECT_EQ(s.error().display(), c.error);
        });
        fx.expect_counters(1, 0, 1);
    }
}

TEST(ConnectSession, SilentFirstAddressTimesOutThenTheNext) {
    ZelpPeer peer({"--uuid", kUuid});
    std::uint16_t silent_port = 0;
    int silent = e2e::listen_on_loopback(silent_port);  // accepts, never speaks
    auto u = upstream_to("a", peer.port());
    u.pinned_addrs = {loopback(silent_port), loopback(peer.port())};
    Fixture fx({u});
    StderrCapture cap;
    run(fx.io, [&]() -> asio::awaitable<void> {
        auto s = co_await connect_session(fx.client("a"));
        EXPECT_TRUE(s.has_value());
    });
    EXPECT_EQ(cap.finish(), "upstream `a`: connect to 127.0.0.1:" + std::to_string(silent_port) +
                                " timed out after 0 s, trying next IP\n");
    ::close(silent);
    fx.expect_counters(1, 1, 0);
}

TEST(ConnectSession, FreshLookupAfterPinnedAddressesFail) {
    ZelpPeer peer({"--uuid", kUuid});
    std::uint16_t dns_port = 0;
    ::close(e2e::listen_on_loopback(dns_port));  // a free port number for dnsmasq
    e2e::Dnsmasq dnsmasq(dns_port, "127.0.0.1 peer.test\n");
    ASSERT_TRUE(dnsmasq.ready());
    auto u = upstream_to("a", peer.port());
    u.server = "peer.test:" + std::to_string(peer.port());
    std::uint16_t dead = closed_port();
    u.pinned_addrs = {loopback(dead)};
    Fixture fx({u}, quick(), [&](config::ClientConfig& c) {
        c.dns.emplace();
        c.dns->upstream_direct = "127.0.0.1:" + std::to_string(dns_port);
    });
    StderrCapture cap;
    run(fx.io, [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await connect_session(fx.client("a"))); });
    EXPECT_EQ(cap.finish(),
              "upstream `a`: all 1 pinned IP(s) failed \u2014 performing fresh DNS lookup\n"
              "upstream `a`: fresh DNS resolved to 127.0.0.1:" +
                  std::to_string(peer.port()) + " \u2014 connected\n");

    // Without pinned addresses a name that does not resolve fails at once, with no fresh-lookup line.
    auto unknown = u;
    unknown.id = "b";
    unknown.server = "nothere.test:443";
    unknown.pinned_addrs.clear();
    UpstreamClient b(unknown, fx.cfg, fx.shared_counters, quick());
    StderrCapture quiet;
    run(fx.io, [&]() -> asio::awaitable<void> {
        auto s = co_await connect_session(b);
        require(!s.has_value(), "unresolvable");
        EXPECT_TRUE(s.error().display().starts_with("server address `nothere.test:443` did not resolve: "))
            << s.error().display();
    });
    EXPECT_EQ(quiet.finish(), "");
}

TEST(Heartbeat, UnansweredPingRetiresTheSessionOnce) {
    ZelpPeer peer({"--uuid", kUuid, "--no-pong"});
    Fixture fx({upstream_to("a", peer.port())});
    StderrCapture cap;
    run(fx.io, [&]() -> asio::awaitable<void> {
        auto s = co_await connect_session(fx.client("a"));
        require(s.has_value(), "connect");
        asio::steady_timer t(co_await asio::this_coro::executor, 1s);
        co_await t.async_wait(kTuple);
        EXPECT_FALSE((*s)->mux->alive());
    });
    EXPECT_EQ(cap.finish(), "upstream `a` heartbeat timed out; retiring pooled dispatcher\n");
}

TEST(Heartbeat, AnsweredPingsKeepTheSession) {
    ZelpPeer peer({"--uuid", kUuid});
    Fixture fx({upstream_to("a", peer.port())});
    StderrCapture cap;
    run(fx.io, [&]() -> asio::awaitable<void> {
        auto s = co_await connect_session(fx.client("a"));
        require(s.has_value(), "connect");
        asio::steady_timer t(co_await asio::this_coro::executor, 1s);  // about ten pings
        co_await t.async_wait(kTuple);
        EXPECT_TRUE((*s)->mux->alive());
    });
    EXPECT_EQ(cap.finish(), "");
}

tqrdx::StreamOpen tcp_to(std::uint16_t port) {
    tqrdx::StreamOpen open;
    open.command = 1;
    open.target = tqrdx::TargetAddr::from_ip(base::IpAddr::v4({127, 0, 0, 1}), port);
    return open;
}

// A session that the heartbeat retires ends its connection: the streams already on it end now (their
// readers see a reset, their writers fail) instead of when TCP gives up, many minutes later; an open
// that comes too late fails with Closed, and the pool prunes the session.
TEST(Heartbeat, RetiringASessionEndsTheStreamsOnIt) {
    ZelpPeer peer({"--uuid", kUuid, "--no-pong"});
    std::uint16_t target_port = 0;
    int target = e2e::listen_on_loopback(target_port);  // the server connects to it; it never speaks
    auto t = quick();
    t.heartbeat_interval = 1h;  // one ping, at once
    Fixture fx({upstream_to("a", peer.port())}, t);
    StderrCapture cap;
    run(fx.io, [&]() -> asio::awaitable<void> {
        auto opened = co_await open_stream(fx.clients, *fx.cfg, "p", "a", tcp_to(target_port));
        require(opened.has_value(), "open");
        mux::MuxStream& stream = opened->stream;
        std::shared_ptr<mux::MuxConnection> dead = stream.connection();
        // Far longer than the heartbeat deadline, far shorter than TCP's own give-up. (The server's
        // connect confirmation, an empty message, comes first.)
        asio::steady_timer limit(co_await asio::this_coro::executor, 10s);
        mux::ReadStatus status = mux::ReadStatus::Data;
        while (status == mux::ReadStatus::Data) {
            auto read = co_await (stream.read() || limit.async_wait(kTuple));
            require(read.index() == 0, "the stream ended");
            status = std::get<0>(read).status;
        }
        EXPECT_EQ(status, mux::ReadStatus::Reset);
        const base::Bytes data = {1, 2, 3};
        auto written = co_await stream.write(base::ByteView(data));
        require(!written.has_value(), "no write on a retired connection");
        EXPECT_EQ(written.error().display(), "dispatcher closed");
        auto late = co_await dead->open_mux_stream({});
        require(!late.has_value(), "no stream on a retired connection");
        EXPECT_EQ(late.error().display(), "dispatcher closed");
        auto& a = fx.client("a");
        EXPECT_EQ(std::get<SessionPool::Miss>(a.pool().take(a.pool_limits(), Clock::now())),
                  SessionPool::Miss::Room);
    });
    EXPECT_EQ(cap.finish(), "upstream `a` heartbeat timed out; retiring pooled dispatcher\n");
    ::close(target);
}

TEST(Pool, HandOutsAlternateAndTheFullPoolWaits) {
    ZelpPeer peer({"--uuid", kUuid});
    std::uint16_t target_port = 0;
    int target = e2e::listen_on_loopback(target_port);  // streams only need a listener to connect to
    Fixture fx({upstream_to("a", peer.port())}, quick(), [](config::ClientConfig& c) {
        c.pool_max_size = 2;
        c.pool_max_streams_per_conn = 2;
    });
    run(fx.io, [&]() -> asio::awaitable<void> {
        auto& a = fx.client("a");
        auto s1 = (co_await connect_session(a)).value();
        auto s2 = (co_await connect_session(a)).value();
        a.pool().push_back(s1);
        a.pool().push_back(s2);
        // Front first, then it moves behind the other: hand-outs alternate.
        std::vector<UpstreamSession*> seen;
        for (int i = 0; i < 4; ++i) seen.push_back((co_await acquire_session(a)).value().get());
        EXPECT_EQ(seen, (std::vector<UpstreamSession*>{s1.get(), s2.get(), s1.get(), s2.get()}));

        // Two sessions of two streams: the fifth open waits until a stream ends.
        std::vector<OpenedStream> open;
        for (int i = 0; i < 4; ++i) {
            auto o = co_await open_stream(fx.clients, *fx.cfg, "open test stream", "a", tcp_to(target_port));
            require(o.has_value(), "open");
            open.push_back(std::move(*o));
        }
        EXPECT_EQ(a.pool().size(), 2u);
        bool fifth_done = false;
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> {
                auto o =
                    co_await open_stream(fx.clients, *fx.cfg, "open test stream", "a", tcp_to(target_port));
                EXPECT_TRUE(o.has_value());
                fifth_done = true;
            },
            asio::detached);
        asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
        co_await t.async_wait(kTuple);
        EXPECT_FALSE(fifth_done);
        open.pop_back();  // a stream ends
        for (int i = 0; i < 100 && !fifth_done; ++i) {
            t.expires_after(10ms);
            co_await t.async_wait(kTuple);
        }
        EXPECT_TRUE(fifth_done);
        EXPECT_EQ(a.pool().size(), 2u);  // no third session was connected
    });
    ::close(target);
}

TEST(Pool, IdleAndDeadSessionsArePruned) {
    ZelpPeer peer({"--uuid", kUuid});
    Fixture fx({upstream_to("a", peer.port())}, quick(),
               [](config::ClientConfig& c) { c.pool_idle_timeout_secs = 1; });
    run(fx.io, [&]() -> asio::awaitable<void> {
        auto& a = fx.client("a");
        auto first = (co_await acquire_session(a)).value();
        auto now = Clock::now();
        // Exactly the idle timeout stays; a moment more is pruned.
        first->last_used = now - 1s;
        auto again = a.pool().take(a.pool_limits(), now);
        EXPECT_EQ(std::get<std::shared_ptr<UpstreamSession>>(again), first);
        first->last_used = now - 1s - 1ms;
        EXPECT_EQ(std::get<SessionPool::Miss>(a.pool().take(a.pool_limits(), now)), SessionPool::Miss::Room);
        EXPECT_EQ(a.pool().size(), 0u);
        auto second = (co_await acquire_session(a)).value();
        EXPECT_NE(second, first);
        now = Clock::now();
        // Rotation: an age of exactly 30 s stays, a moment more is pruned.
        now = Clock::now();
        second->rotation_age = 30s;
        second->created_at = now - 30s;
        EXPECT_EQ(std::get<std::shared_ptr<UpstreamSession>>(a.pool().take(a.pool_limits(), now)), second);
        second->created_at = now - 30s - 1ms;
        EXPECT_EQ(std::get<SessionPool::Miss>(a.pool().take(a.pool_limits(), now)), SessionPool::Miss::Room);
        auto third = (co_await acquire_session(a)).value();
        third->mux->retire();  // a retired (dead) session is pruned too
        EXPECT_EQ(std::get<SessionPool::Miss>(a.pool().take(a.pool_limits(), Clock::now())),
                  SessionPool::Miss::Room);
    });
}

TEST(OpenStream, ConnectFailuresTripTheBreakerAndFallBack) {
    ZelpPeer peer({"--uuid", kUuid});
    std::uint16_t target_port = 0;
    int target = e2e::listen_on_loopback(target_port);
    std::uint16_t dead = closed_port();
    Fixture fx({upstream_to("r", dead), upstream_to("f", peer.port())}, quick(),
               [](config::ClientConfig& c) { c.fallback_upstream = "f"; });
    const std::string refused = "transport I/O: Connection refused (os error 111)";
    StderrCapture cap;
    run(fx.io, [&]() -> asio::awaitable<void> {
        // Two failed connects: one retry line, then fallback to f.
        auto o = co_await open_stream(fx.clients, *fx.cfg, "open SOCKS TCP stream", "r", tcp_to(target_port));
        require(o.has_value(), "fallback open");
        EXPECT_EQ(o->upstream_id, "f");
        // The third failure opens r's breaker; the next open goes to f first.
        auto d = co_await open_dedicated_stream(fx.clients, *fx.cfg, "open SOCKS UDP dedicated stream", "r",
                                                tcp_to(target_port));
        EXPECT_EQ(d.value().upstream_id, "f");
        auto p = co_await open_stream(fx.clients, *fx.cfg, "open SOCKS TCP stream", "r", tcp_to(target_port));
        EXPECT_EQ(p.value().upstream_id, "f");
        auto unknown =
            co_await open_stream(fx.clients, *fx.cfg, "tun: open stream", "x", tcp_to(target_port));
        EXPECT_EQ(unknown.error().display(), "tun: open stream: no pool for upstream `x`");
    });
    // Each failed connect also looks the server up afresh (its literal address was already tried).
    const std::string fresh = "upstream `r`: all 1 pinned IP(s) failed \u2014 performing fresh DNS lookup\n";
    EXPECT_EQ(cap.finish(),
              fresh + "upstream `r`: acquire failed (attempt 1/2), retrying in 20ms: " + refused + "\n" +
                  fresh +
                  "warn: open SOCKS TCP stream: tunnel(r) failed (open SOCKS TCP stream: acquire upstream: " +
                  refused + "); trying fallback tunnel(f)\n" + fresh +
                  "upstream health: circuit breaker tripped after 3 consecutive failures; retrying in 30 s\n"
                  "warn: open SOCKS UDP dedicated stream: dedicated tunnel(r) failed (open SOCKS UDP "
                  "dedicated stream: "
                  "acquire dedicated upstream: " +
                  refused +
                  "); trying fallback tunnel(f)\n"
                  "warn: open SOCKS TCP stream: tunnel(r) degraded; opening on fallback tunnel(f)\n");
    ::close(target);
}

// One application holding every stream must not freeze every other connection: a hand-out waits for a
// slot for a bounded time, then the open fails at once, is not retried and counts nothing against the
// upstream.
TEST(Pool, AFullPoolFailsTheOpenAtItsDeadline) {
    ZelpPeer peer({"--uuid", kUuid});
    std::uint16_t target_port = 0;
    int target = e2e::listen_on_loopback(target_port);
    UpstreamTimings timings = quick();
    timings.pool_full_deadline = 200ms;
    Fixture fx({upstream_to("a", peer.port())}, timings, [](config::ClientConfig& c) {
        c.pool_max_size = 1;
        c.pool_max_streams_per_conn = 1;
    });
    StderrCapture cap;
    run(fx.io, [&]() -> asio::awaitable<void> {
        auto held = co_await open_stream(fx.clients, *fx.cfg, "open test stream", "a", tcp_to(target_port));
        require(held.has_value(), "open");
        auto refused =
            co_await open_stream(fx.clients, *fx.cfg, "open test stream", "a", tcp_to(target_port));
        require(!refused.has_value(), "the second open fails");
        EXPECT_TRUE(
            refused.error().display().starts_with("open test stream: tunnel(a) failed: open test stream: "
                                                  "acquire upstream: pool exhausted: no stream slot "
                                                  "free on 1 connection(s) within "))
            << refused.error().display();
        EXPECT_EQ(refused.error().kind(), base::ConnErrorKind::Timeout);
        EXPECT_FALSE(fx.client("a").health().check_degraded(std::chrono::steady_clock::now()));
        held = tl::unexpected(base::ConnError::io("released"));  // the slot frees: the next open succeeds
        auto again = co_await open_stream(fx.clients, *fx.cfg, "open test stream", "a", tcp_to(target_port));
        EXPECT_TRUE(again.has_value());
    });
    EXPECT_EQ(cap.finish(), "");  // no retry line: a full pool is not a failed connect
    fx.expect_counters(1, 1, 0);
    ::close(target);
}

TEST(Pool, TheThirtyThirdStreamWaitsWithTheDefaults) {
    ZelpPeer peer({"--uuid", kUuid});
    std::uint16_t target_port = 0;
    int target = e2e::listen_on_loopback(target_port);
    Fixture fx({upstream_to("a", peer.port())});
    run(fx.io, [&]() -> asio::awaitable<void> {
        std::vector<OpenedStream> open;
        for (int i = 0; i < 32; ++i) {
            auto o = co_await open_stream(fx.clients, *fx.cfg, "open test stream", "a", tcp_to(target_port));
            require(o.has_value(), "open");
            open.push_back(std::move(*o));
        }
        EXPECT_EQ(fx.client("a").pool().size(), 4u);
        bool done = false;
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> {
                auto o =
                    co_await open_stream(fx.clients, *fx.cfg, "open test stream", "a", tcp_to(target_port));
                EXPECT_TRUE(o.has_value());
                done = true;
            },
            asio::detached);
        asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
        co_await t.async_wait(kTuple);
        EXPECT_FALSE(done);
        open.erase(open.begin() + 5);
        for (int i = 0; i < 100 && !done; ++i) {
            t.expires_after(10ms);
            co_await t.async_wait(kTuple);
        }
        EXPECT_TRUE(done);
        EXPECT_EQ(fx.client("a").pool().size(), 4u);
    });
    fx.expect_counters(4, 4, 0);
    ::close(target);
}

TEST(OpenStream, TooManyStreamsFailsAfterFourAttemptsWithoutAFailure) {
    ZelpPeer peer({"--uuid", kUuid});
    std::uint16_t target_port = 0;
    int target = e2e::listen_on_loopback(target_port);
    // Sessions made with a mux limit of 2, then handed out under a pool limit of 8: every open on the
    // full session meets the mux's own limit.
    Fixture fx({upstream_to("a", peer.port())}, UpstreamTimings{},
               [](config::ClientConfig& c) { c.pool_max_streams_per_conn = 2; });
    run(fx.io, [&]() -> asio::awaitable<void> {
        std::vector<OpenedStream> open;
        for (int i = 0; i < 2; ++i)
            open.push_back(
                (co_await open_stream(fx.clients, *fx.cfg, "p", "a", tcp_to(target_port))).value());
        fx.cfg->settings.pool_max_streams_per_conn = 8;
        auto start = Clock::now();
        auto o =
            co_await open_stream(fx.clients, *fx.cfg, "open HTTP proxy stream", "a", tcp_to(target_port));
        EXPECT_GE(Clock::now() - start, 90ms);  // 15 + 30 + 45 ms between the attempts
        require(!o.has_value(), "refused");
        EXPECT_EQ(o.error().display(),
                  "open HTTP proxy stream: tunnel(a) failed: open HTTP proxy stream: per-connection stream "
                  "limit reached after 4 attempts");
        EXPECT_EQ(o.error().kind(), base::ConnErrorKind::Refused);
        EXPECT_EQ(fx.client("a").health().try_snapshot()->consecutive_failures, 0u);
    });
    ::close(target);
}

TEST(OpenStream, DegradedRequestGoesToTheFallbackAndProbesBack) {
    ZelpPeer peer({"--uuid", kUuid});
    std::uint16_t target_port = 0;
    int target = e2e::listen_on_loopback(target_port);
    std::uint16_t dead = closed_port();
    auto f = upstream_to("f", dead);
    f.pinned_addrs.clear();  // no pinned list: no fresh-lookup line either
    Fixture fx({upstream_to("r", peer.port()), f}, quick(),
               [](config::ClientConfig& c) { c.fallback_upstream = "f"; });
    {
        StderrCapture quiet;
        for (int i = 0; i < 3; ++i) fx.client("r").health().record_failure(Clock::now());
        quiet.finish();
    }
    StderrCapture cap;
    auto start = Clock::now();
    run(fx.io, [&]() -> asio::awaitable<void> {
        auto o = co_await open_stream(fx.clients, *fx.cfg, "open SOCKS TCP stream", "r", tcp_to(target_port));
        require(o.has_value(), "probe back");
        EXPECT_EQ(o->upstream_id, "r");
    });
    EXPECT_GE(Clock::now() - start, 20ms);  // one connect retry wait on f
    const std::string refused = "transport I/O: Connection refused (os error 111)";
    EXPECT_EQ(cap.finish(),
              "warn: open SOCKS TCP stream: tunnel(r) degraded; opening on fallback tunnel(f)\n"
              "upstream `f`: acquire failed (attempt 1/2), retrying in 20ms: " +
                  refused +
                  "\n"
                  "warn: open SOCKS TCP stream: fallback tunnel(f) failed (open SOCKS TCP stream: acquire "
                  "upstream: " +
                  refused + "); probing original tunnel(r) once\n");
    fx.expect_counters(3, 1, 2);
    ::close(target);
}

// A session that dies while an open waits on it: the open fails with Closed, which counts as a failure
// of the upstream (here the third, so the breaker line shows it) and is retried on a new session.
TEST(OpenStream, ClosedIsCountedAndRetried) {
    ZelpPeer peer({"--uuid", kUuid});
    std::uint16_t target_port = 0;
    int target = e2e::listen_on_loopback(target_port);
    Fixture fx({upstream_to("a", peer.port())});
    {
        StderrCapture quiet;
        for (int i = 0; i < 2; ++i) fx.client("a").health().record_failure(Clock::now());
        quiet.finish();
    }
    StderrCapture cap;
    run(fx.io, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        // A pooled session over a connection whose server stopped reading: its outgoing queue fills.
        auto pair = testing_support::make_transport_pair(ex);
        auto dying = std::make_shared<UpstreamSession>();
        dying->mux = mux::MuxConnection::start(std::move(pair.client), 8, mux::MuxOptions{1h, 2ms});
        dying->created_at = dying->last_used = Clock::now();
        auto filler = (co_await dying->mux->open_mux_stream({})).value();
        asio::co_spawn(
            ex,
            [&filler]() -> asio::awaitable<void> {
                for (;;) {
                    base::Bytes chunk(mux::kMaxStreamWrite, 1);
                    auto r = co_await filler.write(std::move(chunk));
                    if (!r) break;
                }
            },
            asio::detached);
        asio::steady_timer t(ex, 200ms);
        co_await t.async_wait(kTuple);
        fx.client("a").pool().push_back(dying);
        // The connection ends while the open waits for room.
        asio::co_spawn(
            ex,
            [&pair]() -> asio::awaitable<void> {
                asio::steady_timer later(co_await asio::this_coro::executor, 100ms);
                co_await later.async_wait(kTuple);
                pair.server->close();
            },
            asio::detached);
        auto o = co_await open_stream(fx.clients, *fx.cfg, "p", "a", tcp_to(target_port));
        require(o.has_value(), "retried on a new session");
        EXPECT_NE(o->stream.connection(), dying->mux);
    });
    EXPECT_EQ(cap.finish(),
              "upstream health: circuit breaker tripped after 3 consecutive failures; retrying in 30 s\n");
    fx.expect_counters(1, 1, 0);
    ::close(target);
}

// The breaker is asked before anything else, even without a fallback: that check is what closes an
// expired breaker.
TEST(OpenStream, AnExpiredBreakerClosesWithoutAFallback) {
    ZelpPeer peer({"--uuid", kUuid});
    std::uint16_t target_port = 0;
    int target = e2e::listen_on_loopback(target_port);
    auto t = quick();
    t.breaker_open_time = 50ms;
    Fixture fx({upstream_to("a", peer.port())}, t);
    run(fx.io, [&]() -> asio::awaitable<void> {
        auto& a = fx.client("a");
        (void)co_await acquire_session(a);  // a pooled session: the open below connects nothing
        {
            StderrCapture quiet;
            for (int i = 0; i < 3; ++i) a.health().record_failure(Clock::now());
            quiet.finish();
        }
        asio::steady_timer wait(co_await asio::this_coro::executor, 60ms);
        co_await wait.async_wait(kTuple);
        auto o = co_await open_stream(fx.clients, *fx.cfg, "p", "a", tcp_to(target_port));
        require(o.has_value(), "open");
        auto health = a.health().try_snapshot().value();
        EXPECT_EQ(health.consecutive_failures, 0u);
        EXPECT_FALSE(health.open_until.has_value());
    });
    ::close(target);
}

TEST(OpenStream, BothUpstreamsFailingNameBoth) {
    struct Case {
        bool dedicated;
        std::string expected;
    };
    const std::string refused = "transport I/O: Connection refused (os error 111)";
    const Case cases[] = {
        {false, "p: tunnel(r) failed: p: acquire upstream: " + refused +
                    "; fallback tunnel(f) failed: p: acquire upstream: " + refused},
        {true, "p: dedicated tunnel(r) failed: p: acquire dedicated upstream: " + refused +
                   "; fallback tunnel(f) failed: p: acquire dedicated upstream: " + refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dedicated);
        auto r = upstream_to("r", closed_port());
        auto f = upstream_to("f", closed_port());
        r.pinned_addrs.clear();  // literal addresses, no fresh-lookup lines
        f.pinned_addrs.clear();
        Fixture fx({r, f}, quick(), [](config::ClientConfig& cc) { cc.fallback_upstream = "f"; });
        StderrCapture cap;
        run(fx.io, [&]() -> asio::awaitable<void> {
            // (No co_await inside ?: here: GCC 12 miscompiles it.)
            tl::expected<OpenedStream, base::ConnError> o = tl::unexpected(base::ConnError::io("not run"));
            if (c.dedicated) {
                o = co_await open_dedicated_stream(fx.clients, *fx.cfg, "p", "r", tcp_to(1));
            } else {
                o = co_await open_stream(fx.clients, *fx.cfg, "p", "r", tcp_to(1));
            }
            require(!o.has_value(), "both down");
            EXPECT_EQ(o.error().display(), c.expected);
            EXPECT_EQ(o.error().kind(), base::ConnErrorKind::Refused);  // a fault worth its line
        });
        cap.finish();
    }
}

// The open, or nothing once `limit` has passed (the open is then cancelled).
asio::awaitable<std::optional<tl::expected<OpenedStream, base::ConnError>>> open_within(
    Fixture& fx, bool dedicated, std::uint16_t target_port, Clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    if (dedicated) {
        auto o = co_await (open_dedicated_stream(fx.clients, *fx.cfg, "p", "r", tcp_to(target_port)) ||
                           timer.async_wait(kTuple));
        if (o.index() == 0) co_return std::move(std::get<0>(o));
    } else {
        auto o = co_await (open_stream(fx.clients, *fx.cfg, "p", "r", tcp_to(target_port)) ||
                           timer.async_wait(kTuple));
        if (o.index() == 0) co_return std::move(std::get<0>(o));
    }
    co_return std::nullopt;
}

void prefer_f(config::ClientConfig& c) {
    c.fallback_upstream = "f";
}

// An upstream whose packets are dropped holds a connect for its whole deadline. Once the open is
// overdue the fallback races it and serves the stream, while the requested upstream's connect goes on
// (here for longer than the test), so nothing is recorded against it yet.
TEST(OpenStream, TheFallbackRacesABlackHoledUpstream) {
    ZelpPeer fallback({"--uuid", kUuid});
    std::uint16_t target_port = 0;
    int target = e2e::listen_on_loopback(target_port);
    struct Case {
        bool dedicated;
        const char* line;
    };
    const Case cases[] = {
        {false, "warn: p: tunnel(r) still opening after 50 ms; racing fallback tunnel(f)\n"},
        {true, "warn: p: dedicated tunnel(r) still opening after 50 ms; racing fallback tunnel(f)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dedicated);
        BlackHole hole;
        auto t = quick();
        t.connect_deadline = 1h;  // without the race the open would wait this long
        t.fallback_race_delay = 50ms;
        Fixture fx({upstream_to("r", hole.port()), upstream_to("f", fallback.port())}, t, prefer_f);
        StderrCapture cap;
        run(fx.io, [&]() -> asio::awaitable<void> {
            auto o = co_await open_within(fx, c.dedicated, target_port, 10s);
            require(o.has_value(), "the open finished");
            require(o->has_value(), "the open succeeded");
            EXPECT_EQ((*o)->upstream_id, "f");
        });
        EXPECT_EQ(cap.finish(), c.line);
        EXPECT_EQ(fx.client("r").health().try_snapshot()->consecutive_failures, 0u);
        // r's connect is still under way.
        EXPECT_EQ(fx.counters.get(base::Counter::ReconnectAttempts), 2u);
        EXPECT_EQ(fx.counters.get(base::Counter::ReconnectSuccess), 1u);
        EXPECT_EQ(fx.counters.get(base::Counter::ReconnectFailed), 0u);
    }
    ::close(target);
}

// The race never cuts a connect short: the requested upstream's connect ends on its own deadline and
// counts as a failure, without a second try (its stream went to the fallback). So a dead upstream still
// trips its breaker, and later opens go straight to the fallback.
TEST(OpenStream, RacedConnectsStillTripTheBreaker) {
    ZelpPeer fallback({"--uuid", kUuid});
    std::uint16_t target_port = 0;
    int target = e2e::listen_on_loopback(target_port);
    BlackHole hole;
    auto r = upstream_to("r", hole.port());
    r.pinned_addrs.clear();  // no fresh-lookup lines
    auto t = quick();
    t.connect_deadline = 1s;  // ends well after each race
    t.fallback_race_delay = 20ms;
    Fixture fx({r, upstream_to("f", fallback.port())}, t, prefer_f);
    std::vector<std::string> lines;
    StderrCapture cap;
    run(fx.io, [&]() -> asio::awaitable<void> {
        require((co_await acquire_session(fx.client("f"))).has_value(),
                "f warmed");  // each race ends at once
        for (int i = 0; i < 3; ++i) {
            auto o = co_await open_stream(fx.clients, *fx.cfg, "p", "r", tcp_to(target_port));
            require(o.has_value(), "raced open");
            EXPECT_EQ(o->upstream_id, "f");
        }
        asio::steady_timer wait(co_await asio::this_coro::executor);
        for (int i = 0; i < 500 && !fx.client("r").health().check_degraded(Clock::now()); ++i) {
            wait.expires_after(10ms);
            co_await wait.async_wait(kTuple);
        }
        auto o = co_await open_stream(fx.clients, *fx.cfg, "p", "r", tcp_to(target_port));
        require(o.has_value(), "open on the fallback");
        EXPECT_EQ(o->upstream_id, "f");
    });
    // The races and the connects' ends interleave as the machine's load has it: compared in order.
    std::istringstream printed(cap.finish());
    for (std::string line; std::getline(printed, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    const std::string race = "warn: p: tunnel(r) still opening after 20 ms; racing fallback tunnel(f)";
    const std::string timeout = "upstream `r`: connect to 127.0.0.1:" + std::to_string(hole.port()) +
                                " timed out after 1 s, trying next IP";
    std::vector<std::string> expected = {
        race,
        race,
        race,
        timeout,
        timeout,
        timeout,
        "upstream health: circuit breaker tripped after 3 consecutive failures; "
        "retrying in 30 s",
        "warn: p: tunnel(r) degraded; opening on fallback tunnel(f)"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    fx.expect_counters(4, 1, 3);  // three connects to r, none tried twice; one to f
    ::close(target);
}

// A caller that gives up during a race cancels both sides: neither upstream records anything, and
// neither connect is counted.
TEST(OpenStream, ACallerThatGivesUpMidRaceLeavesNoTrace) {
    BlackHole r_hole;
    BlackHole f_hole;
    auto t = quick();
    t.connect_deadline = 500ms;
    t.fallback_race_delay = 20ms;
    Fixture fx({upstream_to("r", r_hole.port()), upstream_to("f", f_hole.port())}, t, prefer_f);
    StderrCapture cap;
    run(fx.io, [&]() -> asio::awaitable<void> {
        auto o = co_await open_within(fx, false, 1, 100ms);
        EXPECT_FALSE(o.has_value());
        // Past both connect deadlines: a connect that went on would have failed by now.
        asio::steady_timer wait(co_await asio::this_coro::executor, 800ms);
        co_await wait.async_wait(kTuple);
    });
    EXPECT_EQ(cap.finish(), "warn: p: tunnel(r) still opening after 20 ms; racing fallback tunnel(f)\n");
    EXPECT_EQ(fx.client("r").health().try_snapshot()->consecutive_failures, 0u);
    EXPECT_EQ(fx.client("f").health().try_snapshot()->consecutive_failures, 0u);
    EXPECT_EQ(fx.counters.get(base::Counter::ReconnectAttempts), 2u);
    EXPECT_EQ(fx.counters.get(base::Counter::ReconnectSuccess), 0u);
    EXPECT_EQ(fx.counters.get(base::Counter::ReconnectFailed), 0u);
}

// A caller that gives up (its client went away) is not a failure of the upstream: nothing is counted,
// printed, recorded on the breaker or tried on the fallback.
TEST(OpenStream, ACallerThatGivesUpLeavesNoTrace) {
    ZelpPeer fallback({"--uuid", kUuid});
    std::uint16_t silent_port = 0;
    int silent = e2e::listen_on_loopback(silent_port);  // accepts, never speaks
    auto t = quick();
    t.connect_deadline = 10s;
    Fixture fx({upstream_to("r", silent_port), upstream_to("f", fallback.port())}, t,
               [](config::ClientConfig& c) { c.fallback_upstream = "f"; });
    StderrCapture cap;
    run(fx.io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer give_up(ex, 100ms);
        auto pooled =
            co_await (open_stream(fx.clients, *fx.cfg, "p", "r", tcp_to(1)) || give_up.async_wait(kTuple));
        EXPECT_EQ(pooled.index(), 1u);
        give_up.expires_after(100ms);
        auto dedicated = co_await (open_dedicated_stream(fx.clients, *fx.cfg, "p", "r", tcp_to(1)) ||
                                   give_up.async_wait(kTuple));
        EXPECT_EQ(dedicated.index(), 1u);
        give_up.expires_after(100ms);
        auto connect = co_await (connect_session(fx.client("r")) || give_up.async_wait(kTuple));
        EXPECT_EQ(connect.index(), 1u);
        // Let anything that would still happen happen.
        give_up.expires_after(100ms);
        co_await give_up.async_wait(kTuple);
    });
    EXPECT_EQ(cap.finish(), "");
    EXPECT_EQ(fx.client("r").health().try_snapshot()->consecutive_failures, 0u);
    EXPECT_EQ(fx.counters.get(base::Counter::ReconnectAttempts), 3u);
    EXPECT_EQ(fx.counters.get(base::Counter::ReconnectSuccess), 0u);
    EXPECT_EQ(fx.counters.get(base::Counter::ReconnectFailed), 0u);
    EXPECT_EQ(fx.client("f").pool().size(), 0u) << "the fallback was tried";
    ::close(silent);
}

TEST(WarmUp, SilentServerHitsTheLimit) {
    std::uint16_t silent_port = 0;
    int silent = e2e::listen_on_loopback(silent_port);
    ZelpPeer peer({"--uuid", kUuid});
    auto t = quick();
    t.warmup_limit = 1s;       // a whole second, so the line shows the limit it used
    t.connect_deadline = 10s;  // the warm-up limit ends it first
    Fixture fx({upstream_to("quiet", silent_port), upstream_to("up", peer.port())}, t);
    StderrCapture cap;
    auto start = Clock::now();
    run(fx.io, [&]() -> asio::awaitable<void> { co_await warm_up_pools(fx.clients, 2); });
    EXPECT_GE(Clock::now() - start, 1s);
    EXPECT_EQ(cap.finish(),
              "upstream `quiet`: pool warm-up timed out after 1 s; will retry on demand\n"
              "zelp-client warm pool: 2 pre-handshaked Lorvane connection(s) across 2 upstream(s)\n");
    // The two abandoned connects count as neither success nor failure.
    EXPECT_EQ(fx.counters.get(base::Counter::ReconnectAttempts), 4u);
    EXPECT_EQ(fx.counters.get(base::Counter::ReconnectSuccess), 2u);
    EXPECT_EQ(fx.counters.get(base::Counter::ReconnectFailed), 0u);
    ::close(silent);
}

}  // namespace
}  // namespace zelp::upstream

namespace zelp::e2e {
namespace {

const std::string kBuild = "zelp-client build_id=2026-05-31-squad-direct-game-udp-v20";

std::string upstream_section(const std::string& id, std::uint16_t port, const std::string& extra = "") {
    return "[[upstreams]]\nid = \"" + id + "\"\nserver = \"127.0.0.1:" + std::to_string(port) +
           "\"\nsni = \"localhost\"\nuuid = \"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\"\n" + extra;
}

// The lines after the configuration summary.
std::vector<std::string> after_summary(const ClientRun& run) {
    auto it = std::find_if(run.lines.begin(), run.lines.end(),
                           [](const std::string& l) { return l.starts_with("zelp-client config: "); });
    if (it == run.lines.end()) return {};
    return {it + 1, run.lines.end()};
}

TEST(WarmUp, ClientFillsPoolsInBothModes) {
    ZelpPeer standard({"--uuid", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"});
    ZelpPeer reality({"--uuid", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "--reality-private-key",
                      "a8b1c2d3e4f5061728394a5b6c7d8e9fa0b1c2d3e4f5061728394a5b6c7d8e9f"});
    TempDir dir;
    dir.write("c.toml",
              "pool_min_size = 3\ndefault_upstream = \"s\"\n" + upstream_section("s", standard.port()) +
                  upstream_section("r", reality.port(),
                                   "mode = \"reality\"\nmasquerade_domain = \"www.masquerade.test\"\n"
                                   "reality_public_key = \"" +
                                       reality.reality_public_key() + "\"\n"));
    ClientRun run = run_client({"--config", "c.toml"}, dir.path());
    EXPECT_EQ(run.status, serving()) << testing::PrintToString(run.lines);
    EXPECT_EQ(after_summary(run),
              (std::vector<std::string>{
                  "zelp-client warm pool: 6 pre-handshaked Lorvane connection(s) across 2 upstream(s)",
                  "zelp-client mixed inbound (SOCKS5 + HTTP CONNECT) listening on 127.0.0.1:1080",
                  "zelp-client routing default action: proxy(s)"}));
}

}  // namespace
}  // namespace zelp::e2e
