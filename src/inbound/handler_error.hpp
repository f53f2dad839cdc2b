#pragma once
// Which failures of a proxy connection deserve a line: a client that went away mid-transfer is
// normal life for a proxy and is shown only with verbose route lines.

#include <optional>
#include <string>

#include "base/conn_error.hpp"

namespace zelp::inbound {

// The "client conn ended: {}" line for a handler's error, or nothing when the peer went away (or the
// multiplexer under the connection ended) and verbose route lines are off.
std::optional<std::string> handler_error_line(const base::ConnError& error, bool verbose_routes);

}  // namespace zelp::inbound
