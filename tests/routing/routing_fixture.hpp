/*
 * Helpers that let tests write routing rules as chained calls. A `Rule` collects match values into
 * a `config::RuleConfig` and converts to it implicitly, so brace lists of `rule()...` can be
 * passed straight to `routing_of`. `routing_of` sets the default action to proxy(main), and
 * `upstream_ids` provides the matching upstream list for compiling. `name` and `addr` wrap a host
 * name or a parsed IP address as a `RouteHost`.
 */
#pragma once
// Building routing configurations and rule sets in tests.

#include <initializer_list>
#include <string>
#include <vector>

#include "routing/rule_set.hpp"

namespace zelp::routing::testing_fixture {

// One rule, written the way a configuration would have it.
struct Rule {
    // Left public so `rule()` and tests can set fields directly.
    config::RuleConfig c;
    Rule& exact(std::initializer_list<const char*> v) { return add(c.match_domain_exact, v); }
    Rule& suffix(std::initializer_list<const char*> v) { return add(c.match_domain_suffix, v); }
    Rule& cidr(std::initializer_list<const char*> v) { return add(c.match_cidr, v); }
    Rule& process(std::initializer_list<const char*> v) { return add(c.match_process_name, v); }
    Rule& geosite(std::initializer_list<const char*> v) { return add(c.match_geosite, v); }
    Rule& geoip(std::initializer_list<const char*> v) { return add(c.match_geoip, v); }
    // Replaces the action set by `rule()`. The upstream is omitted unless given.
    Rule& to(std::string kind, std::optional<std::string> upstream = std::nullopt) {
        c.action = config::ActionConfig{std::move(kind), std::move(upstream)};
        return *this;
    }
    // Copies the collected config, so a `Rule` can stand wherever a `RuleConfig` is expected.
    operator config::RuleConfig() const { return c; }

  private:
    Rule& add(std::vector<std::string>& out, std::initializer_list<const char*> v) {
        for (const char* s : v) out.emplace_back(s);
        return *this;
    }
};

// Starts with a direct action, so a rule without `to` still has a valid action. A rule with no
// match calls compiles to the "declares no match_* fields" error.
inline Rule rule() {
    Rule r;
    r.c.action = config::ActionConfig{"direct", std::nullopt};
    return r;
}

inline config::RoutingConfig routing_of(std::vector<config::RuleConfig> rules, bool strict = false) {
    config::RoutingConfig r;
    r.default_action = config::ActionConfig{"proxy", std::string("main")};
    r.rules = std::move(rules);
    r.strict = strict;
    return r;
}

// A function-local static, so the returned reference stays valid for every test. Only lower-case
// "main" and "backup" are known.
inline const std::vector<std::string>& upstream_ids() {
    static const std::vector<std::string> ids = {"main", "backup"};
    return ids;
}

inline RouteHost name(const char* n) {
    return RouteHost(std::string(n));
}
inline RouteHost addr(const char* a) {
    // The text must parse as an IP address, since the result is dereferenced unchecked.
    return RouteHost(*base::parse_ip(a));
}

}  // namespace zelp::routing::testing_fixture
