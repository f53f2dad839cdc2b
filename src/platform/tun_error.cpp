#include "platform/tun_error.hpp"

#include <fmt/format.h>

#include <array>

#include "base/error_text.hpp"

namespace zelp::platform {

namespace {

using TK = TunError::Kind;

// The hole is the system's text.
constexpr auto kTunRows = std::to_array<base::ErrorRow<TK, std::string>>({
    {TK::Closed, "Closed", "tun adapter closed"},
    {TK::Io, "Io", "tun io: {}"},
});
static_assert(base::one_row_per_kind(kTunRows, TK::Io));

using OK = TunOpenError::Kind;

// The text is the error's own; only the names are listed.
struct OpenRow {
    OK kind;
    std::string_view name;
};
constexpr auto kOpenRows = std::to_array<OpenRow>({
    {OK::InvalidName, "InvalidName"},
    {OK::NoTunSupport, "NoTunSupport"},
    {OK::NoPermission, "NoPermission"},
    {OK::NameTaken, "NameTaken"},
    {OK::Busy, "Busy"},
    {OK::Setup, "Setup"},
});
static_assert(base::one_row_per_kind(kOpenRows, OK::Setup));

}  // namespace

std::string TunError::display() const {
    const auto* row = base::find_row(kTunRows, kind_);
    return row != nullptr ? base::format_error_text(row->text, os_text_) : "tun error";
}

std::string_view TunError::debug_name() const { return base::kind_name(kTunRows, kind_); }

std::string_view TunOpenError::debug_name() const { return base::kind_name(kOpenRows, kind_); }

std::string tun_open_failure_line(std::string_view name, const TunOpenError& error) {
    // The line keeps the Windows product's wording, so tools that watch for it work on both.
    return fmt::format("tun: failed to open WinTun adapter `{}`: {}", name, error.display());
}

}  // namespace zelp::platform
