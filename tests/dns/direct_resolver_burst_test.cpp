// DirectResolver under a burst of lookups, against a loopback server that holds every question until
// the test lets it answer: distinct lookups share one socket and are capped, identical questions share
// one lookup.

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/endpoint.hpp"
#include "dns/direct_resolver.hpp"
#include "dns/dns_message.hpp"
#include "support/run_coroutine.hpp"

namespace zelp::dns {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;
using testing_support::require;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

using Result = tl::expected<std::vector<base::IpAddr>, DnsError>;

// "n<i>.test" is answered with 10.0.<i / 256>.<i % 256>, any other name with 192.0.2.1: every lookup
// can tell its own answer from another's.
base::IpAddr address_for(const std::string& name) {
    if (name.starts_with("n") && name.ends_with(".test")) {
        int i = std::stoi(name.substr(1));
        return base::IpAddr::v4(
            {10, 0, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i % 256)});
    }
    return base::IpAddr::v4({192, 0, 2, 1});
}

std::string numbered(std::size_t i) {
    return "n" + std::to_string(i) + ".test";
}

// A loopback DNS server that holds each question until released, then answers it with one A record.
// Runs on the test body's strand, like everything that reads its counts.
class HeldDnsServer {
  public:
    explicit HeldDnsServer(const asio::any_io_executor& ex)
        : socket_(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        asio::co_spawn(ex, serve(), asio::detached);
    }
    ~HeldDnsServer() {
        std::error_code ec;
        socket_.close(ec);
    }
    base::SocketAddr address() const { return base::from_endpoint(socket_.local_endpoint()); }
    std::size_t requests() const { return requests_; }

    // Answers what it holds, and from now on answers at once.
    asio::awaitable<void> release() {
        released_ = true;
        auto held = std::move(held_);
        for (const auto& [to, request] : held) co_await answer(to, request);
    }

  private:
    asio::awaitable<void> serve() {
        std::array<std::uint8_t, 1500> buf;
        for (;;) {
            udp::endpoint from;
            auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from, kTuple);
            if (ec) co_return;  // closed: the server is gone, touch nothing of it
            ++requests_;
            base::Bytes request(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            if (released_) {
                co_await answer(from, request);
            } else {
                held_.emplace_back(from, std::move(request));
            }
        }
    }
    asio::awaitable<void> answer(const udp::endpoint& to, const base::Bytes& request) {
        auto q = parse_question(request).value();
        base::Bytes out = empty_response(request, q, 0);
        out[7] = 1;
        base::IpAddr::V4Bytes a = address_for(q.name).v4_bytes();
        const std::uint8_t record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, a[0], a[1], a[2], a[3]};
        out.insert(out.end(), std::begin(record), std::end(record));
        co_await socket_.async_send_to(asio::buffer(out), to, kTuple);
    }

    udp::socket socket_;
    std::size_t requests_ = 0;                                 // questions received
    bool released_ = false;                                    // answer at once
    std::vector<std::pair<udp::endpoint, base::Bytes>> held_;  // questions not yet answered
};

asio::awaitable<void> resolve_into(std::shared_ptr<const DirectResolver> resolver, std::string name,
                                   std::uint16_t qtype, std::optional<Result>* out) {
    *out = co_await resolver->resolve(std::move(name), qtype);
}

