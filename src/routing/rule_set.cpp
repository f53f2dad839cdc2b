/*
 * Compiles the routing configuration into indexed rules and matches hosts against them. `compile`
 * converts each rule's action and match fields, rejects malformed input, and files the rule's
 * index under its exact names, stripped suffixes, networks, process list, geosite pairs and GeoIP
 * list. When `strict` is set, it also refuses a rule whose exact domain, network or suffix an
 * earlier rule already claims. `match` builds a `Context`, tries the process rules, then
 * `match_name` or `match_address`, and otherwise returns the default. `passes` checks the other
 * kinds of a candidate rule, sharing the `Context` so the country is looked up at most once per
 * match.
 */
#include "routing/rule_set.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "base/text.hpp"
#include "routing/domain_suffix.hpp"

namespace zelp::routing {

namespace {

using Kind = RoutingError::Kind;

RoutingError error(Kind kind, std::string message) {
    return RoutingError{kind, std::move(message)};
}

// A name as exact rules and lookups compare it: lower-cased, one trailing dot dropped, since
// "evil.test." is the same host as "evil.test" to every resolver.
std::string exact_key(std::string_view name) {
    std::string key = base::ascii_lower(name);
    // Only one dot is dropped, so "a.test.." becomes "a.test.", which is not the same key as
    // "a.test".
    if (key.ends_with('.')) key.pop_back();
    return key;
}

// Folds only ASCII letters; every other byte, including non-ASCII ones, must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

tl::expected<RouteAction, RoutingError> convert_action(const config::ActionConfig& a,
                                                       std::span<const std::string> upstream_ids) {
    // Action kinds are compared case-sensitively, so "Block" falls through to UnknownActionKind.
    if (a.kind == "block" || a.kind == "direct") {
        if (a.upstream)
            return tl::unexpected(
                error(Kind::UnexpectedUpstream, "routing: `upstream` only applies to proxy/chain actions"));
        return RouteAction{a.kind == "block" ? RouteAction::Kind::Block : RouteAction::Kind::Direct, {}};
    }
    if (a.kind == "proxy" || a.kind == "chain") {
        if (!a.upstream)
            return tl::unexpected(
                error(Kind::MissingUpstream, "routing: proxy/chain action without `upstream`"));
        // The upstream id must match one of `upstream_ids` exactly; the search is linear.
        if (std::find(upstream_ids.begin(), upstream_ids.end(), *a.upstream) == upstream_ids.end()) {
            return tl::unexpected(
                error(Kind::UnknownUpstream, fmt::format("routing: unknown upstream `{}`", *a.upstream)));
        }
        return RouteAction{a.kind == "proxy" ? RouteAction::Kind::Proxy : RouteAction::Kind::Chain,
                           *a.upstream};
    }
    return tl::unexpected(
        error(Kind::UnknownActionKind, fmt::format("routing: unknown action kind `{}`", a.kind)));
}

bool network_contains(const std::pair<base::IpAddr, unsigned>& net, const base::IpAddr& ip) {
    // An address never matches a network of the other family.
    if (net.first.is_v4() != ip.is_v4()) return false;
    if (ip.is_v4()) {
        return Ipv4PrefixTable::mask(ipv4_key(ip.v4_bytes()), net.second) == ipv4_key(net.first.v4_bytes());
    }
    return Ipv6PrefixTable::mask(ipv6_key(ip.bytes()), net.second) == ipv6_key(net.first.bytes());
}

}  // namespace

std::string RouteAction::display() const {
    switch (kind) {
        case Kind::Direct:
            return "direct";
        case Kind::Block:
            return "block";
        case Kind::Proxy:
            return fmt::format("proxy({})", upstream);
        case Kind::Chain:
            return fmt::format("chain({})", upstream);
    }
    // Reached only for a kind value outside the listed enumerators.
    return "direct";
}

tl::expected<RuleSet, RoutingError> RuleSet::compile(const config::RoutingConfig& routing,
                                                     std::span<const std::string> upstream_ids,
                                                     std::vector<GeositeList> geosite,
                                                     std::unique_ptr<GeoIpReader> geoip) {
    RuleSet set;
    auto default_action = convert_action(routing.default_action, upstream_ids);
    if (!default_action) return tl::unexpected(default_action.error());
    set.default_action_ = std::move(*default_action);
    // An empty path counts as unset, so match_geoip fails to compile with an empty path.
    bool geoip_configured = routing.geoip_db_path && !routing.geoip_db_path->empty();

    for (std::size_t i = 0; i < routing.rules.size(); ++i) {
        const config::RuleConfig& rc = routing.rules[i];
        CompiledRule rule;
        // Rules are pushed in order, so `index` is also the rule's position in `rules_`, and every
        // index filed below addresses `rules_` directly.
        rule.index = i;
        auto action = convert_action(rc.action, upstream_ids);
        if (!action) return tl::unexpected(action.error());
        rule.action = std::move(*action);

        std::vector<MatchKind> kinds;
        if (!rc.match_process_name.empty()) kinds.push_back(MatchKind::ProcessName);
        if (!rc.match_domain_exact.empty()) kinds.push_back(MatchKind::DomainExact);
        if (!rc.match_domain_suffix.empty()) kinds.push_back(MatchKind::DomainSuffix);
        if (!rc.match_cidr.empty()) kinds.push_back(MatchKind::Cidr);
        if (!rc.match_geosite.empty()) kinds.push_back(MatchKind::Geosite);
        if (!rc.match_geoip.empty()) kinds.push_back(MatchKind::GeoIp);
        // A rule has to name at least one match kind; otherwise it would match nothing it could be
        // found by.
        if (kinds.empty())
            return tl::unexpected(
                error(Kind::EmptyRule, fmt::format("routing: rule #{} declares no match_* fields", i)));
        // Checks only that the path is set; the reader itself may still be null, which
        // `match_address` and `country_of` handle.
        if (!rc.match_geoip.empty() && !geoip_configured) {
            return tl::unexpected(error(Kind::GeoIpWithoutDatabase,
                                        "routing: match_geoip used but `geoip_db_path` is not set"));
        }
        // Single-kind rules keep `kinds` empty, so `passes` checks nothing more for them and the
        // kind they were found by is their only test.
        if (kinds.size() >= 2) rule.kinds = std::move(kinds);

        for (const std::string& d : rc.match_domain_exact) rule.exact.push_back(exact_key(d));
        // Suffixes are lower-cased but keep any trailing dots, because `stored_length` counts them
        // when ordering.
        for (const std::string& s : rc.match_domain_suffix) rule.suffixes.push_back(base::ascii_lower(s));
        for (const std::string& c : rc.match_cidr) {
            auto net = base::parse_cidr(c);
            if (!net)
                return tl::unexpected(error(Kind::InvalidCidr, fmt::format("routing: invalid CIDR `{}`", c)));
            rule.networks.push_back(*net);
        }
        for (const std::string& tag : rc.match_geosite) {
            auto it = std::find_if(geosite.begin(), geosite.end(),
                                   [&](const GeositeList& l) { return l.tag() == tag; });
            if (it == geosite.end()) {
                return tl::unexpected(
                    error(Kind::UnknownGeositeTag,
                          fmt::format("routing: match_geosite references unknown tag `{}`", tag)));
            }
            // Stores the position in `geosite`, which stays valid because the whole vector is
            // moved into `geosite_` unchanged at the end.
            rule.geosite.push_back(static_cast<std::size_t>(it - geosite.begin()));
        }
        for (const std::string& code : rc.match_geoip) {
            // Surrounding whitespace is trimmed before the two-letter check, so " us " is accepted
            // and stored as "US".
            std::string_view trimmed = base::trim_ascii_whitespace(code);
            bool letters = trimmed.size() == 2 && std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
                               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                           });
            if (!letters) {
                return tl::unexpected(
                    error(Kind::InvalidCountryCode,
                          fmt::format("routing: invalid ISO 3166-1 country code `{}` (expected two letters)",
                                      code)));
            }
            std::string upper(trimmed);
            // Only lower-case letters are shifted, since the check above guarantees nothing but
            // ASCII letters remain.
            for (char& c : upper) c = static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
            rule.countries.push_back(std::move(upper));
        }
        // Kept as written; both matching paths compare process names ignoring ASCII case.
        rule.process_names = rc.match_process_name;

