#pragma once
// The status document as a person reads it: mode, inbound switch, default action, one line per
// upstream, the counters that moved, and the GameBoost warning.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace zelp::zelpctl {

// Members are read in the order the client wrote them, so counters print in their document order.
using Json = nlohmann::ordered_json;

// "512 B", "1.5 KiB", "3.0 GiB": binary units, one decimal above bytes.
std::string human_bytes(std::uint64_t bytes);

// The summary of a status reply, one item per line. Members that are missing or of the wrong type
// print as "?" rather than failing the whole summary.
std::string format_status(const Json& status);

}  // namespace zelp::zelpctl
