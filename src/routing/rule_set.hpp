#pragma once
// The compiled routing rules: indexed once at start-up, then read by every connection, flow and DNS
// question without locking.
//
// Match order: process-name rules; for names the exact map, then the suffixes (longest stored suffix
// first), then geosite lists; for addresses the longest matching network, then GeoIP; else the
// default. A rule found through one kind must also satisfy every other kind it uses.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/ip_addr.hpp"
#include "config/client_config.hpp"
#include "routing/geoip.hpp"
#include "routing/geosite.hpp"
#include "routing/prefix_table.hpp"

namespace zelp::routing {

struct RouteAction {
    enum class Kind { Direct, Proxy, Chain, Block };
    Kind kind = Kind::Direct;
    std::string upstream;  // Proxy and Chain

    // "direct", "proxy(id)", "chain(id)", "block".
    std::string display() const;
    friend bool operator==(const RouteAction&, const RouteAction&) = default;
};

enum class MatchKind { ProcessName, DomainExact, DomainSuffix, Cidr, Geosite, GeoIp, Default };

struct RouteDecision {
    RouteAction action;               // what to do
    std::optional<std::size_t> rule;  // the deciding rule; none for the default
    MatchKind kind = MatchKind::Default;
};

struct RoutingError {
    enum class Kind {
        UnknownActionKind,
        MissingUpstream,
        UnexpectedUpstream,
        UnknownUpstream,
        InvalidCidr,
        EmptyRule,
        UnreachableRule,
        GeositeLoad,
        UnknownGeositeTag,
        GeoIpLoad,
        GeoIpWithoutDatabase,
        InvalidCountryCode,
    };
    Kind kind;
    std::string message;  // "routing: ..."
    const std::string& display() const { return message; }
};

// A domain name (as given; matched lower-cased) or an address.
using RouteHost = std::variant<std::string, base::IpAddr>;

struct CompiledRule {
    std::size_t index = 0;                                    // position in `rules`
    RouteAction action;                                       // what a match does
    std::vector<MatchKind> kinds;                             // the kinds it uses, only when two or more
    std::vector<std::string> exact;                           // lower-cased
    std::vector<std::string> suffixes;                        // lower-cased
    std::vector<std::pair<base::IpAddr, unsigned>> networks;  // host bits clear
    std::vector<std::string> process_names;                   // as written
    std::vector<std::size_t> geosite;                         // indices into the loaded lists
    std::vector<std::string> countries;                       // upper-case two-letter codes
};

class RuleSet {
  public:
    // `geosite` are the lists loaded from `geosite_files`, in that order; `geoip` is present when
    // `geoip_db_path` is set.
    static tl::expected<RuleSet, RoutingError> compile(const config::RoutingConfig& routing,
                                                       std::span<const std::string> upstream_ids,
                                                       std::vector<GeositeList> geosite,
                                                       std::unique_ptr<GeoIpReader> geoip);

    // `port` is carried for the callers' sake; no rule looks at it.
    RouteDecision match(const RouteHost& host, std::uint16_t port,
                        std::optional<std::string_view> process) const;

    const RouteAction& default_action() const { return default_action_; }
    const std::vector<CompiledRule>& rules() const { return rules_; }
    const std::vector<GeositeList>& geosite_lists() const { return *geosite_; }
    const GeoIpReader* geoip() const { return geoip_.get(); }

  private:
    struct SuffixEntry {
        std::size_t stored_length;  // the suffix as written (lower-cased), trailing dots included
        std::uint32_t rule;         // rule index
        std::uint32_t position;     // position in the rule's suffix list
    };
    struct Context;  // one match's host, lower-cased name and lazily looked-up country
    // The order of the sorted suffix list: longer stored suffix, then rule, then position.
    static bool sorted_before(const SuffixEntry& a, const SuffixEntry& b);

    bool passes(const CompiledRule& rule, MatchKind found_by, Context& ctx) const;
    std::optional<RouteDecision> match_name(Context& ctx) const;
    std::optional<RouteDecision> match_address(Context& ctx) const;
    RouteDecision decided(std::uint32_t rule, MatchKind kind) const;

    RouteAction default_action_;
    std::vector<CompiledRule> rules_;
    std::vector<std::uint32_t> process_rules_;  // rule order
    std::unordered_map<std::string, std::vector<std::uint32_t>, StringHash, std::equal_to<>> exact_;
    // Stripped suffix (no trailing dots) -> entries, each list in the sorted order.
    std::unordered_map<std::string, std::vector<SuffixEntry>, StringHash, std::equal_to<>> suffixes_;
    Ipv4PrefixTable v4_;
    Ipv6PrefixTable v6_;
    std::vector<std::pair<std::uint32_t, std::size_t>> geosite_pairs_;  // (rule, list), rule order
    std::vector<std::uint32_t> geoip_rules_;                            // rules with codes, rule order
    std::shared_ptr<const std::vector<GeositeList>> geosite_;           // shared so the set stays movable
    std::shared_ptr<const GeoIpReader> geoip_;
};

}  // namespace zelp::routing
