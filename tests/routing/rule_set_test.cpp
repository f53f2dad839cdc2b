/*
 * Tests `RuleSet::compile` and `RuleSet::match`. The first group covers the error messages compile
 * produces and how it normalises stored values. The next covers match order across process, exact,
 * suffix, geosite and CIDR steps, including rules whose other conditions fail. Geosite lists are
 * parsed from text with `lists_of` and compiled in with `compile_with`. A random test compares the
 * indexed `match` against `reference_match`, a plain scan in the specified order.
 */
#include "routing/rule_set.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/text.hpp"
#include "routing/domain_suffix.hpp"
#include "routing_fixture.hpp"

namespace zelp::routing {
namespace {

using namespace testing_fixture;

// A failed `EXPECT` lets the test continue, so the helper throws instead to stop it. The compile
// error is printed first.
RuleSet compile_ok(const config::RoutingConfig& routing) {
    auto set = RuleSet::compile(routing, upstream_ids(), {}, nullptr);
    EXPECT_TRUE(set.has_value()) << (set ? "" : set.error().message);
    if (!set) throw std::runtime_error("compile failed");
    return std::move(*set);
}

TEST(RuleSetCompile, ErrorTable) {
    struct Case {
        const char* name;
        config::RoutingConfig routing;
        const char* message;
    };
    auto with_default = [](config::ActionConfig a) {
        auto r = routing_of({});
        r.default_action = std::move(a);
        return r;
    };
    auto geoip_path = [](config::RoutingConfig r, std::optional<std::string> path) {
        r.geoip_db_path = std::move(path);
        return r;
    };
    // Rule numbers in messages are 0-based: "#1" in "empty rule" is the second rule.
    const std::vector<Case> cases = {
        {"capital kind", with_default({"Proxy", "main"}), "routing: unknown action kind `Proxy`"},
        {"proxy without upstream", with_default({"proxy", std::nullopt}),
         "routing: proxy/chain action without `upstream`"},
        {"direct with upstream", with_default({"direct", "main"}),
         "routing: `upstream` only applies to proxy/chain actions"},
        {"chain to unknown", routing_of({rule().suffix({"a.test"}).to("chain", "Main")}),
         "routing: unknown upstream `Main`"},
        {"no prefix", routing_of({rule().cidr({"10.0.0.0"})}), "routing: invalid CIDR `10.0.0.0`"},
        {"prefix 33", routing_of({rule().cidr({"10.0.0.0/33"})}), "routing: invalid CIDR `10.0.0.0/33`"},
        {"v6 prefix 129", routing_of({rule().cidr({"::/129"})}), "routing: invalid CIDR `::/129`"},
        {"prefix sign only", routing_of({rule().cidr({"10.0.0.0/+"})}), "routing: invalid CIDR `10.0.0.0/+`"},
        {"empty rule", routing_of({rule().suffix({"a.test"}), rule()}),
         "routing: rule #1 declares no match_* fields"},
        {"unknown tag", routing_of({rule().geosite({"ads"})}),
         "routing: match_geosite references unknown tag `ads`"},
        {"geoip without db", routing_of({rule().geoip({"US"})}),
         "routing: match_geoip used but `geoip_db_path` is not set"},
        {"geoip with empty path", geoip_path(routing_of({rule().geoip({"US"})}), ""),
         "routing: match_geoip used but `geoip_db_path` is not set"},
        // The action is checked before the match fields.
        {"action first", routing_of({rule().to("drop")}), "routing: unknown action kind `drop`"},
        {"strict exact", routing_of({rule().exact({"a.test"}), rule().exact({"b.test", "A.TEST"})}, true),
         "routing: rule #1 is unreachable: domain_exact `a.test` already claimed"},
        // Exact domains of every rule are examined before any network.
        {"strict order",
         routing_of({rule().exact({"a.test"}).cidr({"10.0.0.0/8"}), rule().cidr({"10.9.9.9/8"}),
                     rule().exact({"a.test"})},
                    true),
         "routing: rule #2 is unreachable: domain_exact `a.test` already claimed"},
        {"strict cidr", routing_of({rule().cidr({"2001:db8::1/32"}), rule().cidr({"2001:db8::/32"})}, true),
         "routing: rule #1 is unreachable: CIDR `2001:db8::/32` already claimed"},
        {"strict suffix", routing_of({rule().suffix({"a.test"}), rule().suffix({"A.test"})}, true),
         "routing: rule #1 is unreachable: domain_suffix `a.test` already claimed"},
    };
    for (const Case& c : cases) {
        auto set = RuleSet::compile(c.routing, upstream_ids(), {}, nullptr);
        ASSERT_FALSE(set.has_value()) << c.name;
        EXPECT_EQ(set.error().message, c.message) << c.name;
    }
    // The GeoIP check needs the path only; with a database missing the code check comes next.
    auto bad_code = geoip_path(routing_of({rule().geoip({"USA"})}), "/x.mmdb");
    // "USA" has three letters, so the country code is refused even though no database exists at
    // the path.
    EXPECT_EQ(RuleSet::compile(bad_code, upstream_ids(), {}, nullptr).error().message,
              "routing: invalid ISO 3166-1 country code `USA` (expected two letters)");
    // Without strict, duplicates compile.
    EXPECT_TRUE(RuleSet::compile(routing_of({rule().exact({"a.test"}), rule().exact({"a.test"})}),
                                 upstream_ids(), {}, nullptr));
}

TEST(RuleSetCompile, ValuesAsStored) {
    auto set = compile_ok(routing_of({rule()
                                          .cidr({"10.1.2.3/8", "2001:db8::1/+32", "1.2.3.4/032"})
                                          .exact({"Mixed.Example"})
                                          .to("chain", "backup")}));
    const CompiledRule& r = set.rules()[0];
    ASSERT_EQ(r.networks.size(), 3u);
    EXPECT_EQ(r.networks[0].first.to_string() + "/" + std::to_string(r.networks[0].second), "10.0.0.0/8");
    EXPECT_EQ(r.networks[1].first.to_string() + "/" + std::to_string(r.networks[1].second), "2001:db8::/32");
    EXPECT_EQ(r.networks[2].second, 32u);
    EXPECT_EQ(r.exact, std::vector<std::string>{"mixed.example"});
    // One kind is recorded per kind of match field, not per value: here CIDR and exact domain.
    EXPECT_EQ(r.kinds.size(), 2u);
    EXPECT_EQ(r.action.display(), "chain(backup)");
    EXPECT_EQ(set.default_action().display(), "proxy(main)");
}

TEST(RuleSetMatch, Table) {
    auto set = compile_ok(routing_of({
        rule().suffix({"example.com"}).process({"app.exe"}).to("proxy", "backup"),  // 0
        rule().suffix({"example.com"}),                                             // 1
        rule().suffix({"cdn.example.com"}).to("block"),                             // 2
        rule().suffix({".lead.test"}).to("block"),                                  // 3
        rule().exact({"exact.example.com"}).to("proxy", "main"),                    // 4
        rule().cidr({"10.0.0.0/8"}).to("block"),                                    // 5
        rule().cidr({"10.1.0.0/16"}).process({"game.exe"}),                         // 6
        rule().cidr({"fd00::/8"}).to("block"),                                      // 7
        rule().process({"Tool.EXE"}).to("block"),                                   // 8
    }));
    struct Case {
        RouteHost host;
        std::optional<std::string_view> process;
        // -1 stands for the default action, where `RouteDecision::rule` is empty.
        int rule;  // -1: default
        MatchKind kind;
    };
    const std::vector<Case> cases = {
        {name("a.example.com"), "APP.exe", 0, MatchKind::ProcessName},      // process rules come first
        {name("a.example.com"), std::nullopt, 1, MatchKind::DomainSuffix},  // no process name: rule 0 never
        {name("Example.COM."), std::nullopt, 1, MatchKind::DomainSuffix},   // case and trailing dot
        {name("badexample.com"), std::nullopt, -1, MatchKind::Default},
        {name("a.cdn.example.com"), "app.exe", 0, MatchKind::ProcessName},
        {name("a.cdn.example.com"), std::nullopt, 2, MatchKind::DomainSuffix},  // the longer suffix wins
        {name("lead.test"), std::nullopt, -1, MatchKind::Default},              // a leading-dot suffix ...
        {name(".lead.test"), std::nullopt, 3, MatchKind::DomainSuffix},         // ... matches only itself
        {name("exact.example.com"), std::nullopt, 4, MatchKind::DomainExact},   // exact before suffixes
        {name("EXACT.example.com"), "other.exe", 4, MatchKind::DomainExact},
        {name("exact.example.com."), std::nullopt, 4, MatchKind::DomainExact},  // one trailing dot: same host
        {name("exact.example.com.."), std::nullopt, 1, MatchKind::DomainSuffix},
        {addr("10.1.2.3"), std::nullopt, -1, MatchKind::Default},  // /16 fails its condition; /8 is not tried
        {addr("10.1.2.3"), "game.exe", 6, MatchKind::ProcessName},
        {addr("10.1.2.3"), "other.exe", -1, MatchKind::Default},
        {addr("10.2.0.1"), std::nullopt, 5, MatchKind::Cidr},
        {addr("fd12::1"), std::nullopt, 7, MatchKind::Cidr},
        {addr("::ffff:10.2.0.1"), std::nullopt, -1, MatchKind::Default},  // an IPv6 address is not IPv4
        {name("10.2.0.1.example.com"), std::nullopt, 1, MatchKind::DomainSuffix},
        {name("anything.test"), "tool.exe", 8, MatchKind::ProcessName},  // process rules come first
        {addr("10.2.0.1"), "TOOL.exe", 8, MatchKind::ProcessName},
    };
    for (const Case& c : cases) {
        std::string what = std::holds_alternative<std::string>(c.host)
                               ? std::get<std::string>(c.host)
                               : std::get<base::IpAddr>(c.host).to_string();
        RouteDecision d = set.match(c.host, 443, c.process);
        EXPECT_EQ(d.rule ? static_cast<int>(*d.rule) : -1, c.rule) << what;
        EXPECT_EQ(d.kind, c.kind) << what;
        if (c.rule >= 0) {
            EXPECT_EQ(d.action, set.rules()[static_cast<std::size_t>(c.rule)].action) << what;
        } else {
            EXPECT_EQ(d.action.display(), "proxy(main)") << what;
        }
    }
}

// ---- geosite lists inside the rule set ----

struct ListText {
    const char* tag;
    const char* text;
};

// Parses each text as a list under its tag, in order, and throws on a parse error so a bad fixture
// stops the test.
std::vector<GeositeList> lists_of(std::initializer_list<ListText> texts) {
    std::vector<GeositeList> out;
    for (const ListText& t : texts) {
        auto list = parse_geosite_text(t.tag, t.text);
        if (!list) throw std::runtime_error(list.error());
        out.push_back(std::move(*list));
    }
    return out;
}

RuleSet compile_with(const config::RoutingConfig& routing, std::vector<GeositeList> lists) {
    auto set = RuleSet::compile(routing, upstream_ids(), std::move(lists), nullptr);
    if (!set) throw std::runtime_error(set.error().message);
    return std::move(*set);
}

struct Expect {
    RouteHost host;
    std::optional<std::string_view> process;
    int rule;  // -1: default
    MatchKind kind;
};

// Besides the rule index and kind, checks that the action is the chosen rule's action, or the
// default action when no rule matched.
void expect_decisions(const RuleSet& set, const std::vector<Expect>& cases) {
    for (const Expect& c : cases) {
        std::string what = std::holds_alternative<std::string>(c.host)
                               ? std::get<std::string>(c.host)
                               : std::get<base::IpAddr>(c.host).to_string();
        what += c.process ? " / " + std::string(*c.process) : " / no process";
        RouteDecision d = set.match(c.host, 443, c.process);
        EXPECT_EQ(d.rule ? static_cast<int>(*d.rule) : -1, c.rule) << what;
        EXPECT_EQ(d.kind, c.kind) << what;
        EXPECT_EQ(d.action,
                  c.rule >= 0 ? set.rules()[static_cast<std::size_t>(c.rule)].action : set.default_action())
            << what;
    }
}

// Lists are indexed in the given order: the two "ads" lists are 0 and 1 and "video" is 2. A tag
// resolves only to its first list, so "second.test" reaches rule 1 through "video".
TEST(RuleSetGeosite, SameTagResolvesToTheFirstList) {
    auto lists = [] {
        return lists_of(
            {{"ads", "exact:first.test"}, {"ads", "exact:second.test"}, {"video", "second.test"}});
    };
    auto set =
        compile_with(routing_of({rule().geosite({"ads"}).to("block"), rule().geosite({"video"})}), lists());
    EXPECT_EQ(set.rules()[0].geosite, std::vector<std::size_t>{0});
    EXPECT_EQ(set.rules()[1].geosite, std::vector<std::size_t>{2});
    expect_decisions(
        set, {
                 {name("first.test"), std::nullopt, 0, MatchKind::Geosite},
                 {name("second.test"), std::nullopt, 1, MatchKind::Geosite},  // only in the second `ads`
                 {name("third.test"), std::nullopt, -1, MatchKind::Default},
             });
    // Tags are compared exactly.
    auto upper = RuleSet::compile(routing_of({rule().geosite({"ADS"})}), upstream_ids(), lists(), nullptr);
    ASSERT_FALSE(upper);
    EXPECT_EQ(upper.error().message, "routing: match_geosite references unknown tag `ADS`");
}

TEST(RuleSetGeosite, ComesAfterExactAndSuffixAndNeverSeesAddresses) {
    auto set = compile_with(
        routing_of({
            rule().geosite({"cn"}).to("block"),                  // 0
            rule().exact({"exact.test"}).to("proxy", "backup"),  // 1
            rule().suffix({"suffix.test"}),                      // 2
            rule().cidr({"10.0.0.1/32"}).to("chain", "main"),    // 3
            rule().geosite({"late"}).to("proxy", "backup"),      // 4
        }),
        // The later rule names the earlier list: rule order, not list order, decides.
        lists_of(
            {{"late", "shared.test"},
             {"cn",
              "exact:exact.test\nsuffix.test\nonly.test\nshared.test\nregex:^10\\.\nexact:2001:db8::1"}}));
    // The list would claim these addresses if it were ever asked with their text.
    const GeositeList& cn = set.geosite_lists()[1];
    ASSERT_TRUE(cn.contains("10.0.0.1") && cn.contains("10.0.0.2") && cn.contains("2001:db8::1"));
    expect_decisions(set, {
                              {name("exact.test"), std::nullopt, 1,
                               MatchKind::DomainExact},  // rule 0 is earlier but its step is later
                              {name("a.suffix.test"), std::nullopt, 2, MatchKind::DomainSuffix},
                              {name("x.only.test"), std::nullopt, 0, MatchKind::Geosite},
                              {name("Only.TEST."), std::nullopt, 0,
                               MatchKind::Geosite},  // lower-cased before the list is asked
                              {name("shared.test"), std::nullopt, 0, MatchKind::Geosite},
                              {addr("10.0.0.1"), std::nullopt, 3, MatchKind::Cidr},
                              {addr("10.0.0.2"), std::nullopt, -1, MatchKind::Default},
                              {addr("2001:db8::1"), std::nullopt, -1, MatchKind::Default},
                          });
}

TEST(RuleSetGeosite, AsAConditionOfAnotherRule) {
    auto set = compile_with(
        routing_of({
            // An address never satisfies a geosite condition and a name never a CIDR one: unreachable.
            rule().cidr({"10.0.0.0/8"}).geosite({"ads"}).to("block"),                     // 0
            rule().process({"app.exe"}).geosite({"video", "ads"}).to("proxy", "backup"),  // 1
            rule().suffix({"example.test"}).geosite({"ads"}),                             // 2
            rule().geosite({"ads"}).to("chain", "main"),                                  // 3
        }),
        lists_of({{"ads", "ads.test\ncdn.example.test\nregex:^10\\."}, {"video", "video.test"}}));
    // A rule found by one kind must also satisfy every other kind it declares. Several values of
    // one kind (two tags) need only one of them to hold.
    expect_decisions(
        set,
        {
            {addr("10.1.1.1"), std::nullopt, -1, MatchKind::Default},    // found by CIDR, geosite fails
            {addr("10.1.1.1"), "app.exe", -1, MatchKind::Default},       // found by process, geosite fails
            {name("x.ads.test"), "APP.EXE", 1, MatchKind::ProcessName},  // any of the rule's lists will do
            {name("x.video.test"), "app.exe", 1, MatchKind::ProcessName},
            {name("x.other.test"), "app.exe", -1, MatchKind::Default},
            {name("x.ads.test"), std::nullopt, 3,
             MatchKind::Geosite},  // rules 0 to 2 found, each fails its condition
            {name("x.ads.test"), "other.exe", 3, MatchKind::Geosite},
            {name("a.cdn.example.test"), std::nullopt, 2, MatchKind::DomainSuffix},
            {name("a.example.test"), std::nullopt, -1,
             MatchKind::Default},  // suffix holds, the list does not
            {name("a.cdn.example.test"), "app.exe", 1, MatchKind::ProcessName},
        });
}

// ---- the specified scans, kept plainly as the reference for the indexed match ----

bool reference_passes(const CompiledRule& rule, MatchKind found, const std::string& lower,
                      std::optional<std::string_view> process) {
    // Every kind other than the one that found the rule must hold. Kinds other than process, exact
    // and suffix leave `ok` false, so rules carrying them never pass here; the random rules never
    // carry them.
    for (MatchKind k : rule.kinds) {
        if (k == found) continue;
        bool ok = false;
        if (k == MatchKind::ProcessName) {
            for (const auto& p : rule.process_names) {
                // Process names compare case-insensitively. With no process given, a process
                // condition fails.
                if (process && base::ascii_lower(p) == base::ascii_lower(*process)) ok = true;
            }
        } else if (k == MatchKind::DomainExact) {
            // `lower` is already lower-cased with one trailing dot removed, so stored exact values
            // are compared as plain strings.
            ok = std::find(rule.exact.begin(), rule.exact.end(), lower) != rule.exact.end();
        } else if (k == MatchKind::DomainSuffix) {
            for (const auto& s : rule.suffixes) ok = ok || suffix_matches(lower, s);
        }
        if (!ok) return false;
    }
    return true;
}

// The specified order: any process rule in rule order, then exact domains in rule order, then
// suffixes longest first. The first rule whose other conditions also hold wins; otherwise the
// default applies.
std::pair<int, MatchKind> reference_match(const RuleSet& set, const std::string& host,
                                          std::optional<std::string_view> process) {
    const auto& rules = set.rules();
    std::string lower = base::ascii_lower(host);
    // Only one dot is removed, so "a.b.." becomes "a.b." and cannot equal an exact value "a.b".
    if (lower.ends_with('.')) lower.pop_back();  // one trailing dot names the same host
    if (process) {
        for (const auto& r : rules) {
            for (const auto& p : r.process_names) {
                if (base::ascii_lower(p) == base::ascii_lower(*process) &&
                    reference_passes(r, MatchKind::ProcessName, lower, process)) {
                    return {static_cast<int>(r.index), MatchKind::ProcessName};
                }
            }
        }
    }
    for (const auto& r : rules) {
        for (const auto& e : r.exact) {
            if (e == lower && reference_passes(r, MatchKind::DomainExact, lower, process)) {
                return {static_cast<int>(r.index), MatchKind::DomainExact};
            }
        }
    }
    struct Entry {
        std::string suffix;
        std::size_t rule, position;
    };
    std::vector<Entry> list;
    for (const auto& r : rules) {
        for (std::size_t p = 0; p < r.suffixes.size(); ++p) list.push_back({r.suffixes[p], r.index, p});
    }
    // Ties in length go to the lower rule index, then to the earlier position within that rule.
    std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
        if (a.suffix.size() != b.suffix.size()) return a.suffix.size() > b.suffix.size();
        if (a.rule != b.rule) return a.rule < b.rule;
        return a.position < b.position;
    });
    for (const Entry& e : list) {
        if (suffix_matches(lower, e.suffix) &&
            reference_passes(rules[e.rule], MatchKind::DomainSuffix, lower, process)) {
            return {static_cast<int>(e.rule), MatchKind::DomainSuffix};
        }
    }
    return {-1, MatchKind::Default};
}

