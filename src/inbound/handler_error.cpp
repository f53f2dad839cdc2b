#include "inbound/handler_error.hpp"

#include <fmt/format.h>

namespace zelp::inbound {

namespace {

bool names_os_error(std::string_view text, int code) {
    return text.find(fmt::format("(os error {})", code)) != std::string_view::npos;
}

}  // namespace

bool is_noise_error(std::string_view error_text) {
    bool peer_went_away = names_os_error(error_text, kConnectionAbortedCode) ||
                          names_os_error(error_text, kConnectionResetCode) ||
                          names_os_error(error_text, kBrokenPipeCode) ||
                          error_text.find("Broken pipe") != std::string_view::npos;
    return peer_went_away || error_text.find("dispatcher closed") != std::string_view::npos;
}

std::optional<std::string> handler_error_line(std::string_view error_text, bool verbose_routes) {
    if (is_noise_error(error_text) && !verbose_routes) return std::nullopt;
    return fmt::format("client conn ended: {}", error_text);
}

}  // namespace zelp::inbound