        auto r = static_cast<std::uint32_t>(i);
        for (const std::string& d : rule.exact) set.exact_[d].push_back(r);
        for (std::size_t p = 0; p < rule.suffixes.size(); ++p) {
            const std::string& s = rule.suffixes[p];
            // Suffixes that differ only in trailing dots share one key, e.g. "example.com." and
            // "example.com" both land under "example.com" with stored lengths 12 and 11.
            set.suffixes_[std::string(strip_trailing_dots(s))].push_back(
                {s.size(), r, static_cast<std::uint32_t>(p)});
        }
        for (const auto& [ip, prefix] : rule.networks) {
            if (ip.is_v4()) {
                set.v4_.insert(ipv4_key(ip.v4_bytes()), prefix, r);
            } else {
                set.v6_.insert(ipv6_key(ip.bytes()), prefix, r);
            }
        }
        // Indices are pushed in rule order, so `process_rules_`, `geosite_pairs_` and
        // `geoip_rules_` are each scanned earliest rule first.
        if (!rule.process_names.empty()) set.process_rules_.push_back(r);
        for (std::size_t list : rule.geosite) set.geosite_pairs_.emplace_back(r, list);
        if (!rule.countries.empty()) set.geoip_rules_.push_back(r);
        set.rules_.push_back(std::move(rule));
    }
    // Within one stripped suffix, entries keep the order of the sorted suffix list.
    for (auto& [key, entries] : set.suffixes_) {
        // Entries were pushed in rule order, so each list is re-sorted to put the longest stored
        // suffix first, then the lower rule, then the lower position.
        std::sort(entries.begin(), entries.end(), &RuleSet::sorted_before);
    }

    if (routing.strict) {
        // A value already claimed by an earlier rule makes the later rule unreachable: exact domains of
        // all rules first, then networks, then suffixes.
        std::map<std::string, std::size_t> exact_owner;
        for (const CompiledRule& rule : set.rules_) {
            for (const std::string& d : rule.exact) {
                // `emplace` keeps the first owner. A repeated value inside the same rule leaves
                // `it->second` equal to `rule.index` and passes; only a later rule repeating it
                // fails.
                auto [it, fresh] = exact_owner.emplace(d, rule.index);
                if (!fresh && it->second < rule.index) {
                    return tl::unexpected(error(
                        Kind::UnreachableRule,
                        fmt::format("routing: rule #{} is unreachable: domain_exact `{}` already claimed",
                                    rule.index, d)));
                }
            }
        }
        std::map<std::pair<std::string, unsigned>, std::size_t> network_owner;
        for (const CompiledRule& rule : set.rules_) {
            for (const auto& [ip, prefix] : rule.networks) {
                // Networks are keyed by their text form and prefix length, so the same address
                // with different prefix lengths counts as two separate claims.
                auto [it, fresh] = network_owner.emplace(std::pair{ip.to_string(), prefix}, rule.index);
                if (!fresh && it->second < rule.index) {
                    return tl::unexpected(
                        error(Kind::UnreachableRule,
                              fmt::format("routing: rule #{} is unreachable: CIDR `{}/{}` already claimed",
                                          rule.index, ip.to_string(), prefix)));
                }
            }
        }
        std::map<std::string, std::size_t> suffix_owner;
        for (const CompiledRule& rule : set.rules_) {
            for (const std::string& s : rule.suffixes) {
                // Suffixes are compared as stored, with trailing dots, so "a.com" and "a.com." are
                // not reported as a clash even though they share one lookup key.
                auto [it, fresh] = suffix_owner.emplace(s, rule.index);
                if (!fresh && it->second < rule.index) {
                    return tl::unexpected(error(
                        Kind::UnreachableRule,
                        fmt::format("routing: rule #{} is unreachable: domain_suffix `{}` already claimed",
                                    rule.index, s)));
                }
            }
        }
    }
    // Kept behind a `shared_ptr` so the indices in `CompiledRule::geosite` keep pointing at the
    // same lists however the set is moved.
    set.geosite_ = std::make_shared<const std::vector<GeositeList>>(std::move(geosite));
    set.geoip_ = std::move(geoip);
    return set;
}

