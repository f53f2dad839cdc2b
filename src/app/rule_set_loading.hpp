#pragma once

#include <memory>
#include <tl/expected.hpp>

#include "app/fatal_error.hpp"
#include "config/validation.hpp"
#include "routing/rule_set.hpp"

namespace zelp::app {

// Loads the geosite files and the GeoIP database, then compiles the `routing`
// section, or the implicit one (everything through the default upstream) when there is none.
tl::expected<std::shared_ptr<const routing::RuleSet>, FatalError> load_rule_set(
    const config::ValidatedConfig& cfg);

}  // namespace zelp::app
