#pragma once
// Start-up: each upstream's server address resolved once and kept on the upstream, so that connecting
// later needs no DNS.

#include <asio/awaitable.hpp>

#include "config/validation.hpp"

namespace zelp::app {

// For each upstream in configuration order, one after the other: literal addresses directly, names
// through the direct resolver (`dns.upstream_direct` when set). Failures print a warning and leave the
// list empty; start-up always goes on. Then one "upstream `{}` pinned to [...]" line per pinned upstream.
asio::awaitable<void> pin_upstream_addresses(config::ValidatedConfig& cfg);

}  // namespace zelp::app
