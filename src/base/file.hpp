#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace zelp::base {

// Owns a file descriptor and closes it once.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

  private:
    int fd_ = -1;
};

enum class FileKind { Any, RegularOnly };

// The whole content of a file, or the error's text: the system's ("<message> (os error N)"),
// "file is larger than N MiB" when it passes `max_bytes` (a whole number of MiB), or, with RegularOnly,
// "not a regular file" for a FIFO, a device or a socket (opened without waiting for a FIFO's writer).
tl::expected<std::string, std::string> read_whole_file(
    const std::string& path, std::size_t max_bytes = std::numeric_limits<std::size_t>::max(),
    FileKind kind = FileKind::Any);

// Writes all of `data` to `fd`, going on after writes that a signal cut short. 0, or the errno of the
// write that failed (EIO for one that wrote nothing).
int write_all(int fd, std::string_view data);

}  // namespace zelp::base
