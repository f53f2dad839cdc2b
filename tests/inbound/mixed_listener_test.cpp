// The connection task of the mixed port: classification by the peeked first byte, the per-/24 backoff
// (peers given as non-loopback addresses), and the on/off switch.

#include "inbound/mixed_listener.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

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

asio::awaitable<void> serve_and_flag(tcp::socket s, base::SocketAddr peer, std::shared_ptr<const InboundContext> ctx,
                                     InboundTimings timings, bool* done) {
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
    asio::co_spawn(ex, serve_and_flag(std::move(accepted), base::SocketAddr(*base::parse_ip(peer), 40000), ctx, timings, &done),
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
              "warn: per-/24 mixed-inbound backoff engaged for 10.1.2.0/24 (20 classifying errors in 60 s window)\n");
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

TEST(MixedListener, ClassifiesCountsAndShutsOut) { testing_support::run(listener_cases); }

}  // namespace
}  // namespace zelp::inbound
