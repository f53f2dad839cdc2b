// The HTTP proxy served on a loopback port by a small accept loop: the fixed refusals byte for byte
// from raw clients, curl through it to loopback origins directly and through the reference server,
// the bytes after the head carried along, and the CONNECT confirmation rules against a stream whose
// server side the test plays. Runs in the private network namespace of the end-to-end test main.

#include "inbound/http_proxy.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "e2e/harness.hpp"
#include "inbound/http_request.hpp"
#include "mux/zelp_frame.hpp"
#include "support/run_coroutine.hpp"
#include "support/socket_byte_stream.hpp"
#include "support/stderr_capture.hpp"

namespace zelp::inbound {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using testing_support::require;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr const char* kUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const auto kLoopback = asio::ip::make_address_v4("127.0.0.1");
const auto kTunnelled = asio::ip::make_address_v4("127.0.0.2");  // routed through upstream "a"

// ---- origins and the proxy, all on one io thread ----

asio::awaitable<std::string> read_all(tcp::socket& s) {
    std::string out;
    char buf[4096];
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
        out.append(buf, n);
        if (ec) co_return out;
    }
}

// Reads everything up to the client's end of stream, answers "OK:" and what it read.
asio::awaitable<void> echo_connection(tcp::socket s) {
    std::string got = co_await read_all(s);
    std::string answer = "OK:" + got;
    co_await asio::async_write(s, asio::buffer(answer), kTuple);
}

// Answers one HTTP request with its own request line as the body.
asio::awaitable<void> http_connection(tcp::socket s) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
        if (ec) co_return;
        got.append(buf, n);
    }
    std::string line = got.substr(0, got.find("\r\n"));
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(line.size()) +
                         "\r\nConnection: close\r\n\r\n" + line;
    co_await asio::async_write(s, asio::buffer(answer), kTuple);
}

using Served = tl::expected<void, base::ConnError>;

class World {
  public:
    World() : work_(io_.get_executor()) {}
    ~World() { stop(); }
    // As many threads as the test run asks for: production runs one per core.
    void start() {
        for (int i = 0; i < testing_support::test_threads(); ++i)
            threads_.emplace_back([this] { io_.run(); });
    }
    void stop() {
        io_.stop();
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }

    // An origin on `address` serving each connection with `serve`; its port.
    std::uint16_t origin(asio::ip::address_v4 address, asio::awaitable<void> (*serve)(tcp::socket)) {
        auto acceptor = std::make_shared<tcp::acceptor>(io_, tcp::endpoint(address, 0));
        asio::co_spawn(io_, accept_loop(acceptor, serve), asio::detached);
        return acceptor->local_endpoint().port();
    }

    // The proxy under test; its port.
    std::uint16_t proxy(std::shared_ptr<const InboundContext> ctx, HttpProxyTimings timings) {
        auto acceptor = std::make_shared<tcp::acceptor>(io_, tcp::endpoint(kLoopback, 0));
        asio::co_spawn(io_, proxy_loop(acceptor, std::move(ctx), timings), asio::detached);
        return acceptor->local_endpoint().port();
    }

    // The handler results so far, taken.
    std::vector<Served> take_results() {
        std::lock_guard lock(mutex_);
        return std::exchange(results_, {});
    }
    asio::io_context& io() { return io_; }

  private:
    static asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                             asio::awaitable<void> (*serve)(tcp::socket)) {
        for (;;) {
            auto [ec, s] = co_await acceptor->async_accept(kTuple);
            if (ec) co_return;
            asio::co_spawn(acceptor->get_executor(), serve(std::move(s)), asio::detached);
        }
    }
    asio::awaitable<void> proxy_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                     std::shared_ptr<const InboundContext> ctx, HttpProxyTimings timings) {
        for (;;) {
            auto [ec, s] = co_await acceptor->async_accept(kTuple);
            if (ec) co_return;
            auto strand = asio::make_strand(io_.get_executor());
            asio::co_spawn(strand, serve_and_record(std::move(s), ctx, timings), asio::detached);
        }
    }
    asio::awaitable<void> serve_and_record(tcp::socket s, std::shared_ptr<const InboundContext> ctx,
                                           HttpProxyTimings timings) {
        Served r = co_await serve_http_proxy(std::move(s), std::move(ctx), timings);
        std::lock_guard lock(mutex_);
        results_.push_back(std::move(r));
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::vector<Served> results_;
};