TEST(RuleSetMatch, IndexedMatchAgreesWithTheSpecifiedScan) {
    // A fixed seed makes any mismatch reproducible through the printed round number.
    std::mt19937 rng(20261213);
    // The upper-case "B" checks that hosts and stored values are lower-cased the same way.
    const char* labels[] = {"a", "b", "ab", "c", "B"};
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    auto make_name = [&] {
        std::string s;
        std::size_t parts = 1 + pick(3);
        for (std::size_t i = 0; i < parts; ++i) s += (i ? "." : "") + std::string(labels[pick(5)]);
        if (pick(4) == 0) s = "." + s;  // leading dot
        if (pick(4) == 0) s += ".";     // trailing dot
        // Occasionally adds a second trailing dot, producing names that keep one dot after
        // stripping.
        if (pick(8) == 0) s += ".";
        return s;
    };
    const char* processes[] = {"app.exe", "APP.EXE", "other.exe"};
    int decided_by_rule = 0;
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> storage;
        std::vector<config::RuleConfig> rules;
        // Each round builds one to six rules. Every rule has at least one suffix, so none is empty
        // and the non-strict compile always succeeds.
        std::size_t n = 1 + pick(6);
        for (std::size_t i = 0; i < n; ++i) {
            config::RuleConfig rc;
            // Every rule uses the same direct action, so only the chosen rule and kind are
            // compared.
            rc.action = {"direct", std::nullopt};
            for (std::size_t k = pick(3); k > 0; --k) rc.match_domain_exact.push_back(make_name());
            for (std::size_t k = 1 + pick(3); k > 0; --k) rc.match_domain_suffix.push_back(make_name());
            if (pick(3) == 0) rc.match_process_name.push_back(processes[pick(3)]);
            rules.push_back(rc);
        }
        auto set = compile_ok(routing_of(rules));
        for (int q = 0; q < 100; ++q) {
            std::string host = make_name();
            std::optional<std::string_view> process;
            if (pick(2)) process = processes[pick(3)];
            auto expected = reference_match(set, host, process);
            RouteDecision d = set.match(RouteHost(host), 80, process);
            ASSERT_EQ(d.rule ? static_cast<int>(*d.rule) : -1, expected.first) << host << " round " << round;
            ASSERT_EQ(d.kind, expected.second) << host;
            if (d.rule) ++decided_by_rule;
        }
    }
    // Guards against a generator whose hosts mostly fall to the default and so test little.
    EXPECT_GT(decided_by_rule, 3000);  // the generator really exercises the rules
}

}  // namespace
}  // namespace zelp::routing