// Holds a reference to the caller's host, so a `Context` must not outlive the `match` call that
// built it.
struct RuleSet::Context {
    const RouteHost& host;
    std::optional<std::string_view> process;
    std::string name;                  // lower-cased, names only
    const base::IpAddr* ip = nullptr;  // addresses only
    bool country_known = false;
    std::optional<std::string> country;  // looked up once, when needed
    const std::optional<std::string>& country_of(const GeoIpReader* reader) {
        // Marks the country as known even when there is no reader or no address, so names and
        // missing databases stay empty without a retry.
        if (!country_known && reader && ip) country = reader->country_code(*ip);
        country_known = true;
        return country;
    }
};

bool RuleSet::passes(const CompiledRule& rule, MatchKind found_by, Context& ctx) const {
    // `rule.kinds` is empty for single-kind rules, so the loop does not run and the rule passes.
    for (MatchKind kind : rule.kinds) {
        // The kind the rule was found by has already matched, so it is not tested again.
        if (kind == found_by) continue;
        bool ok = false;
        switch (kind) {
            case MatchKind::ProcessName:
                ok = ctx.process && std::any_of(rule.process_names.begin(), rule.process_names.end(),
                                                [&](const std::string& p) {
                                                    return equals_ignoring_ascii_case(p, *ctx.process);
                                                });
                break;
            case MatchKind::DomainExact:
                // Exact, suffix and geosite checks need a name, so they fail for an address; CIDR
                // fails for a name.
                ok = !ctx.ip && std::find(rule.exact.begin(), rule.exact.end(), ctx.name) != rule.exact.end();
                break;
            case MatchKind::DomainSuffix:
                ok =
                    !ctx.ip && std::any_of(rule.suffixes.begin(), rule.suffixes.end(),
                                           [&](const std::string& s) { return suffix_matches(ctx.name, s); });
                break;
            case MatchKind::Cidr:
                ok = ctx.ip && std::any_of(rule.networks.begin(), rule.networks.end(),
                                           [&](const auto& net) { return network_contains(net, *ctx.ip); });
                break;
            case MatchKind::Geosite:
                ok = !ctx.ip && std::any_of(rule.geosite.begin(), rule.geosite.end(),
                                            [&](std::size_t l) { return (*geosite_)[l].contains(ctx.name); });
                break;
            case MatchKind::GeoIp: {
                // For a name, `country_of` finds no address and yields nothing, so a GeoIP
                // condition never passes on a name.
                const auto& code = ctx.country_of(geoip_.get());
                ok = code &&
                     std::find(rule.countries.begin(), rule.countries.end(), *code) != rule.countries.end();
                break;
            }
            // Never filed in `kinds` by `compile`; counted as satisfied if present.
            case MatchKind::Default:
                ok = true;
                break;
        }
        if (!ok) return false;
    }
    return true;
}

