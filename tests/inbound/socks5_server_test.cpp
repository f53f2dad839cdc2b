// The SOCKS5 handler byte by byte: greetings, every refusal, fake-IP targets, the negotiation
// deadline, and the failure of a proxied CONNECT whose upstream cannot be reached.

#include "inbound/socks5_server.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "routing/routing_fixture.hpp"
#include "support/run_coroutine.hpp"

namespace zelp::inbound {
namespace {

using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using namespace routing::testing_fixture;
using testing_support::require;
// Completion token that hands back the error code and byte count in a tuple instead of throwing,
// so the read loop can end on the server's close.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::shared_ptr<InboundContext> make_context() {
    auto ctx = std::make_shared<InboundContext>();
    auto cfg = std::make_shared<config::ValidatedConfig>();
    cfg->default_upstream = "main";
    ctx->config = cfg;
    ctx->clients = std::make_shared<upstream::UpstreamClientMap>();  // nothing to connect through
    ctx->rules = std::make_shared<routing::RuleSet>(
        routing::RuleSet::compile(routing_of({rule().cidr({"127.0.0.3/32"}).to("block"),
                                              rule().suffix({"blocked.test"}).to("block")}),
                                  upstream_ids(), {}, nullptr)
            .value());
    auto dns = split_dns::SplitDnsState::without_server(ctx->rules);
    EXPECT_TRUE(dns->pool->assign("www.blocked.test"));  // 198.18.0.2
    ctx->split_dns = dns;
    ctx->backoff = std::make_shared<PrefixBackoffTable>();
    ctx->inbound_active = std::make_shared<std::atomic<bool>>(true);
    ctx->counters = std::make_shared<base::TransportCounters>();
    ctx->udp_notices = std::make_shared<gameboost::UdpNotices>();
    return ctx;
}

using Result = std::optional<tl::expected<void, base::ConnError>>;

// Stores the handler's result through out, which the driver polls after spawning this detached;
// out must outlive the coroutine.
asio::awaitable<void> serve_into(tcp::socket socket, std::shared_ptr<const InboundContext> ctx,
                                 Socks5Timings timings, Result* out) {
    *out = co_await serve_socks5(std::move(socket), std::move(ctx), timings);
}

// One scripted client: the bytes it sends, the replies expected in full, and how the handler must
// end.
struct Case {
    const char* what;
    Bytes sent;           // everything the client sends; then it ends its side (unless `silent`)
    Bytes replies;        // everything the server sends before it closes
    std::string error;    // "" for success, else the start of the error text
    bool silent = false;  // sends nothing and keeps its side open
};

// Joins the parts in order into one buffer.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Each case gets a fresh loopback listener on a free port and runs the handler detached on the
// accepted socket. The test then plays the client and reads every byte until the server closes.
// Last it checks the replies and the handler's result.
asio::awaitable<void> socks_cases(asio::any_io_executor ex) {
    // hello offers a single method, 0 (no authentication); chosen is the server picking it.
    const Bytes hello = {5, 1, 0}, chosen = {5, 0};
    // Same ten-byte shape as failure_reply: VER, the code, RSV, ATYP 1, then a zero address and
    // port.
    auto failure = [](std::uint8_t code) { return Bytes{5, code, 0, 1, 0, 0, 0, 0, 0, 0}; };
    const Case cases[] = {
        {"username/password only", {5, 1, 2}, {5, 0xFF}, ""},
        // UDP ASSOCIATE with no upstream client: both opens fail, and nothing follows the method choice.
        {"two methods, one acceptable", cat({{5, 2, 2, 0}, {5, 3, 0, 1, 127, 0, 0, 1, 0, 53}}), chosen,
         "open SOCKS UDP stream (shared pool fallback)"},
        {"not SOCKS5", {4, 1, 0, 80}, {}, ""},
        {"RSV not zero", cat({hello, {5, 1, 1, 1}}), cat({chosen, failure(1)}), "invalid SOCKS5 request"},
        {"VER not 5 in the request", cat({hello, {4, 1, 0, 1}}), cat({chosen, failure(1)}),
         "invalid SOCKS5 request"},
        {"BIND", cat({hello, {5, 2, 0, 1}}), cat({chosen, failure(7)}), ""},
        {"ATYP 5", cat({hello, {5, 1, 0, 5}}), cat({chosen, failure(8)}), ""},
        {"IPv6 target", cat({hello, {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xBB}}),
         cat({chosen, failure(4)}), ""},
        {"fake IP without a name", cat({hello, {5, 1, 0, 1, 198, 18, 0, 9, 0, 80}}),
         cat({chosen, failure(4)}), ""},
        {"fake IP of a blocked name", cat({hello, {5, 1, 0, 1, 198, 18, 0, 2, 0, 80}}),
         cat({chosen, failure(2)}), ""},
        {"blocked address", cat({hello, {5, 1, 0, 1, 127, 0, 0, 3, 0, 80}}), cat({chosen, failure(2)}), ""},
        {"name, then the end before the port", cat({hello, {5, 1, 0, 3, 6, 'x', '.', 'b', 'l', 'o', 'c'}}),
         chosen, "early eof"},
        {"empty name", cat({hello, {5, 1, 0, 3, 0}}), chosen, "invalid SOCKS5 domain length"},
        {"name not UTF-8", cat({hello, {5, 1, 0, 3, 1, 0xFF, 0, 80}}), chosen,
         "invalid UTF-8 in SOCKS5 domain name"},
        {"request cut short", cat({hello, {5, 1, 0, 1, 10, 0}}), chosen, "early eof"},
        {"silent client", {}, {}, "", true},
    };
    // early_data is 10 ms here and the other timing is 200 ms. The silent client sends nothing, so
    // its case ends only when the server stops waiting.
    Socks5Timings timings{std::chrono::milliseconds(200), std::chrono::milliseconds(10)};
    auto ctx = make_context();
    for (const Case& c : cases) {
        tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        tcp::socket app(ex);
        co_await app.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        tcp::socket accepted = co_await acceptor.async_accept(asio::use_awaitable);
        Result result;
        asio::co_spawn(ex, serve_into(std::move(accepted), ctx, timings, &result), asio::detached);
        if (!c.silent) {
            // The send side is shut after the bytes, so a request cut short reaches the server as
            // an end of file, which the "early eof" cases expect.
            if (!c.sent.empty()) co_await asio::async_write(app, asio::buffer(c.sent), asio::use_awaitable);
            app.shutdown(tcp::socket::shutdown_send);
        }
        Bytes got;
        std::array<std::uint8_t, 256> buf;
        for (;;) {
            auto [ec, n] = co_await app.async_read_some(asio::buffer(buf), kTuple);
            // The bytes are kept before ec is checked, so data that comes back with an error is
            // not lost.
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            if (ec) break;
        }
        // The handler may still be finishing after it closed the socket; up to 1000 yields give it
        // the chance to store its result.
        for (int i = 0; i < 1000 && !result; ++i) co_await asio::post(ex, asio::use_awaitable);
        require(result.has_value(), c.what);
        EXPECT_EQ(got, c.replies) << c.what;
        if (c.error.empty()) {
            // gtest streams the message only when the check fails, so error() is read only on a
            // failed result.
            EXPECT_TRUE(*result) << c.what << ": " << result->error().display();
        } else {
            EXPECT_FALSE(*result) << c.what;
            // error() may only be read on a failed result; a success here is already reported by
            // the EXPECT_FALSE above.
            if (!*result) {
                EXPECT_TRUE(result->error().display().starts_with(c.error))
                    << c.what << ": " << result->error().display();
            }
        }
    }

    {  // A proxied CONNECT whose upstream cannot be reached: general failure, and the open's error.
        tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        tcp::socket app(ex);
        co_await app.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        Result result;
        asio::co_spawn(ex,
                       serve_into(co_await acceptor.async_accept(asio::use_awaitable), ctx, timings, &result),
                       asio::detached);
        Bytes request = cat({hello, {5, 1, 0, 1, 192, 0, 2, 1, 0, 80}});
        co_await asio::async_write(app, asio::buffer(request), asio::use_awaitable);
        // 12 bytes: the 2-byte method choice and the 10-byte failure reply.
        Bytes got(12);
        co_await asio::async_read(app, asio::buffer(got), asio::use_awaitable);
        EXPECT_EQ(got, cat({chosen, failure(1)}));
        for (int i = 0; i < 1000 && !result; ++i) co_await asio::post(ex, asio::use_awaitable);
        require(result.has_value(), "proxied connect ended");
        require(!*result, "the proxied connect fails");
        EXPECT_TRUE(result->error().display().starts_with("open stream failed: open SOCKS TCP stream"))
            << result->error().display();
    }

    {  // First data sent with the request is taken at once for the open request, not after the window
       // (a minute here: the test's own limit would end it first).
        tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        tcp::socket app(ex);
        co_await app.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        Result result;
        Socks5Timings long_window = timings;
        long_window.early_data = std::chrono::minutes(1);
        // ctx and its counters are shared by every case, so the check is on the change.
        const std::uint64_t sent_before = ctx->counters->get(base::Counter::DataBytesSent);
        asio::co_spawn(
            ex, serve_into(co_await acceptor.async_accept(asio::use_awaitable), ctx, long_window, &result),
            asio::detached);
        // Five bytes of first data follow the request in the same write.
        Bytes request = cat({hello, {5, 1, 0, 1, 192, 0, 2, 1, 0, 80}, {'G', 'E', 'T', ' ', '/'}});
        co_await asio::async_write(app, asio::buffer(request), asio::use_awaitable);
        Bytes got(12);
        co_await asio::async_read(app, asio::buffer(got), asio::use_awaitable);
        EXPECT_EQ(got, cat({chosen, failure(1)}));
        // All five early bytes count as sent even though the open then fails.
        EXPECT_EQ(ctx->counters->get(base::Counter::DataBytesSent) - sent_before, 5u);
        for (int i = 0; i < 1000 && !result; ++i) co_await asio::post(ex, asio::use_awaitable);
        require(result.has_value(), "proxied connect with early data ended");
    }
}

TEST(Socks5Server, NegotiationRefusalsAndFailures) {
    testing_support::run(socks_cases);
}

}  // namespace
}  // namespace zelp::inbound
