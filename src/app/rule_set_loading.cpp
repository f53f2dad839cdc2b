/*
 * Builds the compiled routing rule set at start-up. It picks the configured or an implicit routing
 * section, loads that section's geosite lists and optional GeoIP reader, then compiles everything
 * against the upstream ids. Every failure is a message-kind FatalError and prints quoted.
 */
#include "app/rule_set_loading.hpp"

#include <fmt/format.h>

namespace zelp::app {

tl::expected<std::shared_ptr<const routing::RuleSet>, FatalError> load_rule_set(
    const config::ValidatedConfig& cfg) {
    // The implicit section only sets the default action: proxy through the default upstream. It is
    // a local that `routing` may refer to, so it must stay in scope until compile returns.
    config::RoutingConfig implicit;
    implicit.default_action = config::ActionConfig{"proxy", cfg.default_upstream};
    const config::RoutingConfig& routing = cfg.settings.routing ? *cfg.settings.routing : implicit;

    std::vector<routing::GeositeList> lists;
    for (const std::string& path : routing.geosite_files) {
        auto list = routing::load_geosite_file(path);
        if (!list) {
            return tl::unexpected(FatalError::message(
                fmt::format("routing: failed to load geosite `{}`: {}", path, list.error())));
        }
        lists.push_back(std::move(*list));
    }
    std::unique_ptr<routing::GeoIpReader> geoip;
    // An absent or empty path means no GeoIP lookup, and geoip is then passed to compile as null.
    if (routing.geoip_db_path && !routing.geoip_db_path->empty()) {
        auto reader = routing::GeoIpReader::open(*routing.geoip_db_path);
        if (!reader) {
            return tl::unexpected(FatalError::message(fmt::format("routing: failed to load geoip `{}`: {}",
                                                                  *routing.geoip_db_path, reader.error())));
        }
        geoip = std::move(*reader);
    }
    std::vector<std::string> ids;
    for (const auto& u : cfg.settings.upstreams) ids.push_back(u.id);
    auto compiled = routing::RuleSet::compile(routing, ids, std::move(lists), std::move(geoip));
    if (!compiled) return tl::unexpected(FatalError::message(compiled.error().message));
    return std::make_shared<const routing::RuleSet>(std::move(*compiled));
}

}  // namespace zelp::app
