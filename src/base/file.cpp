/*
 * Reads a whole file into a string under a size cap, and writes a buffer completely to a
 * descriptor. Both retry calls that a signal interrupted. Reading holds the descriptor in a
 * UniqueFd, so every early return closes it. Errors are built from errno by os_error_text.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.hpp"

namespace zelp::base {

// Setting -1 afterwards means a second reset, or the destructor after one, closes nothing.
void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

tl::expected<std::string, std::string> read_whole_file(const std::string& path, std::size_t max_bytes,
                                                       FileKind kind) {
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer. It changes nothing for regular files.
    int flags = O_RDONLY | O_CLOEXEC | (kind == FileKind::RegularOnly ? O_NONBLOCK : 0);
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) return tl::unexpected(os_error_text(errno));
    if (kind == FileKind::RegularOnly) {
        struct stat st {};
        // A directory is let through: its read fails with the system's own text.
        if (::fstat(fd.get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
            return tl::unexpected(std::string("not a regular file"));
        }
    }
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return tl::unexpected(os_error_text(errno));
        if (n == 0) break;
        // Comparing with the room left, rather than adding n to the size, cannot overflow with the
        // default cap of SIZE_MAX. With a 1 MiB cap and 1048000 bytes read, only 576 bytes of room
        // remain, so a 64 KiB chunk is refused.
        if (static_cast<std::size_t>(n) > max_bytes - data.size()) {
            return tl::unexpected(fmt::format("file is larger than {} MiB", max_bytes >> 20));
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // A write that reports zero bytes would loop forever, so it counts as a failure.
        if (n == 0) return EIO;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace zelp::base
