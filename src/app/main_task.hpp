#pragma once
// The start-up sequence: turns the configuration into running components, one step after another.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "app/fatal_error.hpp"

namespace zelp::app {

// Runs the steps in their fixed order. Ends with an error when a step fails; every later step returns
// only with an error too, since the last one serves the inbound port for the life of the process.
asio::awaitable<tl::expected<void, FatalError>> run_main_task(std::vector<std::string> args);

}  // namespace zelp::app
