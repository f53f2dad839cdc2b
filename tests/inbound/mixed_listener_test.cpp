// The connection task of the mixed port: classification by the peeked first byte, the per-/24 backoff
// (peers given as non-loopback addresses), and the on/off switch.

#include "inbound/mixed_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <thread>

#include "routing/routing_fixture.hpp"
#include "support/run_coroutine.hpp"
#include "support/stderr_capture.hpp"

namespace zelp::inbound {
namespace {

using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using namespace routing::testing_fixture;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::shared_ptr<InboundContext> make_context() {
    auto ctx = std::make_shared<InboundContext>();
    ctx->config = std::make_shared<config::ValidatedConfig>();
    ctx->clients = std::make_shared<upstream::UpstreamClientMap>();
    ctx->rules = std::make_shared<routing::RuleSet>(
        routing::RuleSet::compile(routing_of({}), upstream_ids(), {}, nullptr).value());
    ctx->split_dns = split_dns::SplitDnsState::without_server(ctx->rules);
    ctx->backoff = std::make_shared<PrefixBackoffTable>();
    ctx->inbound_active = std::make_shared<std::atomic<bool>>(true);
    ctx->counters = std::make_shared<base::TransportCounters>();
    ctx->udp_notices = std::make_shared<gameboost::UdpNotices>();
    return ctx;
}

asio::awaitable<void> serve_and_flag(tcp::socket s, base::SocketAddr peer,
                                     std::shared_ptr<const InboundContext> ctx, InboundTimings timings,
                                     bool* done) {
    co_await serve_connection(std::move(s), peer, std::move(ctx), timings);
    *done = true;
}

// One connection from `peer` (as the task is told) sending `bytes`: what came back before the close.
asio::awaitable<Bytes> one_connection(asio::any_io_executor ex, std::shared_ptr<const InboundContext> ctx,
                                      std::string peer, Bytes bytes, bool close_after = true) {
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    tcp::socket app(ex);
    co_await app.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket accepted = co_await acceptor.async_accept(asio::use_awaitable);
    InboundTimings timings;
    timings.classify = std::chrono::milliseconds(100);
    timings.socks5.negotiation = std::chrono::milliseconds(200);
    bool done = false;
    asio::co_spawn(ex,
                   serve_and_flag(std::move(accepted), base::SocketAddr(*base::parse_ip(peer), 40000), ctx,
                                  timings, &done),
                   asio::detached);
    // The task may already have closed (a shut-out peer): the client's own errors do not matter here.
    if (!bytes.empty()) co_await asio::async_write(app, asio::buffer(bytes), kTuple);
    std::error_code ignored;
    if (close_after) app.shutdown(tcp::socket::shutdown_send, ignored);
    Bytes got;
    std::array<std::uint8_t, 64> buf;
    for (;;) {
        auto [ec, n] = co_await app.async_read_some(asio::buffer(buf), kTuple);
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (ec) break;
    }
    for (int i = 0; i < 1000 && !done; ++i) co_await asio::post(ex, asio::use_awaitable);
    testing_support::require(done, "connection task ended");
    co_return got;
}

asio::awaitable<void> listener_cases(asio::any_io_executor ex) {
    // Named: GCC 12 rejects braced lists and string literals as arguments of these co_await calls.
    const Bytes greeting = {5, 1, 0}, refused = {5, 0xFF}, password_only = {5, 1, 2};
    const Bytes lower_case = {'g', 'e', 't'}, tls = {0x16, 3, 1}, nothing = {}, junk = {'x'};
    auto ctx = make_context();
    const PrefixBackoffTable::Key key{10, 1, 2};
    // Peers as the task is told them.
    const std::string peer_a = "10.1.2.3";
    const std::string peer_b = "10.1.2.4";
    const std::string peer_c = "10.1.2.200";
    const std::string other_24 = "10.1.3.1";
    const std::string loopback = "127.0.0.1";
    const std::string ipv6 = "2001:db8::1";

    // SOCKS5 is recognised by its first byte, which the handler then reads itself.
    {
        Bytes got = co_await one_connection(ex, ctx, peer_a, password_only);
        EXPECT_EQ(got, refused);
    }
    // Lower-case letters, other bytes and silence are not classified: closed, counted.
    {
        Bytes got = co_await one_connection(ex, ctx, peer_a, lower_case);
        EXPECT_EQ(got, Bytes{});
    }
    {
        Bytes got = co_await one_connection(ex, ctx, peer_a, tls);
        EXPECT_EQ(got, Bytes{});
    }
    {
        Bytes got = co_await one_connection(ex, ctx, peer_a, nothing, false);
        EXPECT_EQ(got, Bytes{});
    }  // silent past the deadline
    // A peer that closes at once is not counted.
    {
        Bytes got = co_await one_connection(ex, ctx, peer_a, nothing);
        EXPECT_EQ(got, Bytes{});
    }
    for (int i = 0; i < 17; ++i) co_await one_connection(ex, ctx, peer_a, junk);
    EXPECT_FALSE(ctx->backoff->shut_out(key));  // 20 counted so far
    testing_support::StderrCapture capture;
    co_await one_connection(ex, ctx, peer_b, junk);
    EXPECT_EQ(capture.finish(),
              "warn: per-/24 mixed-inbound backoff engaged for 10.1.2.0/24 (20 classifying errors in 60 s "
              "window)\n");
    // Shut out: even a valid greeting gets nothing; other /24s, loopback and IPv6 peers are served.
    {
        Bytes got = co_await one_connection(ex, ctx, peer_c, greeting);
        EXPECT_EQ(got, Bytes{});
    }
    {
        Bytes got = co_await one_connection(ex, ctx, other_24, password_only);
        EXPECT_EQ(got, refused);
    }
    {
        Bytes got = co_await one_connection(ex, ctx, loopback, password_only);
        EXPECT_EQ(got, refused);
    }
    {
        Bytes got = co_await one_connection(ex, ctx, ipv6, password_only);
        EXPECT_EQ(got, refused);
    }
    // Loopback peers are never counted, however many bad connections they make.
    for (int i = 0; i < 25; ++i) co_await one_connection(ex, ctx, loopback, junk);
    {
        Bytes got = co_await one_connection(ex, ctx, loopback, password_only);
        EXPECT_EQ(got, refused);
    }

    // Switched off: nothing is read or answered.
    ctx->inbound_active->store(false);
    {
        Bytes got = co_await one_connection(ex, ctx, loopback, greeting);
        EXPECT_EQ(got, Bytes{});
    }
    ctx->inbound_active->store(true);
    {
        Bytes got = co_await one_connection(ex, ctx, loopback, password_only);
        EXPECT_EQ(got, refused);
    }
}

TEST(MixedListener, ClassifiesCountsAndShutsOut) {
    testing_support::run(listener_cases);
}

// A blocking client of the mixed port: connects from `from` and says the SOCKS5 greeting; the two
// reply bytes, or "" when the connection was closed without them.
std::string greet(std::uint16_t port, const char* from = "127.0.0.1") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in local{}, to{};
    local.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(port);
    std::string got;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, "\x05\x01\x00", 3, 0) == 3) {
        char buf[2];
        for (ssize_t n; got.size() < 2 && (n = ::recv(fd, buf, sizeof buf - got.size(), 0)) > 0;)
            got.append(buf, n);
    }
    ::close(fd);
    return got;
}