// Routing: names "blocked.test" are blocked, 127.0.0.2 goes through upstream "a", the rest is direct.
struct ProxyContext {
    std::shared_ptr<config::ValidatedConfig> cfg = std::make_shared<config::ValidatedConfig>();
    std::shared_ptr<upstream::UpstreamClientMap> clients = std::make_shared<upstream::UpstreamClientMap>();
    std::shared_ptr<InboundContext> ctx = std::make_shared<InboundContext>();

    explicit ProxyContext(std::uint16_t peer_port) {
        config::UpstreamConfig u;
        u.id = "a";
        u.server = "127.0.0.1:" + std::to_string(peer_port);
        u.sni = "localhost";
        u.uuid = kUuid;
        u.pinned_addrs = {base::SocketAddr(base::IpAddr::v4({127, 0, 0, 1}), peer_port)};
        cfg->settings.upstreams = {u};
        cfg->default_upstream = "a";
        config::RoutingConfig routing;
        routing.default_action.kind = "direct";
        config::RuleConfig block;
        block.match_domain_exact = {"blocked.test"};
        block.action.kind = "block";
        config::RuleConfig proxy;
        proxy.match_cidr = {"127.0.0.2/32"};
        proxy.action.kind = "proxy";
        proxy.action.upstream = "a";
        routing.rules = {block, proxy};
        cfg->settings.routing = routing;
        std::vector<std::string> ids = {"a"};
        auto rules = routing::RuleSet::compile(routing, ids, {}, nullptr);
        require(rules.has_value(), "rules compile");
        auto rule_set = std::make_shared<const routing::RuleSet>(std::move(*rules));
        ctx->counters = std::make_shared<base::TransportCounters>();
        ctx->udp_notices = std::make_shared<gameboost::UdpNotices>();
        clients->emplace("a", std::make_shared<upstream::UpstreamClient>(u, cfg, ctx->counters));
        ctx->config = cfg;
        ctx->clients = clients;
        ctx->rules = rule_set;
        ctx->split_dns = split_dns::SplitDnsState::without_server(rule_set);
        ctx->backoff = std::make_shared<PrefixBackoffTable>();
        ctx->inbound_active = std::make_shared<std::atomic<bool>>(true);
    }
};

// ---- raw clients on the test's own thread ----

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    require(fd >= 0, "socket");
    timeval five{5, 0};  // a proxy that never answers fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    require(::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0, "connect to proxy");
    return fd;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // the proxy may refuse before reading everything
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string receive_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Sends `bytes`, optionally ends the sending side, and reads until the proxy closes.
std::string exchange(std::uint16_t port, std::string_view bytes, bool half_close) {
    int fd = connect_to(port);
    send_all(fd, bytes);
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string out = receive_all(fd);
    ::close(fd);
    return out;
}

