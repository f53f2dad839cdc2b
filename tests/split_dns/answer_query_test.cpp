/*
 * Exercises answer_query without sockets: each test encodes a query with encode_query, runs
 * answer_query to completion on a coroutine runner, and decodes the returned bytes with read_reply
 * into flags, question count, echoed question and A answers. StateFixture builds a fresh
 * SplitDnsState on each call, with rules that sort names into blocked, direct and chained, a
 * fake-address pool, and a resolver aimed at a socket that never replies, so real resolution ends
 * in SERVFAIL. The tests cover each rule outcome by query type, case folding, an exhausted pool
 * and malformed requests. The last test drives HostRoutePins through a command runner that records
 * what it runs.
 */
#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include "dns/dns_message.hpp"
#include "routing/routing_fixture.hpp"
#include "split_dns/dns_server.hpp"
#include "support/run_coroutine.hpp"
#include "support/stderr_capture.hpp"

namespace zelp::split_dns {
namespace {

using namespace routing::testing_fixture;

// This TTL goes to the pool, and fake answers carry it, except names under discord.media, which
// the table expects at 15.
constexpr std::uint32_t kTtl = 42;

// A response as the tests look at it.
struct Reply {
    std::uint16_t flags = 0;
    std::uint16_t qdcount = 0;
    std::vector<std::pair<base::IpAddr, std::uint32_t>> answers;  // address, TTL
    base::Bytes question;                                         // the question section as sent back
    // RCODE is the low four bits of the flags word; the cases below use 0 NOERROR, 2 SERVFAIL, 3
    // NXDOMAIN and 5 REFUSED.
    std::uint8_t rcode() const { return flags & 0x0F; }
};

// Reads the header at fixed offsets (flags at bytes 2-3, QDCOUNT at 4-5, ANCOUNT at 6-7), then
// reads each answer as a two-byte name followed by type, class, TTL, RDLENGTH and four address
// bytes; a reply that is too short throws from at(), and a non-A answer fails the test.
Reply read_reply(const base::Bytes& r) {
    Reply out;
    out.flags = static_cast<std::uint16_t>(r.at(2) << 8 | r.at(3));
    out.qdcount = static_cast<std::uint16_t>(r.at(4) << 8 | r.at(5));
    std::size_t ancount = r.at(6) << 8 | r.at(7);
    auto q = dns::parse_question(r).value();
    // The question runs from the end of the 12-byte header through the name, plus four bytes of
    // QTYPE and QCLASS.
    out.question.assign(r.begin() + 12, r.begin() + static_cast<std::ptrdiff_t>(q.name_end + 4));
    std::size_t at = q.name_end + 4;
    for (std::size_t i = 0; i < ancount; ++i) {
        std::uint16_t type = static_cast<std::uint16_t>(r.at(at + 2) << 8 | r.at(at + 3));
        std::uint32_t ttl =
            std::uint32_t{r.at(at + 6)} << 24 | r.at(at + 7) << 16 | r.at(at + 8) << 8 | r.at(at + 9);
        std::size_t len = r.at(at + 10) << 8 | r.at(at + 11);
        EXPECT_EQ(type, dns::kTypeA);
        // Always reads four address bytes, whatever RDLENGTH says, while the step below advances
        // by RDLENGTH.
        base::IpAddr::V4Bytes b{r.at(at + 12), r.at(at + 13), r.at(at + 14), r.at(at + 15)};
        out.answers.emplace_back(base::IpAddr::v4(b), ttl);
        // 12 counts 2 name bytes, 2 for type, 2 for class, 4 for TTL and 2 for RDLENGTH; an A
        // record has len 4, so each answer takes 16 bytes.
        at += 12 + len;
    }
    // Nothing may follow the answers: no authority or additional records and no stray bytes.
    EXPECT_EQ(at, r.size());
    return out;
}

// Queries default to ID 0x4242; value() throws if the name cannot be encoded.
base::Bytes query(const char* name, std::uint16_t qtype, std::uint16_t id = 0x4242) {
    return dns::encode_query(id, name, qtype).value();
}

// run() takes a function that returns the awaitable, so the result comes back through out rather
// than as a return value.
asio::awaitable<void> answer_into(const SplitDnsState* state, base::Bytes request,
                                  std::optional<base::Bytes>* out) {
    *out = co_await answer_query(*state, request);
}

// Blocks until answer_query finishes; nullopt means it chose not to respond at all.
std::optional<base::Bytes> answer(const SplitDnsState& state, base::Bytes request) {
    std::optional<base::Bytes> out;
    testing_support::run([&] { return answer_into(&state, request, &out); });
    return out;
}

struct StateFixture {
    asio::io_context io;
    // Bound to a free loopback port and never read, so the resolver's queries go unanswered until
    // its 100 ms timeout.
    asio::ip::udp::socket silent{io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};

