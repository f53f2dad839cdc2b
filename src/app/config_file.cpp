#include "app/config_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "config/config_reader.hpp"

namespace zelp::app {

namespace {

FatalError read_failure(const std::string& path, std::string_view why) {
    return FatalError::diagnostic(fmt::format("failed to read config {}: {}", base::quoted(path), why));
}

tl::expected<std::string, FatalError> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(read_failure(path, base::os_error_text(errno)));
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return tl::unexpected(read_failure(path, base::os_error_text(err)));
        }
        if (n == 0) break;
        if (data.size() + static_cast<std::size_t>(n) > kMaxConfigFileBytes) {
            ::close(fd);
            return tl::unexpected(read_failure(path, "file is larger than 64 MiB"));
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

}  // namespace

tl::expected<config::ClientConfig, FatalError> load_config_file(const std::string& path) {
    auto text = read_file(path);
    if (!text) return tl::unexpected(std::move(text.error()));
    if (!base::is_valid_utf8(*text)) return tl::unexpected(read_failure(path, "stream did not contain valid UTF-8"));
    auto parsed = config::parse_client_config(*text);
    if (!parsed) {
        return tl::unexpected(FatalError::diagnostic(
            fmt::format("failed to parse config {}: {}", base::quoted(path), parsed.error().display())));
    }
    return std::move(*parsed);
}

}  // namespace zelp::app
