#include "base/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "base/os_error.hpp"

namespace zelp::base {

tl::expected<std::string, std::string> read_whole_file(const std::string& path, std::size_t max_bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(os_error_text(errno));
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return tl::unexpected(os_error_text(err));
        }
        if (n == 0) break;
        if (static_cast<std::size_t>(n) > max_bytes - data.size()) {
            ::close(fd);
            return tl::unexpected(fmt::format("file is larger than {} MiB", max_bytes >> 20));
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

}  // namespace zelp::base
