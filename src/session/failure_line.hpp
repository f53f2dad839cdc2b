#pragma once
// Which failures of a connection deserve a line: a peer that went away mid-transfer is normal life
// for a proxy and is shown only with verbose route lines.

#include <optional>
#include <string>
#include <string_view>

#include "base/conn_error.hpp"

namespace zelp::session {

// "<prefix><text>" for a connection's error, or nothing when the peer went away (or the multiplexer
// under it ended) and verbose route lines are off.
std::optional<std::string> failure_line(std::string_view prefix, const base::ConnError& error,
                                        bool verbose_routes);

}  // namespace zelp::session
