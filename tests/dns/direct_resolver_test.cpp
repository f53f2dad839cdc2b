// DirectResolver against real DNS servers (dnsmasq) and scripted misbehaving ones, inside the test's
// private network namespace: the built-in public servers are unreachable here by construction.

#include "dns/direct_resolver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <functional>
#include <future>
#include <memory>

#include "base/endpoint.hpp"
#include "base/hex.hpp"
#include "dns/dns_message.hpp"
#include "e2e/harness.hpp"
#include "support/hex_fixture.hpp"

namespace zelp::dns {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

using testing_support::hex;

base::SocketAddr loopback(std::uint16_t port) {
    return base::SocketAddr(base::IpAddr::v4({127, 0, 0, 1}), port);
}

// Drives `io` one handler at a time until the spawned task's future is ready, then returns its
// value; if the coroutine ended with an exception, `get` rethrows it here.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    auto done = asio::co_spawn(io, std::move(task), asio::use_future);
    while (done.wait_for(0s) != std::future_status::ready) {
        if (io.stopped()) io.restart();  // a context that ran out of work stays stopped until restarted
        // Each step waits at most 50 ms, so the future is checked again even when no handler was
        // ready.
        io.run_one_for(50ms);
    }
    return done.get();
}

// Turns addresses into their text forms, so results compare against plain string vectors in
// EXPECT_EQ.
std::vector<std::string> texts(const std::vector<base::IpAddr>& ips) {
    std::vector<std::string> out;
    for (const auto& ip : ips) out.push_back(ip.to_string());
    return out;
}

// A scripted UDP server: for each request, `script` says what to send back and from which socket.
class FakeDnsServer {
  public:
    // One datagram to send back to the asker.
    struct Reply {
        base::Bytes bytes;
        bool from_other_port = false;  // sent from a second socket, as a forger on the path would
    };
    using Script = std::function<std::vector<Reply>(const base::Bytes& request)>;

    // Both sockets bind port 0 on the same address, so the OS picks two free ports. `serve` is
    // spawned detached on `io` and makes progress only while the test runs that context.
    FakeDnsServer(asio::io_context& io, Script script, const char* address = "127.0.0.1")
        : socket_(io, udp::endpoint(asio::ip::make_address(address), 0)),
          other_(io, udp::endpoint(asio::ip::make_address(address), 0)),
          script_(std::move(script)) {
        asio::co_spawn(io, serve(), asio::detached);
    }
    // Closing the sockets makes the pending receive in `serve` fail, which ends its loop; close
    // errors are ignored.
    ~FakeDnsServer() {
        std::error_code ec;
        socket_.close(ec);
        other_.close(ec);
    }
    // Only the main socket's address is given out, so replies sent from `other_` arrive from a
    // port the resolver never asked.
    base::SocketAddr address() const { return base::from_endpoint(socket_.local_endpoint()); }
    int requests() const { return requests_; }

  private:
    // Each datagram counts as one request and is handed to the script as exactly the bytes
    // received. Replies go back to the sender in the script's order, so a script returning a decoy
    // then the real answer delivers them in that order. Send errors land in `ec` and are ignored,
    // since the next receive overwrites it.
    asio::awaitable<void> serve() {
        std::array<std::uint8_t, 1500> buf;
        for (;;) {
            udp::endpoint from;
            std::error_code ec;
            std::size_t n = co_await socket_.async_receive_from(
                asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            ++requests_;
            for (const Reply& r :
                 script_(base::Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)))) {
                udp::socket& s = r.from_other_port ? other_ : socket_;
                co_await s.async_send_to(asio::buffer(r.bytes), from,
                                         asio::redirect_error(asio::use_awaitable, ec));
            }
        }
    }

    udp::socket socket_;  // the server's address
    udp::socket other_;   // another port on the same host
    Script script_;
    // Datagrams received, whether or not the script answered them.
    int requests_ = 0;
};

// A response to `request` (its ID and question) with ANCOUNT `count` and the given answer records.
base::Bytes response_to(const base::Bytes& request, int count, const std::string& answers_hex) {
    // `value()` throws if the request has no parsable question.
    auto q = parse_question(request).value();
    // The empty response carries the request's ID and question with every count but QDCOUNT zero;
    // the answers are appended after it.
    base::Bytes out = empty_response(request, q, 0);
    // Byte 7 is the low byte of ANCOUNT (bytes 6 and 7), so `count` is written independently of
    // the records appended and may disagree with them; counts above 255 would wrap.
    out[7] = static_cast<std::uint8_t>(count);
    base::Bytes answers = hex(answers_hex);
    out.insert(out.end(), answers.begin(), answers.end());
    return out;
}