std::string run_curl(const std::string& args) {
    std::string command = "curl -sS --max-time 10 " + args + " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    require(p != nullptr, "popen curl");
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Waits for `count` handler results.
std::vector<Served> results_of(World& world, std::size_t count) {
    std::vector<Served> all;
    for (int i = 0; i < 500 && all.size() < count; ++i) {
        auto more = world.take_results();
        all.insert(all.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        if (all.size() < count) std::this_thread::sleep_for(10ms);
    }
    return all;
}

struct Proxied : testing::Test {
    e2e::ZelpPeer peer{{"--uuid", kUuid}};
    World world;  // its io_context outlives the upstream client's connections
    ProxyContext context{peer.port()};
    std::uint16_t proxy_port = 0;
    std::uint16_t echo = 0, echo_tunnelled = 0, http = 0, http_tunnelled = 0;

    void SetUp() override {
        HttpProxyTimings timings;
        timings.head_deadline = 1s;
        proxy_port = world.proxy(context.ctx, timings);
        echo = world.origin(kLoopback, echo_connection);
        echo_tunnelled = world.origin(kTunnelled, echo_connection);
        http = world.origin(kLoopback, http_connection);
        http_tunnelled = world.origin(kTunnelled, http_connection);
        world.start();
    }
    // Nothing runs while the context goes.
    void TearDown() override { world.stop(); }
};

TEST_F(Proxied, RefusesWithFixedResponsesAndEndsQuietly) {
    const std::string head_without_end = "GET /" + std::string(8193 - 5, 'a');
    struct Case {
        std::string request;
        std::string_view response;
    };
    const Case cases[] = {
        {"GET http://a/ b HTTP/1.1\r\n\r\n", http::kBadRequest},
        {"GET http://a/ HTTP\r\n\r\n", http::kBadRequest},
        {"GET /index HTTP/1.1\r\nAccept: */*\r\n\r\n", http::kBadRequest},
        {"CONNECT blocked.test:443 HTTP/1.1\r\n\r\n", http::kForbidden},
        {"GET http://blocked.test/x HTTP/1.1\r\n\r\n", http::kForbidden},
        {"CONNECT [::1]:443 HTTP/1.1\r\n\r\n", http::kBadGateway},
        {"CONNECT 198.18.0.9:443 HTTP/1.1\r\n\r\n", http::kBadGateway},  // no name behind it
        {head_without_end, http::kRequestTimeout},
        {"GET / HTTP/1.1\r\nHost: a\r\n", http::kRequestTimeout},  // the client ends before the blank line
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exchange(proxy_port, c.request, true), c.response) << c.request.substr(0, 40);
    }
    {  // A client that says nothing is answered when the head deadline passes.
        int fd = connect_to(proxy_port);
        EXPECT_EQ(receive_all(fd), http::kRequestTimeout);
        ::close(fd);
    }
    auto results = results_of(world, std::size(cases) + 1);
    ASSERT_EQ(results.size(), std::size(cases) + 1);
    for (const Served& r : results) EXPECT_TRUE(r) << r.error().display();
}

// curl judges both request forms, direct and through the reference server; the origin answers with the
// request line it received.
TEST_F(Proxied, CurlReachesOriginsDirectAndTunnelled) {
    struct Case {
        std::string args;
        std::string body;
    };
    const std::string proxy = "-x http://127.0.0.1:" + std::to_string(proxy_port) + " ";
    const Case cases[] = {
        {proxy + "'http://127.0.0.1:" + std::to_string(http) + "/path?q=1'", "GET /path?q=1 HTTP/1.1"},
        {"-p " + proxy + "http://127.0.0.1:" + std::to_string(http) + "/through", "GET /through HTTP/1.1"},
        {proxy + "'http://127.0.0.2:" + std::to_string(http_tunnelled) + "/t?x'", "GET /t?x HTTP/1.1"},
        {"-p " + proxy + "http://127.0.0.2:" + std::to_string(http_tunnelled) + "/tt", "GET /tt HTTP/1.1"},
    };
    for (const Case& c : cases) EXPECT_EQ(run_curl(c.args), c.body) << c.args;
    auto results = results_of(world, std::size(cases));
    ASSERT_EQ(results.size(), std::size(cases));
    for (const Served& r : results) EXPECT_TRUE(r) << r.error().display();
}

// Bytes that arrive with the head go on to the target in order: CONNECT's early data. A plain request
// goes alone, with the Host of its URI and "Connection: close": a pipelined second request (which
// could be for another host) never reaches the first one's origin.
TEST_F(Proxied, CarriesTheBytesAfterTheHead) {
    const base::IpAddr fake = context.ctx->split_dns->pool->assign("localhost").value();
    const std::string pipelined = "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        std::string request;
        std::string answer;
    };
    auto connect = [](const std::string& authority) {
        return "CONNECT " + authority + " HTTP/1.1\r\nHost: h\r\n\r\n";
    };
    const std::string direct = "127.0.0.1:" + std::to_string(echo);
    const std::string tunnelled = "127.0.0.2:" + std::to_string(echo_tunnelled);
    const std::string established(http::kConnectionEstablished);
    // A head of exactly the limit, sent together with more: taken whole, however the reads split it.
    std::string full_head = connect(direct);
    full_head.insert(full_head.size() - 2,
                     "X: " + std::string(http::kHeadLimit - full_head.size() - 5, 'x') + "\r\n");
    const Case cases[] = {
        {full_head + std::string(2000, 'y'), established + "OK:" + std::string(2000, 'y')},
        {connect(direct) + "early", established + "OK:early"},
        {connect(tunnelled) + "early", established + "OK:early"},
        {connect(fake.to_string() + ":" + std::to_string(echo)) + "named", established + "OK:named"},
        {"GET http://" + direct + "/a HTTP/1.1\r\nHost: x\r\n\r\n" + pipelined,
         "OK:GET /a HTTP/1.1\r\nHost: " + direct + "\r\nConnection: close\r\n\r\n"},
        {"GET http://" + tunnelled + " HTTP/1.1\r\nHost: x\r\n\r\n" + pipelined,
         "OK:GET / HTTP/1.1\r\nHost: " + tunnelled + "\r\nConnection: close\r\n\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(exchange(proxy_port, c.request, true), c.answer) << c.request;
    auto results = results_of(world, std::size(cases));
    ASSERT_EQ(results.size(), std::size(cases));
    for (const Served& r : results) EXPECT_TRUE(r) << r.error().display();
}

// The reference server resets a stream whose target refuses: the CONNECT fails with no response and
// one failure on the upstream's breaker.
TEST_F(Proxied, TunnelThatCannotReachItsTargetClosesWithoutResponse) {
    std::uint16_t closed = 0;
    ::close(e2e::listen_on_loopback(closed));
    // 127.0.0.2 is tunnelled; nothing listens on that port there either.
    EXPECT_EQ(
        exchange(proxy_port, "CONNECT 127.0.0.2:" + std::to_string(closed) + " HTTP/1.1\r\n\r\n", false), "");
    auto results = results_of(world, 1);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results[0]);
    EXPECT_EQ(results[0].error().display(),
              "open stream failed: open HTTP CONNECT stream: tunnel(a) closed during HTTP CONNECT setup");
    auto health = context.clients->at("a")->health().try_snapshot();
    ASSERT_TRUE(health);
    EXPECT_EQ(health->consecutive_failures, 1u);
}

// ---- confirmation and fallback over a stream whose server the test plays ----

enum class Answer { Data, Empty, End, Reset, Silent };

asio::awaitable<mux::ZelpFrame> next_frame(cloak::CloakTransport& server) {
    auto record = co_await server.read_record();
    require(record.has_value(), "server read");
    auto frame = mux::decode_frame(*record);
    require(frame.has_value(), "server decode");
    co_return std::move(*frame);
}

// Answers each stream open in turn and keeps the open requests.
asio::awaitable<void> scripted_server(cloak::CloakTransport* server, std::vector<Answer> answers,
                                      std::vector<tqrdx::StreamOpen>* opens) {
    for (Answer answer : answers) {
        mux::ZelpFrame frame = co_await next_frame(*server);
        while (!(frame.flags & mux::kFlagOpen)) frame = co_await next_frame(*server);
        auto open = tqrdx::decode_stream_open(frame.payload);
        require(open.has_value(), "decode open");
        opens->push_back(std::move(*open));
        std::uint8_t flags = 0;
        std::string_view payload;
        switch (answer) {
            case Answer::Data:
                flags = mux::kFlagData;
                payload = "hello";
                break;
            case Answer::Empty:
                flags = mux::kFlagData;
                break;
            case Answer::End:
                flags = mux::kFlagFin;
                break;
            case Answer::Reset:
                flags = mux::kFlagRst;
                break;
            case Answer::Silent:
                continue;
        }
        base::Bytes out;
        require(mux::encode_frame(frame.stream_id, flags, base::as_bytes(payload), out).has_value(),
                "encode");
        auto written = co_await server->write_record(out);
        require(written.has_value(), "server write");
    }
}

asio::awaitable<tl::expected<upstream::OpenedStream, base::ConnError>> open_on(
    std::shared_ptr<mux::MuxConnection> mux, upstream::NegotiatedCaps caps, std::string id,
    tqrdx::StreamOpen open) {
    auto payload = tqrdx::encode_stream_open(open);
    require(payload.has_value(), "encode open");
    auto stream = co_await mux->open_mux_stream(*payload);
    if (!stream) co_return tl::unexpected(stream.error().conn_error());
    upstream::OpenedStream opened{std::move(*stream), caps, id};
    co_return opened;
}

struct ConfirmCase {
    const char* name;
    bool is_connect;
    std::vector<Answer> answers;       // to the routed upstream, then to the fallback
    std::set<std::string> confirming;  // upstreams whose connections confirm connects
    bool with_fallback;
    std::optional<std::string> first;  // kept for the client; nothing on failure
    std::string used_or_error;         // the upstream used, or the error text
    bool retried;                      // the fallback line printed
};

const std::string kLabel = "label";
const std::string kSilentA = kLabel + ": tunnel(a) did not confirm upstream connect within 0.1s";
const std::string kClosedA = kLabel + ": tunnel(a) closed during HTTP CONNECT setup";
const ConfirmCase kConfirmCases[] = {
    {"data confirms", true, {Answer::Data}, {"a"}, true, "hello", "a", false},
    {"empty data confirms", true, {Answer::Empty}, {"a"}, true, "", "a", false},
    {"silence without the capability", true, {Answer::Silent}, {}, true, std::nullopt, "a", false},
    {"plain requests do not wait", false, {Answer::Silent}, {"a"}, true, std::nullopt, "a", false},
    {"silence with the capability", true, {Answer::Silent}, {"a"}, true, std::nullopt, kSilentA, false},
    {"reset without fallback", true, {Answer::Reset}, {"a"}, false, std::nullopt, kClosedA, false},
    {"end, fallback confirms", true, {Answer::End, Answer::Data}, {"a", "b"}, true, "hello", "b", true},
    {"reset, fallback resets",
     true,
     {Answer::Reset, Answer::Reset},
     {"a", "b"},
     true,
     std::nullopt,
     kLabel + ": fallback tunnel(b) closed during HTTP CONNECT setup",
     true},
    {"reset, fallback silent",
     true,
     {Answer::Reset, Answer::Silent},
     {"a", "b"},
     true,
     std::nullopt,
     kLabel + ": fallback tunnel(b) did not confirm upstream connect within 0.1s",
     true},
};

asio::awaitable<void> confirm_case(asio::any_io_executor ex, const ConfirmCase* c) {
    HttpProxyTimings timings;
    timings.confirm_wait = 100ms;
    timings.unconfirmed_wait = 50ms;
    constexpr mux::MuxOptions kQuiet{std::chrono::hours(1), std::chrono::milliseconds(2)};

    auto transport = testing_support::make_transport_pair(ex);
    auto mux = mux::MuxConnection::start(std::move(transport.client), 8, kQuiet);
    std::vector<tqrdx::StreamOpen> opens;
    asio::co_spawn(ex, scripted_server(transport.server.get(), c->answers, &opens), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            ADD_FAILURE() << "scripted server: " << x.what();
        }
    });

    std::map<std::string, upstream::NegotiatedCaps> caps;
    for (const char* id : {"a", "b"})
        caps[id].flags = c->confirming.contains(id) ? upstream::kCapConnectConfirm : 0;
    StreamOpener opener = [mux, caps](std::string, std::string id, tqrdx::StreamOpen open) {
        upstream::NegotiatedCaps of_id = caps.at(id);
        return open_on(mux, of_id, std::move(id), std::move(open));
    };
    auto failures = std::make_shared<std::vector<std::string>>();
    FailureRecorder record = [failures](const std::string& id) { failures->push_back(id); };
    TunnelRequest request;
    request.purpose = kLabel;
    request.upstream_id = "a";
    if (c->with_fallback) request.fallback = "b";
    request.is_connect = c->is_connect;
    request.open.target = tqrdx::TargetAddr::from_domain("origin.test", 443);
    request.open.set_initial_data(base::Bytes{'i', 'n', 'i', 't'});

    auto r = co_await establish_tunnel(std::move(request), std::move(opener), std::move(record), timings);
    if (r) {
        EXPECT_EQ(r->opened.upstream_id, c->used_or_error);
        std::optional<std::string> first;
        if (r->first) first = std::string(base::as_chars(*r->first));
        EXPECT_EQ(first, c->first);
    } else {
        EXPECT_EQ(r.error().display(), c->used_or_error);
    }
    // A failure counts against the routed upstream only, once, however the fallback fares.
    bool routed_failed = c->used_or_error != "a";
    EXPECT_EQ(*failures, routed_failed ? std::vector<std::string>{"a"} : std::vector<std::string>{});
    // The fallback is asked for the same request.
    asio::steady_timer pause(ex);
    for (int i = 0; i < 200 && opens.size() < c->answers.size(); ++i) {
        pause.expires_after(5ms);
        co_await pause.async_wait(kTuple);
    }
    EXPECT_EQ(opens.size(), c->answers.size());
    for (const auto& open : opens) EXPECT_EQ(base::as_chars(open.initial_data), "init");
}

TEST(HttpConnectSetup, ConfirmsFallsBackAndCountsFailures) {
    for (const ConfirmCase& c : kConfirmCases) {
        SCOPED_TRACE(c.name);
        testing_support::StderrCapture capture;
        testing_support::run([&c](asio::any_io_executor ex) { return confirm_case(ex, &c); });
        std::string lines = capture.finish();
        const std::string retry =
            "warn: label: tunnel(a) closed during HTTP CONNECT setup; retrying fallback tunnel(b)";
        EXPECT_EQ(lines.find(retry) != std::string::npos, c.retried) << lines;
    }
}

}  // namespace
}  // namespace zelp::inbound
