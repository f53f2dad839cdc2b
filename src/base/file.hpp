#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <limits>
#include <string>

namespace zelp::base {

// The whole content of a file, or the error's text: the system's ("<message> (os error N)"), or
// "file is larger than N MiB" when it passes `max_bytes` (a whole number of MiB).
tl::expected<std::string, std::string> read_whole_file(const std::string& path,
                                                       std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace zelp::base