// Layout of each answer: c00c points to offset 12 (the question's name), then TYPE 1 (A), CLASS 1
// (IN), TTL 0x3c = 60 s, RDLENGTH 4 and the four address bytes.
const std::string kA1 = "c00c 0001 0001 0000003c 0004 c0000201";  // 192.0.2.1
const std::string kA2 = "c00c 0001 0001 0000003c 0004 c0000202";  // 192.0.2.2
// A CNAME (TYPE 5) whose 2-byte RDATA is the pointer c00c, naming the question itself; it only
// serves to precede the A records.
const std::string kCname = "c00c 0005 0001 0000003c 0002 c00c";

// With no upstream the four built-in servers are used. A valid socket address takes the first
// place and is followed by the rest of the built-in list with duplicates dropped. Strings without
// a port, or with a host name, leave the defaults as they are.
TEST(DirectResolverServers, ListRule) {
    struct Case {
        std::optional<std::string> upstream_direct;
        std::vector<std::string> servers;
    };
    const Case cases[] = {
        {std::nullopt, {"9.9.9.9:53", "77.88.8.8:53", "8.8.8.8:53", "1.1.1.1:53"}},
        {"1.1.1.1:53", {"1.1.1.1:53", "77.88.8.8:53", "8.8.8.8:53"}},
        {"1.1.1.1",
         {"9.9.9.9:53", "77.88.8.8:53", "8.8.8.8:53", "1.1.1.1:53"}},  // no port: not a socket address
        {"127.0.0.1:5353", {"127.0.0.1:5353", "77.88.8.8:53", "8.8.8.8:53", "1.1.1.1:53"}},
        {"[::1]:53", {"[::1]:53", "77.88.8.8:53", "8.8.8.8:53", "1.1.1.1:53"}},
        {"dns.example:53", {"9.9.9.9:53", "77.88.8.8:53", "8.8.8.8:53", "1.1.1.1:53"}},
    };
    for (const Case& c : cases) {
        DirectResolver resolver(c.upstream_direct);
        std::vector<std::string> got;
        for (const auto& s : resolver.servers()) got.push_back(s.to_string());
        EXPECT_EQ(got, c.servers) << c.upstream_direct.value_or("<absent>");
    }
}

// Each `resolve` builds a fresh resolver with the given servers and a short 300 ms default
// timeout, so a silent server costs 300 ms per attempt. The fake servers share `io_`, so they are
// served while `run` drives it.
class DirectResolverTest : public testing::Test {
  protected:
    tl::expected<std::vector<base::IpAddr>, DnsError> resolve(std::vector<base::SocketAddr> servers,
                                                              const std::string& name,
                                                              std::uint16_t qtype = kTypeA,
                                                              std::chrono::milliseconds timeout = 300ms) {
        auto resolver = DirectResolver::with_servers(std::move(servers), timeout);
        return run(io_, resolver.resolve(name, qtype));
    }
    asio::io_context io_;
};