bool RuleSet::sorted_before(const SuffixEntry& a, const SuffixEntry& b) {
    // Example: stored lengths 12 and 8 put the 12 first whatever their rules; equal lengths fall
    // back to the lower rule, then the earlier position.
    if (a.stored_length != b.stored_length) return a.stored_length > b.stored_length;
    if (a.rule != b.rule) return a.rule < b.rule;
    return a.position < b.position;
}

RouteDecision RuleSet::decided(std::uint32_t rule, MatchKind kind) const {
    return RouteDecision{rules_[rule].action, rule, kind};
}

std::optional<RouteDecision> RuleSet::match_name(Context& ctx) const {
    // Exact matches are tried before any suffix, in rule order, and the first rule whose other
    // kinds pass wins.
    if (auto it = exact_.find(ctx.name); it != exact_.end()) {
        for (std::uint32_t r : it->second) {
            if (passes(rules_[r], MatchKind::DomainExact, ctx)) return decided(r, MatchKind::DomainExact);
        }
    }
    if (!suffixes_.empty()) {
        // The stored suffixes that can match are the name's own suffixes: collect their entries and
        // take them in the order of the sorted list.
        const std::vector<SuffixEntry>* lists[8];
        std::vector<const std::vector<SuffixEntry>*> more;
        std::size_t count = 0;
        for_each_name_suffix(ctx.name, [&](std::string_view s) {
            if (auto it = suffixes_.find(s); it != suffixes_.end()) {
                if (count < std::size(lists)) {
                    lists[count] = &it->second;
                } else {
                    more.push_back(&it->second);
                }
                ++count;
            }
            return false;
        });
        auto try_entry = [&](const SuffixEntry& e) {
            return passes(rules_[e.rule], MatchKind::DomainSuffix, ctx);
        };
        // A single list is already in sorted order; several lists are merged and re-sorted so that
        // the longest stored suffix across all of them is tried first.
        if (count == 1) {
            for (const SuffixEntry& e : *lists[0]) {
                if (try_entry(e)) return decided(e.rule, MatchKind::DomainSuffix);
            }
        } else if (count > 1) {
            std::vector<SuffixEntry> merged;
            for (std::size_t i = 0; i < count; ++i) {
                const auto* l = i < std::size(lists) ? lists[i] : more[i - std::size(lists)];
                merged.insert(merged.end(), l->begin(), l->end());
            }
            std::sort(merged.begin(), merged.end(), &RuleSet::sorted_before);
            for (const SuffixEntry& e : merged) {
                if (try_entry(e)) return decided(e.rule, MatchKind::DomainSuffix);
            }
        }
    }
    // Geosite lists are tried only after every exact and suffix candidate has failed, in rule
    // order.
    for (const auto& [r, list] : geosite_pairs_) {
        if ((*geosite_)[list].contains(ctx.name) && passes(rules_[r], MatchKind::Geosite, ctx)) {
            return decided(r, MatchKind::Geosite);
        }
    }
    return std::nullopt;
}

