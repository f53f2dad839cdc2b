#include "base/os_error.hpp"

#include <fmt/format.h>

#include <asio/error.hpp>
#include <cerrno>
#include <cstring>

namespace zelp::base {

std::string os_error_text(int code) {
    char buf[256];
    // GNU strerror_r returns the message, which may or may not live in buf.
    const char* msg = ::strerror_r(code, buf, sizeof buf);
    return fmt::format("{} (os error {})", msg, code);
}

std::string os_error_text(const std::error_code& ec) {
    // Asio's socket errors carry errno values in a category of its own.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category() ||
        ec.category() == asio::error::get_system_category()) {
        return os_error_text(ec.value());
    }
    return ec.message();
}

bool is_resource_shortage(const std::error_code& ec) {
    if (ec.category() != std::system_category() && ec.category() != std::generic_category() &&
        ec.category() != asio::error::get_system_category()) {
        return false;
    }
    const int v = ec.value();
    return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

}  // namespace zelp::base