TEST_F(DirectResolverTest, AgainstDnsmasq) {
    e2e::Dnsmasq first(5301, "192.0.2.11 multi.test\n192.0.2.12 multi.test\n2001:db8::9 v6only.test\n",
                       {"--cname=alias.test,multi.test"});
    e2e::Dnsmasq second(5302, "192.0.2.21 only-second.test\n192.0.2.22 v6only.test\n");
    // Both servers must be up before any query, or failures would come from the setup and not from
    // the resolver.
    ASSERT_TRUE(first.ready() && second.ready());
    std::vector<base::SocketAddr> both{loopback(5301), loopback(5302)};

    auto multi = resolve(both, "multi.test");
    ASSERT_TRUE(multi) << multi.error().display();
    auto got = texts(*multi);
    std::sort(got.begin(), got.end());  // dnsmasq rotates its answers; order is checked below
    EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.11", "192.0.2.12"}));

    auto alias = resolve(both, "Alias.TEST.");  // CNAME chain; case and a trailing dot do not matter
    ASSERT_TRUE(alias) << alias.error().display();
    // The two A records of multi.test that follow the CNAME.
    EXPECT_EQ(alias->size(), 2u);

    auto aaaa = resolve(both, "v6only.test", kTypeAaaa);
    ASSERT_TRUE(aaaa);
    EXPECT_EQ(texts(*aaaa), std::vector<std::string>{"2001:db8::9"});

    // NXDOMAIN at the first server, and NOERROR without A records: both move on to the second.
    EXPECT_EQ(texts(resolve(both, "only-second.test").value()), std::vector<std::string>{"192.0.2.21"});
    EXPECT_EQ(texts(resolve(both, "v6only.test").value()), std::vector<std::string>{"192.0.2.22"});

    auto nowhere = resolve(both, "missing.test");
    ASSERT_FALSE(nowhere);
    // Found at neither server, the lookup reports NotFound and not NoServers.
    EXPECT_EQ(nowhere.error().display(), "no DNS records found");
}

TEST_F(DirectResolverTest, KeepsAnswerOrderAfterACname) {
    FakeDnsServer server(io_, [](const base::Bytes& req) {
        return std::vector<FakeDnsServer::Reply>{{response_to(req, 3, kCname + kA2 + kA1)}};
    });
    auto r = resolve({server.address()}, "www.test");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(texts(*r), (std::vector<std::string>{"192.0.2.2", "192.0.2.1"}));
}

// Queries share a socket, so a datagram that does not match a query in every respect (server address
// and port, ID, question) could belong to another one: it is dropped, and the right reply still lands.
TEST_F(DirectResolverTest, RepliesThatDoNotMatchAreIgnored) {
    const std::string forged_a = "c00c 0001 0001 0000003c 0004 c0000242";  // 192.0.2.66
    // Builds a query for another name or type with ID 0, then copies the request's two ID bytes
    // into it, so the reply built from it differs from the real one only in its question.
    auto same_id = [](const base::Bytes& req, const char* name, std::uint16_t qtype) {
        base::Bytes other = encode_query(0, name, qtype).value();
        other[0] = req[0];
        other[1] = req[1];
        return other;
    };
    struct Case {
        std::string name;
        std::function<FakeDnsServer::Reply(const base::Bytes& request)> decoy;
    };
    const Case cases[] = {
        {"from another port",
         [&](const base::Bytes& req) {
             return FakeDnsServer::Reply{response_to(req, 1, forged_a), true};
         }},
        {"other id",
         [&](const base::Bytes& req) {
             base::Bytes r = response_to(req, 1, forged_a);
             // Flipping the low ID byte leaves everything else correct.
             r[1] ^= 0xff;
             return FakeDnsServer::Reply{r};
         }},
        {"shorter than a header",
         [](const base::Bytes& req) {
             // Five bytes, less than the 12-byte header.
             return FakeDnsServer::Reply{base::Bytes(req.begin(), req.begin() + 5)};
         }},
        {"another name, same id",
         [&](const base::Bytes& req) {
             return FakeDnsServer::Reply{response_to(same_id(req, "other.test", kTypeA), 1, forged_a)};
         }},
        {"another type, same id",
         [&](const base::Bytes& req) {
             return FakeDnsServer::Reply{response_to(same_id(req, "www.test", kTypeAaaa), 1, forged_a)};
         }},
    };
    // Each case gets a fresh server; the decoy arrives first, so the resolver must drop it and
    // keep waiting within its 300 ms timeout.
    for (const Case& c : cases) {
        // The right reply echoes the name in another case, which still answers the question.
        FakeDnsServer server(io_, [&](const base::Bytes& req) {
            return std::vector<FakeDnsServer::Reply>{c.decoy(req),
                                                     {response_to(same_id(req, "www.test", kTypeA), 1, kA1)}};
        });
        auto r = resolve({server.address()}, "WWW.test");
        ASSERT_TRUE(r) << c.name << ": " << r.error().display();
        EXPECT_EQ(texts(*r), std::vector<std::string>{"192.0.2.1"}) << c.name;
    }
}

