// The control endpoint: requests as parsed, responses byte for byte, the status document's figures,
// and whole exchanges over the abstract socket, malformed frames included.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/control_server.hpp"
#include "control/frame.hpp"
#include "control/request.hpp"
#include "control/response.hpp"
#include "control/status_report.hpp"
#include "platform/control_listener.hpp"
#include "support/run_coroutine.hpp"
#include "support/stderr_capture.hpp"

namespace zelp::control {
namespace {

using namespace std::chrono_literals;

// ---- requests ----

TEST(ControlRequest, VariantsAndWhatIsNoRequestAtAll) {
    // One request body and what `parse_request` must make of it; `active` and `mode` are compared
    // only for the kinds that carry them.
    struct Case {
        std::string body;
        std::optional<RequestKind> kind;  // nothing: closed without a reply
        bool active = false;
        RequestedMode mode = RequestedMode::Proxy;
    };
    // Besides shape and types, the rows pin that kind and mode names match case-sensitively, that
    // JSON white space may surround the object but NUL and a byte-order mark may not, and that
    // duplicate keys are refused at the top level only.
    const std::vector<Case> cases = {
        {R"({"kind":"ping"})", RequestKind::Ping},
        {" \t\r\n{\"kind\":\"status\"} \t\r\n", RequestKind::Status},
        {R"({"kind":"quit","extra":[1,2,{"x":null}]})", RequestKind::Quit},  // other members are ignored
        {R"({"active":true,"kind":"set_active"})", RequestKind::SetActive, true},
        {R"({"kind":"set_active","active":false})", RequestKind::SetActive, false},
        {R"({"kind":"set_mode","mode":"proxy"})", RequestKind::SetMode, false, RequestedMode::Proxy},
        {R"({"kind":"set_mode","mode":"tun"})", RequestKind::SetMode, false, RequestedMode::Tun},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {R"(["kind","ping"])", std::nullopt},
        {R"("ping")", std::nullopt},
        {R"({"kind":"ping"} x)", std::nullopt},
        {R"({"kind":"ping"}{"kind":"ping"})", std::nullopt},
        {R"({"kind":"Ping"})", std::nullopt},
        {R"({"kind":"reboot"})", std::nullopt},
        {R"({"kind":7})", std::nullopt},
        {R"({"mode":"proxy"})", std::nullopt},
        {R"({"kind":"set_active"})", std::nullopt},
        {R"({"kind":"set_active","active":"true"})", std::nullopt},
        {R"({"kind":"set_active","active":1})", std::nullopt},
        {R"({"kind":"set_mode"})", std::nullopt},
        {R"({"kind":"set_mode","mode":"TUN"})", std::nullopt},
        {R"({"kind":"set_mode","mode":null})", std::nullopt},
        {"{\"kind\":\"ping\",\"x\":\"\xff\xfe\"}", std::nullopt},  // not UTF-8
        {R"({"kind":"ping")", std::nullopt},
        {std::string("{\"kind\":\"ping\"}\0", 16), std::nullopt},                     // NUL: not white space
        {std::string("{\"kind\":\"quit\"}\0{\"kind\":\"ping\"}", 31), std::nullopt},  // nor an end
        {"\xEF\xBB\xBF{\"kind\":\"ping\"}", std::nullopt},                            // a byte-order mark
        {R"({"kind":"ping","kind":"quit"})", std::nullopt},                 // which one would count?
        {R"({"kind":"ping","x":{"kind":1,"kind":2}})", RequestKind::Ping},  // nested members are not ours
    };
    for (const auto& c : cases) {
        auto r = parse_request(c.body);
        // ASSERT, because the next lines dereference `c.kind`, which is empty for rejected bodies.
        ASSERT_EQ(r.has_value(), c.kind.has_value()) << c.body;
        if (!r) continue;
        EXPECT_EQ(r->kind, *c.kind) << c.body;
        // `active` is meaningful only for set_active; other kinds leave it at whatever default the
        // parser uses.
        if (r->kind == RequestKind::SetActive) {
            EXPECT_EQ(r->active, c.active) << c.body;
        }
        if (r->kind == RequestKind::SetMode) {
            EXPECT_EQ(r->mode, c.mode) << c.body;
        }
    }
}

// ---- responses ----

TEST(ControlResponse, FixedShapesByteForByte) {
    // Fixed replies are compared as whole byte strings, so member order and spacing are part of
    // the contract.
    EXPECT_EQ(encode_pong(), R"({"kind":"pong"})");
    EXPECT_EQ(encode_ok(), R"({"kind":"ok"})");
    EXPECT_EQ(
        encode_err(kTunSwitchRefused),
        R"({"kind":"err","message":"runtime mode switching not supported; restart with [tun].enabled = true to activate TUN mode"})");
    EXPECT_EQ(encode_err("a \"quoted\" \\ line\n\x01"),
              R"({"kind":"err","message":"a \"quoted\" \\ line\n\u0001"})");
    // A frame is a 4-byte little-endian length followed by the body: "{}" is 2 bytes, giving 02 00
    // 00 00 then the body.
    EXPECT_EQ(encode_frame("{}"), std::string("\x02\x00\x00\x00{}", 6));
    // Little-endian 00 00 10 00 is 0x00100000, which is 1,048,576, the request limit.
    EXPECT_EQ(decode_frame_length({0x00, 0x00, 0x10, 0x00}), kMaxRequestLength);
}

// Pins the status document member by member, including how absent optional values and extreme
// counter values are written.
TEST(ControlResponse, StatusMembersInOrder) {
    StatusReport s;
    s.active = false;
    s.mode = "proxy";
    s.default_action = "proxy(a)";
    s.upstreams.push_back({"a", "a.example:443", 3, std::string("rtt 12 ms"), "reality"});
    s.upstreams.push_back({"b", "10.0.0.1", 0, std::nullopt, "standard"});
    s.active_upstream_id = "d46f8c48b5ea9985";
    s.counters[static_cast<std::size_t>(base::Counter::RealityHandshakesOk)] = 1;
    // The largest 64-bit value must be printed in full as an integer.
    s.counters[static_cast<std::size_t>(base::Counter::DataBytesReceived)] = 18446744073709551615ull;
    s.gameboost_warning = std::string(kGameBoostWarning);
    // Expected counters are built from `kCounterNames` in index order, so the encoder must emit
    // every counter in that same order.
    std::string counters;
    for (std::size_t i = 0; i < base::kCounterCount; ++i) {
        counters += (i ? "," : "") + ("\"" + std::string(base::kCounterNames[i]) + "\":") +
                    std::to_string(s.counters[i]);
    }
    EXPECT_EQ(
        encode_status(s),
        R"j({"kind":"status","active":false,"mode":"proxy","default_action":"proxy(a)","upstreams":[)j"
        R"j({"id":"a","server":"a.example:443","warm_connections":3,"last_error":"rtt 12 ms","tls_mode":"reality"},)j"
        R"j({"id":"b","server":"10.0.0.1","warm_connections":0,"last_error":null,"tls_mode":"standard"}],)j"
        R"j("active_upstream_id":"d46f8c48b5ea9985","transport_counters":{)j" +
            counters +
            R"j(},"gameboost_warning":"GameBoost UDP unavailable. Game traffic is not sent through TCP fallback to avoid high ping."})j");

    // Clearing the list and the optionals shows an empty array and explicit nulls, not members
    // that are dropped.
    s.upstreams.clear();
    s.active_upstream_id.reset();
    s.gameboost_warning.reset();
    const std::string empty = encode_status(s);
    EXPECT_NE(empty.find(R"("upstreams":[],"active_upstream_id":null,)"), std::string::npos) << empty;
    EXPECT_TRUE(empty.ends_with(R"(,"gameboost_warning":null})")) << empty;
}

// ---- the status document's figures ----

TEST(ControlStatus, LastErrorFromTheHealthRecord) {
    // `last_error_of` reports an open breaker first, then the rounded round-trip estimate, and
    // nothing while neither is known.
    const auto now = upstream::Clock::now();
    {  // nothing known yet
        upstream::HealthRecord h(30s);
        EXPECT_EQ(last_error_of(h, now), std::nullopt);
    }
    {  // the connect estimate, rounded to whole milliseconds
        upstream::HealthRecord h(30s);
        // 12,600 µs is 12.6 ms, which rounds to 13.
        h.record_success(std::chrono::microseconds(12'600));
        EXPECT_EQ(last_error_of(h, now), "rtt 13 ms");
        upstream::HealthRecord g(30s);
        g.record_success(std::chrono::microseconds(400));
        EXPECT_EQ(last_error_of(g, now), "rtt 0 ms");  // not 0 itself, so it is reported
    }
    {  // open, then expired: the read closes it and the estimate shows again
        upstream::HealthRecord h(30s);
        h.record_success(20ms);
        // Three failures at `now` open the breaker for the record's 30 s span.
        for (int i = 0; i < 3; ++i) h.record_failure(now);
        // At 29 s the breaker is still open; at exactly 30 s it has expired.
        EXPECT_EQ(last_error_of(h, now + 29s), "circuit breaker open");
        EXPECT_EQ(last_error_of(h, now + 30s), "rtt 20 ms");
        // The read at 30 s also reset the record: the open deadline is cleared and the failure
        // count is back to zero.
        auto after = h.try_snapshot().value();
        EXPECT_FALSE(after.open_until.has_value());
        EXPECT_EQ(after.consecutive_failures, 0u);
        EXPECT_FALSE(h.check_degraded(now + 30s));
    }
}

// Two upstreams sharing one config: `a` in reality mode with a mixed-case uuid and default
// upstream, `b` with no mode set.
std::shared_ptr<config::ValidatedConfig> two_upstreams() {
    auto cfg = std::make_shared<config::ValidatedConfig>();
    config::UpstreamConfig a;
    a.id = "a";
    a.server = "a.example:8443";
    a.uuid = "0F1E2D3C-4b5a-6978-8796-a5b4c3d2e1f0";  // hashed as written: case and hyphens count
    a.mode = "reality";
    config::UpstreamConfig b;
    b.id = "b";
    b.server = "127.0.0.1";
    b.uuid = "00112233-4455-6677-8899-aabbccddeeff";
    cfg->settings.upstreams = {a, b};
    cfg->default_upstream = "a";
    return cfg;
}

// Builds the shared objects the control server reads; the routing default action points at `b`,
// unlike the default upstream `a`, so status can tell the two apart.
std::shared_ptr<ControlContext> context_for(std::shared_ptr<config::ValidatedConfig> cfg) {
    auto ctx = std::make_shared<ControlContext>();
    config::RoutingConfig routing;
    routing.default_action.kind = "proxy";
    routing.default_action.upstream = "b";
    std::vector<std::string> ids;
    for (const auto& u : cfg->settings.upstreams) ids.push_back(u.id);
    ctx->rules = std::make_shared<const routing::RuleSet>(
        routing::RuleSet::compile(routing, ids, {}, nullptr).value());
    auto counters = std::make_shared<base::TransportCounters>();
    auto clients = std::make_shared<upstream::UpstreamClientMap>();
    for (const auto& u : cfg->settings.upstreams) {
        // Every client shares the same counters and config pointer as the context, so changes made
        // through either are seen by `read_status`.
        clients->emplace(u.id, std::make_shared<upstream::UpstreamClient>(u, cfg, counters));
    }
    ctx->config = cfg;
    ctx->clients = clients;
    ctx->counters = counters;
    // Inbound starts active, so set_active and status changes are visible against a known start.
    ctx->inbound_active = std::make_shared<std::atomic<bool>>(true);
    ctx->udp_notices = std::make_shared<gameboost::UdpNotices>();
    return ctx;
}

// Holds both of `b`'s locks on this thread while `read_status` runs; busy locks must make it skip
// those figures rather than wait.
TEST(ControlStatus, BusyLocksAreNotWaitedFor) {
    auto ctx = context_for(two_upstreams());
    auto& b = *ctx->clients->at("b");
    b.health().record_success(7ms);
    auto pool_lock = b.pool().hold_lock();
    auto health_lock = b.health().hold_lock();
    StatusReport s = read_status(*ctx, upstream::Clock::now());  // would deadlock if it waited
    // With the pool lock held, warm connections read as 0 instead of the real count.
    EXPECT_EQ(s.upstreams[1].warm_connections, 0u);
    EXPECT_EQ(s.upstreams[1].last_error, std::nullopt);
    // Only the health lock is released; the pool lock stays held, yet the round-trip figure is now
    // readable.
    health_lock.unlock();
    EXPECT_EQ(read_status(*ctx, upstream::Clock::now()).upstreams[1].last_error, "rtt 7 ms");
}

TEST(ControlStatus, ReadFromTheSharedObjects) {
    auto cfg = two_upstreams();
    auto ctx = context_for(cfg);
    // The context holds the counters as const; the cast lets the test add to them through the same
    // object.
    auto counters = std::const_pointer_cast<base::TransportCounters>(ctx->counters);
    counters->add(base::Counter::DataBytesSent, 42);
    ctx->clients->at("b")->health().record_success(7ms);

    StatusReport s = read_status(*ctx, upstream::Clock::now());
    EXPECT_TRUE(s.active);
    EXPECT_EQ(s.mode, "proxy");
    EXPECT_EQ(s.default_action, "proxy(b)");
    ASSERT_EQ(s.upstreams.size(), 2u);
    EXPECT_EQ(s.upstreams[0].id, "a");
    EXPECT_EQ(s.upstreams[0].server, "a.example:8443");
    EXPECT_EQ(s.upstreams[0].tls_mode, "reality");
    EXPECT_EQ(s.upstreams[0].warm_connections, 0u);
    EXPECT_EQ(s.upstreams[0].last_error, std::nullopt);
    EXPECT_EQ(s.upstreams[1].tls_mode, "standard");
    EXPECT_EQ(s.upstreams[1].last_error, "rtt 7 ms");
    EXPECT_EQ(s.active_upstream_id, "d46f8c48b5ea9985");  // the default upstream's, not the default action's
    EXPECT_EQ(s.counters[static_cast<std::size_t>(base::Counter::DataBytesSent)], 42u);
    EXPECT_EQ(s.gameboost_warning, std::nullopt);

    // Changing the shared objects after the first read shows that each call reads the live state
    // again.
    ctx->inbound_active->store(false);
    std::const_pointer_cast<gameboost::UdpNotices>(ctx->udp_notices)->refusals.refuse("t", "r");
    cfg->settings.tun = config::TunConfig{};
    cfg->settings.tun->enabled = true;
    // An unknown default upstream gives no active id rather than an error.
    cfg->default_upstream = "missing";
    s = read_status(*ctx, upstream::Clock::now());
    EXPECT_FALSE(s.active);
    EXPECT_EQ(s.mode, "tun");
    EXPECT_EQ(s.active_upstream_id, std::nullopt);
    EXPECT_EQ(s.gameboost_warning, kGameBoostWarning);
}

// ---- whole exchanges over the socket ----

// Connected to the server on `name` (it may still be binding), with a receive limit so a silent server
// fails the test instead of hanging it.
int connect_client(const std::string& name) {
    // Retries up to 400 times at 5 ms, about two seconds, because the server coroutine may not
    // have bound the name yet.
    auto address = platform::abstract_address(name).value();
    for (int attempt = 0; attempt < 400; ++attempt) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // With the receive timeout set, a server that never answers makes `recv` fail with EAGAIN
        // instead of blocking forever.
        timeval five{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
        // A socket whose connect failed is closed and a fresh one made for the next attempt.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length) == 0) return fd;
        ::close(fd);
        std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "control server never listened";
    return -1;
}

// Sends `bytes` (then ends the sending side when asked) and returns all that comes back before the
// server closes; empty means closed without a reply.
std::string control_exchange(const std::string& name, const std::string& bytes, bool end_sending) {
    int fd = connect_client(name);
    // This text never equals an expected reply, so the failed connection shows up in the
    // comparison as well.
    if (fd < 0) return "no connection";
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL keeps a server that closed early from killing the test with SIGPIPE.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may close before taking everything
        sent += static_cast<std::size_t>(n);
    }
    // Half-closing lets a server still waiting for bytes see end of input.
    if (end_sending) ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // A receive timeout is marked in the reply so the comparison fails visibly instead of
        // hanging.
        if (n < 0 && errno == EAGAIN) {
            reply += "<timed out>";
            break;
        }
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

// A server on its own threads, under a name of this test's own; the client side is plain blocking sockets.
class ControlServerTest : public testing::Test {
  protected:
    // Starts the control server on a fresh io_context run by several threads, so requests can be
    // served concurrently.
    void SetUp() override {
        static std::atomic<int> serial{0};
        // Process id and serial make the abstract name unique per fixture, so parallel test
        // processes never contend for it.
        name = "zelp-control-test-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
        ctx = context_for(two_upstreams());
        ControlTimings timings;
        timings.quit_delay = 20ms;
        timings.retry_delay = 10ms;
        // Quit records the status here instead of ending the test process.
        ExitProcess exit_process = [this](int status) { exit_status = status; };
        asio::co_spawn(io, run_control_server(ctx, name, timings, exit_process), asio::detached);
        for (int i = 0; i < testing_support::test_threads() + 1; ++i)
            threads.emplace_back([this] { io.run(); });
    }
    // Stopping is required because the work guard keeps `run()` from returning on its own.
    void TearDown() override {
        io.stop();
        for (auto& t : threads) t.join();
    }

    std::string exchange(const std::string& bytes, bool end_sending = false) {
        return control_exchange(name, bytes, end_sending);
    }
    std::string ask(std::string_view json) { return exchange(encode_frame(json)); }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    std::string name;
    std::shared_ptr<ControlContext> ctx;
    // -1 until quit has called the exit callback.
    std::atomic<int> exit_status{-1};
};

std::string framed(std::string_view json) {
    return encode_frame(json);
}

// Each `ask` opens a new connection, and the server answers and closes after one request.
TEST_F(ControlServerTest, EachRequestAnsweredOnItsOwnConnection) {
    EXPECT_EQ(ask(R"({"kind":"ping"})"), framed(R"({"kind":"pong"})"));
    // Setting proxy mode is accepted as a no-op because proxy is the current mode; switching to
    // TUN at run time is refused.
    EXPECT_EQ(ask(R"({"kind":"set_mode","mode":"proxy"})"), framed(R"({"kind":"ok"})"));
    EXPECT_EQ(ask(R"({"kind":"set_mode","mode":"tun"})"), framed(encode_err(kTunSwitchRefused)));

    EXPECT_EQ(ask(R"({"kind":"set_active","active":false})"), framed(R"({"kind":"ok"})"));
    EXPECT_FALSE(ctx->inbound_active->load());
    std::string status = ask(R"({"kind":"status"})");
    ASSERT_GT(status.size(), 4u);
    // The status reply's length prefix must match the body that follows it exactly.
    EXPECT_EQ(
        decode_frame_length({static_cast<std::uint8_t>(status[0]), static_cast<std::uint8_t>(status[1]),
                             static_cast<std::uint8_t>(status[2]), static_cast<std::uint8_t>(status[3])}),
        status.size() - 4);
    EXPECT_TRUE(status.substr(4).starts_with(R"({"kind":"status","active":false,"mode":"proxy",)")) << status;
    EXPECT_EQ(ask(R"({"kind":"set_active","active":true})"), framed(R"({"kind":"ok"})"));
    EXPECT_TRUE(ctx->inbound_active->load());
}

// Each malformed input must get a close with no bytes back, and a ping right after must still be
// answered.
TEST_F(ControlServerTest, MalformedFramesCloseWithoutAReplyAndTheServerGoesOn) {
    const std::string pong = framed(R"({"kind":"pong"})");
    // Only the 4-byte header of a frame of `n` spaces, so the declared length can be sent without
    // its body.
    auto prefix = [](std::uint32_t n) { return encode_frame(std::string(n, ' ')).substr(0, 4); };
    struct Case {
        const char* what;
        std::string bytes;
        bool end_sending;
    };
    const std::vector<Case> cases = {
        {"nothing at all", "", true},
        {"two bytes of a length", std::string("\x05\x00", 2), true},
        {"length 0", prefix(0), false},
        {"a length with fewer bytes behind it", prefix(40) + R"({"kind":"ping"})", true},
        {"longer than 1 MiB, refused before the body", prefix(kMaxRequestLength + 1), false},
        {"length 0xffffffff", std::string("\xff\xff\xff\xff", 4), false},
        {"not UTF-8", framed("{\"kind\":\"ping\",\"x\":\"\xc3\x28\"}"), false},
        {"not an object", framed(R"([{"kind":"ping"}])"), false},
        {"an unknown kind", framed(R"({"kind":"restart"})"), false},
        {"a missing member", framed(R"({"kind":"set_mode"})"), false},
        {"an ill-typed member", framed(R"({"kind":"set_active","active":"true"})"), false},
        {"trailing content", framed(R"({"kind":"ping"},)"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exchange(c.bytes, c.end_sending), "") << c.what;
        EXPECT_EQ(ask(R"({"kind":"ping"})"), pong) << "after " << c.what;
    }
    EXPECT_TRUE(ctx->inbound_active->load());
}

// Exactly `kMaxRequestLength` bytes is accepted, so the limit is inclusive.
TEST_F(ControlServerTest, ARequestOfExactlyTheLimitIsReadWhole) {
    std::string body = R"({"kind":"ping"})";
    body.resize(kMaxRequestLength, ' ');  // white space after the object is allowed
    EXPECT_EQ(exchange(encode_frame(body)), framed(R"({"kind":"pong"})"));
}

TEST_F(ControlServerTest, ConcurrentClientsAreAllAnsweredWhileOneStalls) {
    // Half a length prefix, then nothing: its connection must not hold up anyone else's.
    int stalled = connect_client(name);
    ASSERT_GE(stalled, 0);
    // Two bytes of a four-byte length leave this connection waiting in the middle of a frame.
    ASSERT_EQ(::send(stalled, "\x05\x00", 2, MSG_NOSIGNAL), 2);

    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 200; ++i) {
        clients.emplace_back([&] {
            const std::string reply = ask(R"({"kind":"status"})");
            // Clamping to the reply size keeps `substr` from throwing on a reply shorter than a
            // header.
            std::string_view body = std::string_view(reply).substr(std::min<std::size_t>(4, reply.size()));
            if (body.starts_with(R"({"kind":"status",)")) ++answered;
        });
    }
    for (auto& t : clients) t.join();
    // All 200 must be answered while the stalled connection is still open.
    EXPECT_EQ(answered.load(), 200);
    ::close(stalled);
}

// The fixture shortens both delays; these are the values when nothing overrides them.
TEST(ControlTimings, Defaults) {
    EXPECT_EQ(ControlTimings{}.quit_delay, 150ms);
    EXPECT_EQ(ControlTimings{}.retry_delay, 1000ms);
}

TEST_F(ControlServerTest, QuitIsAnsweredThenEndsTheProcessWithStatusZero) {
    // The ok reply must arrive before the process exits.
    EXPECT_EQ(ask(R"({"kind":"quit"})"), framed(R"({"kind":"ok"})"));
    // Polls for up to about two seconds; with a 20 ms quit delay the callback should fire well
    // inside that.
    for (int i = 0; i < 400 && exit_status.load() < 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(exit_status.load(), 0);
}

TEST(ControlListener, PeersOfTheSameUserOrRootOnly) {
    // The first argument is the peer's uid and the second the server's: the same user or a root
    // peer is allowed.
    EXPECT_TRUE(platform::control_peer_allowed(1000, 1000));
    EXPECT_TRUE(platform::control_peer_allowed(0, 1000));
    EXPECT_TRUE(platform::control_peer_allowed(0, 0));
    EXPECT_FALSE(platform::control_peer_allowed(1001, 1000));
    // A non-root peer is refused even when the server runs as root.
    EXPECT_FALSE(platform::control_peer_allowed(1000, 0));
    // A 200-character name does not fit the abstract socket address, and an empty one is refused
    // too.
    EXPECT_FALSE(platform::abstract_address(std::string(200, 'x')).has_value());
    EXPECT_FALSE(platform::abstract_address("").has_value());
}

// Any local user can take the abstract name first: the failure is said once, and the retries that
// follow are quiet until the name is free.
TEST(ControlServerName, ATakenNameIsReportedOnceAndRetriedUntilFree) {
    const std::string name = "zelp-control-test-taken-" + std::to_string(::getpid());
    asio::io_context holder_io;
    // Its io_context is never run; the listener exists only to hold the name.
    std::optional<platform::ControlListener> holder =
        platform::ControlListener::open(holder_io.get_executor(), name).value();

    testing_support::StderrCapture capture;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    ControlTimings timings;
    // With 5 ms retries, a great many attempts fail while the name is held.
    timings.retry_delay = 5ms;
    asio::co_spawn(io, run_control_server(context_for(two_upstreams()), name, timings, [](int) {}),
                   asio::detached);
    std::thread runner([&io] { io.run(); });
    const char* failure =
        "control pipe: failed to create server instance: Address already in use (os error 98)\n";
    // Waits up to ten seconds for the first failure message.
    EXPECT_TRUE(capture.wait_for(failure, 10'000ms));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // ten more retries
    holder.reset();                                              // the name is free: the next retry takes it
    EXPECT_EQ(control_exchange(name, encode_frame(R"({"kind":"ping"})"), false),
              encode_frame(R"({"kind":"pong"})"));
    io.stop();
    runner.join();
    const std::string lines = capture.finish();
    // The whole captured stderr is that single line, so none of the later failed retries printed
    // anything.
    EXPECT_EQ(lines, failure);
}

}  // namespace
}  // namespace zelp::control