// The accept loop on a thread of its own, over the context given.
struct RunningLoop {
    explicit RunningLoop(std::shared_ptr<const InboundContext> ctx, InboundTimings timings = {})
        : acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
        asio::co_spawn(io, run_accept_loop(acceptor, std::move(ctx), timings), asio::detached);
        thread = std::thread([this] { io.run(); });
    }
    ~RunningLoop() {
        io.stop();
        thread.join();
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }

    asio::io_context io;
    tcp::acceptor acceptor;
    std::thread thread;
};

// Connections past the per-peer limit are closed at once, with one warning. A local client is one
// peer whatever address of 127/8 it connects from: another address is no way around the limit.
TEST(MixedListener, APeerPastItsLimitIsClosedWhateverLoopbackAddressItUses) {
    auto ctx = make_context();
    ctx->limits = std::make_shared<ConnectionLimits>(100, 1);
    testing_support::StderrCapture capture;
    RunningLoop loop(ctx);
    // One connection held open: the peer is at its limit.
    int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(loop.port());
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(::connect(held, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    for (int i = 0; i < 200 && ctx->limits->open() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(ctx->limits->open(), 1u);
    EXPECT_EQ(greet(loop.port()), "");
    EXPECT_EQ(greet(loop.port(), "127.0.0.2"), "");
    ::close(held);
    for (int i = 0; i < 200 && ctx->limits->open() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(greet(loop.port(), "127.0.0.3"), std::string("\x05\x00", 2));  // room again
    const std::string lines = capture.finish();
    EXPECT_EQ(lines,
              fmt::format("warn: mixed inbound: 1 connections open from user {} (limit 1); closing new ones "
                          "from it\n",
                          ::geteuid()));
}

TEST(MixedListener, TheConnectionLimitFollowsTheDescriptorLimit) {
    EXPECT_EQ(ConnectionLimits::total_for(8192, 1'048'576), 8192u);
    EXPECT_EQ(ConnectionLimits::total_for(8192, 1024),
              384u);  // two descriptors per direct connection, a share kept
    EXPECT_EQ(ConnectionLimits::total_for(8192, 300), 128u);
}

// Out of descriptors, the accept loop pauses and tries again, with one line however long it lasts;
// once descriptors are back the waiting client is served.
TEST(MixedListener, TheAcceptLoopRidesOutADescriptorShortage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer runtime needs descriptors the test takes away";
#endif
    auto ctx = make_context();
    testing_support::StderrCapture capture;
    InboundTimings timings;
    timings.accept_pause = std::chrono::milliseconds(20);
    RunningLoop loop(ctx, timings);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(loop.port());
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    {
        rlimit saved{};
        ::getrlimit(RLIMIT_NOFILE, &saved);
        std::vector<int> taken{::open("/dev/null", O_RDONLY)};
        rlimit low = saved;
        low.rlim_cur = static_cast<rlim_t>(taken.front()) + 8;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        for (int fd; (fd = ::dup(taken.front())) >= 0;) taken.push_back(fd);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);  // queued by the kernel
        EXPECT_TRUE(capture.wait_for(
            "warn: mixed inbound: accept failed (Too many open files (os error 24)); pausing 20 ms\n",
            std::chrono::milliseconds(5000)));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // several pauses, still one line
        for (int fd : taken) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    timeval limit{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ASSERT_EQ(::send(client, "\x05\x01\x00", 3, 0), 3);
    char reply[2] = {};
    EXPECT_EQ(::recv(client, reply, 2, MSG_WAITALL), 2);
    EXPECT_EQ(std::string(reply, 2), std::string("\x05\x00", 2));
    ::close(client);
    const std::string lines = capture.finish();
    std::size_t count = 0;
    for (std::size_t at = 0; (at = lines.find("accept failed", at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(count, 1u) << lines;
}

}  // namespace
}  // namespace zelp::inbound