// Each bad server must fail a lookup on its own with the listed error, and must not stop a good
// server listed after it from answering.
TEST_F(DirectResolverTest, BadRepliesFailTheAttemptAndTheNextServerIsAsked) {
    FakeDnsServer good(io_, [](const base::Bytes& req) {
        return std::vector<FakeDnsServer::Reply>{{response_to(req, 1, kA1)}};
    });
    struct Case {
        std::string name;
        FakeDnsServer::Script script;
        std::string error;
    };
    const Case cases[] = {
        {"QR clear",
         [](const base::Bytes& req) {
             base::Bytes r = response_to(req, 1, kA1);
             // Clearing the top bit of byte 2 clears QR, so the reply looks like a query.
             r[2] &= 0x7f;
             return std::vector<FakeDnsServer::Reply>{{r}};
         },
         "invalid DNS response"},
        {"third record cut short",
         [](const base::Bytes& req) {
             // ANCOUNT is 3, but the third record ends after its class and two of its four TTL
             // bytes.
             return std::vector<FakeDnsServer::Reply>{
                 {response_to(req, 3, kA1 + kA2 + "c00c 0001 0001 0000")}};
         },
         "invalid DNS response"},
        {"silent", [](const base::Bytes&) { return std::vector<FakeDnsServer::Reply>{}; },
         "DNS query timed out"},
    };
    for (const Case& c : cases) {
        FakeDnsServer bad(io_, c.script);
        auto alone = resolve({bad.address()}, "www.test");
        ASSERT_FALSE(alone) << c.name;
        EXPECT_EQ(alone.error().display(), c.error) << c.name;
        auto with_next = resolve({bad.address(), good.address()}, "www.test");
        ASSERT_TRUE(with_next) << c.name;
        EXPECT_EQ(texts(*with_next), std::vector<std::string>{"192.0.2.1"}) << c.name;
        // One request from `alone` and one from `with_next`: the bad server is not asked again
        // within a lookup.
        EXPECT_EQ(bad.requests(), 2) << c.name;  // one attempt per server per lookup
    }
}

// Uses the resolver's default timeout rather than the fixture's 300 ms, so the test waits out a
// real timeout before the second server is asked.
TEST_F(DirectResolverTest, RealTwoSecondTimeoutMovesOn) {
    FakeDnsServer silent(io_, [](const base::Bytes&) { return std::vector<FakeDnsServer::Reply>{}; });
    FakeDnsServer good(io_, [](const base::Bytes& req) {
        return std::vector<FakeDnsServer::Reply>{{response_to(req, 1, kA2)}};
    });
    auto resolver = DirectResolver::with_servers({silent.address(), good.address()});
    auto r = run(io_, resolver.resolve("www.test", kTypeA));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(texts(*r), std::vector<std::string>{"192.0.2.2"});
    EXPECT_EQ(silent.requests(), 1);
}

TEST_F(DirectResolverTest, UnusableServersAndNames) {
    FakeDnsServer good(io_, [](const base::Bytes& req) {
        return std::vector<FakeDnsServer::Reply>{{response_to(req, 1, kA1)}};
    });
    // An empty server list fails with NoServers without any network activity.
    EXPECT_EQ(resolve({}, "www.test").error().display(), "no upstream DNS answered");
    // A 64-character label exceeds the 63-byte DNS limit.
    EXPECT_EQ(resolve({good.address()}, std::string(64, 'a') + ".test").error().display(),
              "invalid DNS label");
    EXPECT_EQ(good.requests(), 0);  // refused before anything is sent
}

// The first server listens only on ::1, so it is reached only if the resolver queries it from an
// IPv6 socket.
TEST_F(DirectResolverTest, Ipv6ServerIsAskedOverIpv6) {
    auto answer = [](const base::Bytes& req) {
        return std::vector<FakeDnsServer::Reply>{{response_to(req, 1, kA1)}};
    };
    FakeDnsServer v6(io_, answer, "::1");
    FakeDnsServer v4(io_, answer);
    // The configured IPv6 server answers; the server after it is never asked.
    auto r = resolve({v6.address(), v4.address()}, "www.test");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(texts(*r), std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(v6.requests(), 1);
    EXPECT_EQ(v4.requests(), 0);
    // And an IPv4 server after it still works from its own IPv4 socket.
    EXPECT_TRUE(resolve({v4.address()}, "www.test"));
}

}  // namespace
}  // namespace zelp::dns
