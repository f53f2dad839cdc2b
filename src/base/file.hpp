#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace zelp::base {

enum class FileKind { Any, RegularOnly };

// The whole content of a file, or the error's text: the system's ("<message> (os error N)"),
// "file is larger than N MiB" when it passes `max_bytes` (a whole number of MiB), or, with RegularOnly,
// "not a regular file" for a FIFO, a device or a socket (opened without waiting for a FIFO's writer).
tl::expected<std::string, std::string> read_whole_file(const std::string& path,
                                                       std::size_t max_bytes = std::numeric_limits<std::size_t>::max(),
                                                       FileKind kind = FileKind::Any);

// Writes all of `data` to `fd`, going on after writes that a signal cut short. 0, or the errno of the
// write that failed (EIO for one that wrote nothing).
int write_all(int fd, std::string_view data);

}  // namespace zelp::base