// Waits, a few seconds at most, until `done` holds; false if it never did.
asio::awaitable<bool> eventually(std::function<bool()> done) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 1000; ++i) {
        if (done()) co_return true;
        timer.expires_after(5ms);
        co_await timer.async_wait(kTuple);
    }
    co_return done();
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(DirectResolverBurst, DistinctLookupsShareOneSocketAndBeyondTheCapFailAtOnce) {
    testing_support::run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        HeldDnsServer server(ex);
        auto resolver =
            std::make_shared<const DirectResolver>(DirectResolver::with_servers({server.address()}, 10s));
        const std::size_t cap = DirectResolver::kMaxLookupsInFlight;
        const std::size_t before = open_descriptors();

        std::vector<std::optional<Result>> results(cap);
        for (std::size_t i = 0; i < cap; ++i) {
            asio::co_spawn(ex, resolve_into(resolver, numbered(i), kTypeA, &results[i]), asio::detached);
        }
        bool all_asked = co_await eventually([&] { return server.requests() == cap; });
        require(all_asked, "every lookup reached the server");
        // Every lookup is waiting now, all over one shared socket.
        EXPECT_LE(open_descriptors(), before + 1);

        auto refused = co_await resolver->resolve("one-too-many.test", kTypeA);
        require(!refused, "a lookup past the cap fails");
        EXPECT_EQ(refused.error().display(), "too many DNS lookups in flight");
        // A question already in flight is no new lookup: it still joins.
        std::optional<Result> joined;
        asio::co_spawn(ex, resolve_into(resolver, numbered(7), kTypeA, &joined), asio::detached);

        co_await server.release();
        bool all_done = co_await eventually([&] {
            return joined &&
                   std::all_of(results.begin(), results.end(), [](const auto& r) { return r.has_value(); });
        });
        require(all_done, "every lookup ended");
        for (std::size_t i = 0; i < cap; ++i) {
            EXPECT_EQ(results[i]->value_or(std::vector<base::IpAddr>{}),
                      std::vector<base::IpAddr>{address_for(numbered(i))})
                << numbered(i);
        }
        EXPECT_EQ(joined->value_or(std::vector<base::IpAddr>{}),
                  std::vector<base::IpAddr>{address_for(numbered(7))});
        EXPECT_EQ(server.requests(), cap);
        // With nothing left waiting, the socket closes.
        bool closed = co_await eventually([&] { return open_descriptors() <= before; });
        EXPECT_TRUE(closed);
    });
}

TEST(DirectResolverBurst, IdenticalQuestionsShareOneLookup) {
    testing_support::run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        HeldDnsServer server(ex);
        auto resolver =
            std::make_shared<const DirectResolver>(DirectResolver::with_servers({server.address()}, 10s));

        // The first asker starts the lookup and then gives up: the others still get its answer.
        asio::cancellation_signal give_up;
        std::optional<Result> first;
        asio::co_spawn(ex, resolve_into(resolver, "same.test", kTypeA, &first),
                       asio::bind_cancellation_slot(give_up.slot(), asio::detached));
        const char* spellings[] = {"same.test", "Same.Test", "SAME.TEST", "same.test"};
        std::vector<std::optional<Result>> others(std::size(spellings));
        for (std::size_t i = 0; i < others.size(); ++i) {
            asio::co_spawn(ex, resolve_into(resolver, spellings[i], kTypeA, &others[i]), asio::detached);
        }
        // Another type is another question.
        std::optional<Result> aaaa;
        asio::co_spawn(ex, resolve_into(resolver, "same.test", kTypeAaaa, &aaaa), asio::detached);

        bool asked = co_await eventually([&] { return server.requests() == 2; });
        require(asked, "both questions reached the server");
        give_up.emit(asio::cancellation_type::terminal);
        co_await server.release();
        bool all_done = co_await eventually([&] {
            return first && aaaa &&
                   std::all_of(others.begin(), others.end(), [](const auto& r) { return r.has_value(); });
        });
        require(all_done, "every caller got a result");
        EXPECT_FALSE(*first);
        for (const auto& r : others) {
            EXPECT_EQ(r->value_or(std::vector<base::IpAddr>{}),
                      std::vector<base::IpAddr>{base::IpAddr::v4({192, 0, 2, 1})});
        }
        require(!*aaaa, "no AAAA records");
        EXPECT_EQ(aaaa->error().display(), "no DNS records found");  // the server answers A records only
        EXPECT_EQ(server.requests(), 2u);

        // Nothing is cached: once the lookup has ended, the same question is asked again.
        auto again = co_await resolver->resolve("same.test", kTypeA);
        EXPECT_TRUE(again);
        EXPECT_EQ(server.requests(), 3u);
    });
}

}  // namespace
}  // namespace zelp::dns