std::optional<RouteDecision> RuleSet::match_address(Context& ctx) const {
    // Requires `ctx.ip` to be set; `match` calls this only for addresses.
    const base::IpAddr& ip = *ctx.ip;
    const std::vector<std::uint32_t>* rules =
        ip.is_v4() ? v4_.longest_match(ipv4_key(ip.v4_bytes())) : v6_.longest_match(ipv6_key(ip.bytes()));
    if (rules) {
        // Only the longest network is tried: shorter ones do not get a second chance.
        for (std::uint32_t r : *rules) {
            if (passes(rules_[r], MatchKind::Cidr, ctx)) return decided(r, MatchKind::Cidr);
        }
    }
    // Skipped without a reader or without GeoIP rules, so no country lookup happens then.
    if (!geoip_rules_.empty() && geoip_) {
        const auto& code = ctx.country_of(geoip_.get());
        // An address with no known country matches no GeoIP rule.
        if (code) {
            for (std::uint32_t r : geoip_rules_) {
                const auto& codes = rules_[r].countries;
                if (std::find(codes.begin(), codes.end(), *code) != codes.end() &&
                    passes(rules_[r], MatchKind::GeoIp, ctx)) {
                    return decided(r, MatchKind::GeoIp);
                }
            }
        }
    }
    return std::nullopt;
}

RouteDecision RuleSet::match(const RouteHost& host, std::uint16_t,
                             std::optional<std::string_view> process) const {
    // The name stays empty for addresses and the address pointer stays null for names; the kind
    // checks rely on this split.
    Context ctx{host, process, {}, nullptr, false, std::nullopt};
    if (const auto* ip = std::get_if<base::IpAddr>(&host)) {
        ctx.ip = ip;
    } else {
        // Normalized the same way as stored exact keys, so "Evil.Test." looks up "evil.test".
        ctx.name = exact_key(std::get<std::string>(host));
    }
    if (process) {
        // Process rules are tried before any domain or address rule, so a matching process rule
        // wins even over exact or network rules with a lower index.
        for (std::uint32_t r : process_rules_) {
            const auto& names = rules_[r].process_names;
            bool named = std::any_of(names.begin(), names.end(), [&](const std::string& p) {
                return equals_ignoring_ascii_case(p, *process);
            });
            if (named && passes(rules_[r], MatchKind::ProcessName, ctx))
                return decided(r, MatchKind::ProcessName);
        }
    }
    // Exactly one of the two paths runs, chosen by whether the host is an address.
    auto found = ctx.ip ? match_address(ctx) : match_name(ctx);
    if (found) return *found;
    // The default decision carries no rule index.
    return RouteDecision{default_action_, std::nullopt, MatchKind::Default};
}

}  // namespace zelp::routing
