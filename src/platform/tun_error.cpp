#include "platform/tun_error.hpp"

#include <fmt/format.h>

#include <array>

#include "base/error_text.hpp"

namespace zelp::platform {

namespace {

using TunKind = TunError::Kind;

// The hole is the system's text.
constexpr auto kTunRows = std::to_array<base::ErrorRow<TunKind, std::string>>({
    {TunKind::Closed, "Closed", "tun adapter closed"},
    {TunKind::Io, "Io", "tun io: {}"},
});
static_assert(base::one_row_per_kind(kTunRows, TunKind::Io));

using OpenKind = TunOpenError::Kind;

// The text is the error's own; only the names are listed.
struct OpenRow {
    OpenKind kind;
    std::string_view name;
};
constexpr auto kOpenRows = std::to_array<OpenRow>({
    {OpenKind::InvalidName, "InvalidName"},
    {OpenKind::NoTunSupport, "NoTunSupport"},
    {OpenKind::NoPermission, "NoPermission"},
    {OpenKind::NameTaken, "NameTaken"},
    {OpenKind::Busy, "Busy"},
    {OpenKind::Setup, "Setup"},
});
static_assert(base::one_row_per_kind(kOpenRows, OpenKind::Setup));

}  // namespace

std::string TunError::display() const {
    const auto* row = base::find_row(kTunRows, kind_);
    return row != nullptr ? base::format_error_text(row->text, os_text_) : "tun error";
}

std::string_view TunError::debug_name() const {
    return base::kind_name(kTunRows, kind_);
}

std::string_view TunOpenError::debug_name() const {
    return base::kind_name(kOpenRows, kind_);
}

std::string tun_open_failure_line(std::string_view name, const TunOpenError& error) {
    // The line keeps the Windows product's wording, so tools that watch for it work on both.
    return fmt::format("tun: failed to open WinTun adapter `{}`: {}", name, error.display());
}

}  // namespace zelp::platform