    std::shared_ptr<SplitDnsState> state(bool fake_direct, bool split_direct_real_dns) {
        auto rules = routing::RuleSet::compile(
            routing_of({rule().suffix({"blocked.test", "blocked.discord.media"}).to("block"),
                        rule().suffix({"direct.test", "discord.media"}),
                        rule().suffix({"chained.test"}).to("chain", "backup")}),
            upstream_ids(), {}, nullptr);
        auto s = std::make_shared<SplitDnsState>();
        s->rules = std::make_shared<routing::RuleSet>(std::move(rules.value()));
        // Capacity 100, answer TTL kTtl.
        s->pool = std::make_shared<FakeIpPool>(100, kTtl);
        // Direct names go to a server that never answers: real resolution fails quickly.
        s->resolver = std::make_shared<dns::DirectResolver>(dns::DirectResolver::with_servers(
            {base::SocketAddr(base::IpAddr::v4({127, 0, 0, 1}), silent.local_endpoint().port())},
            std::chrono::milliseconds(100)));
        // fake_direct gives direct names a fake address instead of resolving them;
        // split_direct_real_dns resolves them for real even when fake_direct is set, as the table
        // expects.
        s->fake_direct = fake_direct;
        s->split_direct_real_dns = split_direct_real_dns;
        return s;
    }
};

TEST(SplitDnsAnswer, AnswerTable) {
    StateFixture f;
    struct Case {
        const char* what;
        const char* name;
        std::uint16_t qtype;
        bool fake_direct;
        bool split_real;
        std::uint8_t rcode;
        std::optional<std::uint32_t> fake_ttl;  // one fake A answer with this TTL; none: no answers
    };
    const Case cases[] = {
        {"proxied A", "www.proxied.test", dns::kTypeA, false, false, 0, kTtl},
        {"chained A", "x.chained.test", dns::kTypeA, false, false, 0, kTtl},
        {"proxied AAAA", "www.proxied.test", dns::kTypeAaaa, false, false, 0, std::nullopt},
        {"proxied MX", "www.proxied.test", 15, false, false, 0, std::nullopt},
        {"blocked A", "ads.blocked.test", dns::kTypeA, false, false, 3, std::nullopt},
        {"blocked AAAA", "ads.blocked.test", dns::kTypeAaaa, false, false, 3, std::nullopt},
        {"blocked MX", "ads.blocked.test", 15, false, false, 0, std::nullopt},
        {"direct A, fake_direct", "host.direct.test", dns::kTypeA, true, false, 0, kTtl},
        {"direct A, real resolution fails", "host.direct.test", dns::kTypeA, false, false, 2, std::nullopt},
        {"direct A, split real dns wins over fake_direct", "host.direct.test", dns::kTypeA, true, true, 2,
         std::nullopt},
        {"direct AAAA", "host.direct.test", dns::kTypeAaaa, false, false, 0, std::nullopt},
        {"voice media under a direct rule", "eu1.discord.media", dns::kTypeA, false, true, 0, 15},
        {"voice media domain itself", "Discord.Media.", dns::kTypeA, false, false, 0, 15},
        {"voice media blocked", "x.blocked.discord.media", dns::kTypeA, false, false, 3, std::nullopt},
        {"voice media AAAA", "eu1.discord.media", dns::kTypeAaaa, false, false, 0, std::nullopt},
        // A name with a control character is refused: it names no host, and would only confuse what
        // prints or matches it.
        {"a line feed in a name", "x\ny.proxied.test", dns::kTypeA, false, false, 5, std::nullopt},
        {"a control byte in a name", "x\x01y.proxied.test", dns::kTypeA, false, false, 5, std::nullopt},
    };
    for (const Case& c : cases) {
        // A fresh state for each case, so whichever name gets a fake address receives the pool's
        // first one, 198.18.0.2.
        auto state = f.state(c.fake_direct, c.split_real);
        base::Bytes request = query(c.name, c.qtype);
        auto response = answer(*state, request);
        ASSERT_TRUE(response) << c.what;
        Reply r = read_reply(*response);
        EXPECT_EQ(r.rcode(), c.rcode) << c.what;
        // 0x8180 is QR (0x8000), RD (0x0100) and RA (0x0080); the mask drops the RCODE bits, which
        // are checked above.
        EXPECT_EQ(r.flags & 0xFFF0, 0x8180) << c.what;  // QR, RD copied, RA
        EXPECT_EQ(r.qdcount, 1) << c.what;
        // The request holds a header and one question, so everything after its 12 header bytes
        // must come back byte for byte.
        EXPECT_EQ(r.question, base::Bytes(request.begin() + 12, request.end())) << c.what;
        if (c.fake_ttl) {
            ASSERT_EQ(r.answers.size(), 1u) << c.what;
            EXPECT_EQ(r.answers[0].first, base::IpAddr::v4({198, 18, 0, 2})) << c.what;
            EXPECT_EQ(r.answers[0].second, *c.fake_ttl) << c.what;
        } else {
            EXPECT_TRUE(r.answers.empty()) << c.what;
        }
    }
}

TEST(SplitDnsAnswer, SameNameInAnyCaseSameAddressQuestionEchoedAsAsked) {
    StateFixture f;
    auto state = f.state(false, false);
    base::Bytes upper = query("WWW.Proxied.TEST", dns::kTypeA, 1);
    base::Bytes lower = query("www.proxied.test", dns::kTypeA, 2);
    Reply a = read_reply(answer(*state, upper).value());
    Reply b = read_reply(answer(*state, lower).value());
    EXPECT_EQ(a.answers, b.answers);
    EXPECT_EQ(a.question, base::Bytes(upper.begin() + 12, upper.end()));
    // The pool stores the lower-cased name, while the reply echoes the question in the case it was
    // asked.
    EXPECT_EQ(state->pool->reverse_lookup(a.answers.at(0).first), "www.proxied.test");
}

// A full pool whose names are all still protected: a new name gets SERVFAIL, never a recycled address,
// whichever way it would have been faked; a name already held still gets its own.
TEST(SplitDnsAnswer, ExhaustedPoolAnswersServfail) {
    StateFixture f;
    auto state = f.state(true, false);
    // Capacity 1 and a clock frozen at its epoch: the 60 s protection window never passes, so the
    // pool can never evict the one name it holds.
    state->pool = std::make_shared<FakeIpPool>(1, kTtl, std::chrono::seconds(60),
                                               [] { return std::chrono::steady_clock::time_point{}; });
    Reply held = read_reply(answer(*state, query("www.proxied.test", dns::kTypeA)).value());
    ASSERT_EQ(held.answers.size(), 1u);
    // One name for each way a fake address would be given: no rule, direct with fake_direct set,
    // and voice media.
    for (const char* name : {"other.proxied.test", "host.direct.test", "eu1.discord.media"}) {
        base::Bytes request = query(name, dns::kTypeA);
        Reply r = read_reply(answer(*state, request).value());
        EXPECT_EQ(r.rcode(), 2) << name;
        EXPECT_EQ(r.flags & 0xFFF0, 0x8180) << name;
        EXPECT_TRUE(r.answers.empty()) << name;
        EXPECT_EQ(r.question, base::Bytes(request.begin() + 12, request.end())) << name;
    }
    // The held name, asked in a different case, still gets its own address.
    EXPECT_EQ(read_reply(answer(*state, query("WWW.proxied.test", dns::kTypeA)).value()).answers,
              held.answers);
    EXPECT_EQ(state->pool->reverse_lookup(held.answers.at(0).first), "www.proxied.test");
}

TEST(SplitDnsAnswer, MalformedRequests) {
    StateFixture f;
    auto state = f.state(false, false);
    base::Bytes good = query("www.proxied.test", dns::kTypeA);

    // 11 bytes is shorter than a header, so there is no response.
    EXPECT_EQ(answer(*state, base::Bytes(good.begin(), good.begin() + 11)), std::nullopt);
    // A header that claims one question with no question bytes after it also gets no response.
    base::Bytes header_only(good.begin(), good.begin() + 12);
    EXPECT_EQ(answer(*state, header_only), std::nullopt);
    base::Bytes pointer = header_only;
    // The question name is a compression pointer to offset 12, its own position, followed by QTYPE
    // 1 and QCLASS 1.
    for (int b : {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01}) pointer.push_back(static_cast<std::uint8_t>(b));
    EXPECT_EQ(answer(*state, pointer), std::nullopt);

    // Two questions: REFUSED, echoing the first only, with QDCOUNT 1. No question at all: the same.
    for (std::uint8_t qdcount : {std::uint8_t{0}, std::uint8_t{2}}) {
        base::Bytes two = good;
        // Byte 5 is the low byte of QDCOUNT; the high byte in good is already 0.
        two[5] = qdcount;
        if (qdcount == 2) {
            base::Bytes second = query("other.test", dns::kTypeA);
            // Appends the second query's question section, without its header, after the first
            // question.
            two.insert(two.end(), second.begin() + 12, second.end());
        }
        auto response = answer(*state, two);
        ASSERT_TRUE(response);
        Reply r = read_reply(*response);
        EXPECT_EQ(r.rcode(), 5);
        EXPECT_EQ(r.qdcount, 1);
        EXPECT_EQ(r.question, base::Bytes(good.begin() + 12, good.end()));
        // Header plus the first question only, which is the same length as the original query.
        EXPECT_EQ(response->size(), good.size());
    }
    EXPECT_EQ(state->pool->reverse_lookup(base::IpAddr::v4({198, 18, 0, 2})),
              std::nullopt);  // nothing assigned
}

TEST(HostRoutePins, FailuresPrintAndTheRestArePinnedAndRemovedInOrder) {
    auto ran = std::make_shared<std::vector<std::string>>();
    auto runner =
        [ran](const std::vector<std::string>& argv) -> tl::expected<platform::CommandOutput, std::string> {
        std::string line = platform::command_text(argv);
        ran->push_back(line);
        return platform::CommandOutput{line.find("192.0.2.7/32") != std::string::npos ? 2 : 0, "", ""};
    };
    const std::vector<base::IpAddr> addresses = {
        base::IpAddr::v4({192, 0, 2, 8}), base::IpAddr::v4({192, 0, 2, 7}), base::IpAddr::v4({192, 0, 2, 9})};
    {
        HostRoutePins pins(platform::RouteTools(runner, platform::RouteTools::AdapterDns::Unmanaged),
                           base::IpAddr::v4({192, 0, 2, 1}));
        testing_support::StderrCapture capture;
        pins.pin(addresses);
        pins.pin(std::span(addresses).first(1));  // pinned again: the command runs, the list keeps one entry
        EXPECT_EQ(
            capture.finish(),
            "zelp-dns: /32 bypass route 192.0.2.7/32 via 192.0.2.1 failed: command failed (exit 2): ip route "
            "replace 192.0.2.7/32 via 192.0.2.1\n");
        EXPECT_EQ(pins.pinned_count(), 2u);
        // Drops the pin commands, so only what the destructor runs is left to check.
        ran->clear();
    }
    // Leaving the scope destroys pins: each kept address is deleted once, in the order it was
    // first pinned.
    EXPECT_EQ(*ran, (std::vector<std::string>{"ip route del 192.0.2.8/32 via 192.0.2.1",
                                              "ip route del 192.0.2.9/32 via 192.0.2.1"}));
}

}  // namespace
}  // namespace zelp::split_dns
