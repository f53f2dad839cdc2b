// Route decisions on a large rule set: 100,000 exact names, 100,000 suffixes and 50,000 networks (half
// IPv6), for names and addresses that hit and miss. Then the suffix step alone as the suffix count
// grows, next to the plain linear scan over the sorted suffix list it replaces.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>

#include "routing/domain_suffix.hpp"
#include "routing/rule_set.hpp"

namespace {

using namespace zelp;
using routing::RouteHost;

// Every generated rule blocks, while the default is direct, so whether a match carries a rule
// tells a hit from a miss.
config::RuleConfig block_rule() {
    config::RuleConfig r;
    r.action = config::ActionConfig{"block", std::nullopt};
    return r;
}

// Patterns are packed 100 per rule: exact=250 gives rules of 100, 100 and 50. compile() failure
// throws through value().
routing::RuleSet build(std::size_t exact, std::size_t suffixes, std::size_t networks) {
    config::RoutingConfig cfg;
    cfg.default_action = config::ActionConfig{"direct", std::nullopt};
    constexpr std::size_t kPerRule = 100;
    for (std::size_t i = 0; i < exact; i += kPerRule) {
        auto r = block_rule();
        for (std::size_t j = i; j < std::min(exact, i + kPerRule); ++j)
            r.match_domain_exact.push_back(fmt::format("host{}.exact.test", j));
        cfg.rules.push_back(std::move(r));
    }
    for (std::size_t i = 0; i < suffixes; i += kPerRule) {
        auto r = block_rule();
        for (std::size_t j = i; j < std::min(suffixes, i + kPerRule); ++j)
            r.match_domain_suffix.push_back(fmt::format("zone{}.suffix.test", j));
        cfg.rules.push_back(std::move(r));
    }
    for (std::size_t i = 0; i < networks; i += kPerRule) {
        auto r = block_rule();
        for (std::size_t j = i; j < std::min(networks, i + kPerRule); ++j) {
            if (j % 2 == 0) {
                r.match_cidr.push_back(fmt::format("10.{}.{}.0/24", (j >> 8) & 0xff, j & 0xff));
            } else {
                // Odd j gives an IPv6 /48 with j in hex: j = 12,345 = 0x3039, which ipv6_hit
                // matches.
                r.match_cidr.push_back(fmt::format("2001:db8:{:x}::/48", j));
            }
        }
        cfg.rules.push_back(std::move(r));
    }
    return routing::RuleSet::compile(cfg, {}, {}, nullptr).value();
}

// The large set is built once, on the first call, and shared by every captured case. run() calls
// it before its timed loop, so the build is never timed.
const routing::RuleSet& large() {
    static const routing::RuleSet set = build(100'000, 100'000, 50'000);
    return set;
}

// The decision is checked once before timing, so a case whose hit or miss is wrong is skipped
// instead of timing the wrong path.
void run(benchmark::State& state, const RouteHost& host, bool expect_hit) {
    const auto& set = large();
    if (set.match(host, 443, std::nullopt).rule.has_value() != expect_hit)
        state.SkipWithError("unexpected decision");
    for (auto _ : state) benchmark::DoNotOptimize(set.match(host, 443, std::nullopt));
    state.SetItemsProcessed(state.iterations());
}

RouteHost name(const char* n) {
    return RouteHost(std::string(n));
}
RouteHost addr(const char* a) {
    return RouteHost(*base::parse_ip(a));
}

// 77,777 is below the 100,000 exact names built, so this name is present.
BENCHMARK_CAPTURE(run, exact_hit, name("host77777.exact.test"), true);
BENCHMARK_CAPTURE(run, suffix_hit, name("www.cdn.zone55555.suffix.test"), true);
BENCHMARK_CAPTURE(run, name_miss, name("www.nothing.example.org"), false);
BENCHMARK_CAPTURE(run, ipv4_hit, addr("10.150.40.7"), true);
BENCHMARK_CAPTURE(run, ipv6_hit, addr("2001:db8:3039::1"), true);
BENCHMARK_CAPTURE(run, address_miss, addr("192.0.2.1"), false);

// The suffix step alone, a name that misses every suffix (the worst case), for N suffixes.
void BM_SuffixStepIndexed(benchmark::State& state) {
    // The set is built outside the timed loop. The host shares the ".suffix.test" tail with every
    // suffix, yet matches none.
    auto set = build(0, static_cast<std::size_t>(state.range(0)), 0);
    RouteHost host = name("www.cdn.nothing.suffix.test");
    for (auto _ : state) benchmark::DoNotOptimize(set.match(host, 443, std::nullopt));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SuffixStepIndexed)->Arg(1'000)->Arg(10'000)->Arg(100'000);

// What the index replaces: one pass over the suffix list sorted longest first.
void BM_SuffixStepLinearScan(benchmark::State& state) {
    std::vector<std::string> suffixes;
    for (std::int64_t j = 0; j < state.range(0); ++j)
        suffixes.push_back(fmt::format("zone{}.suffix.test", j));
    // stable_sort keeps the generated order among suffixes of equal length.
    std::stable_sort(suffixes.begin(), suffixes.end(),
                     [](const auto& a, const auto& b) { return a.size() > b.size(); });
    std::string host = "www.cdn.nothing.suffix.test";
    for (auto _ : state) {
        bool hit = false;
        for (const auto& s : suffixes) {
            // No suffix matches this host, so every iteration runs through all N entries.
            if (routing::suffix_matches(host, s)) {
                hit = true;
                break;
            }
        }
        benchmark::DoNotOptimize(hit);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SuffixStepLinearScan)->Arg(1'000)->Arg(10'000)->Arg(100'000);

}  // namespace
