#include "platform/route_error.hpp"

#include <array>

#include "base/error_text.hpp"

namespace zelp::platform {

namespace {

using K = RouteError::Kind;

// Holes: {0} the command line or the underlying error's text, {1} the exit code.
constexpr auto kRows = std::to_array<base::ErrorRow<K, std::string, int>>({
    {K::CommandFailed, "CommandFailed", "command failed (exit {1}): {0}"},
    {K::Io, "Io", "io: {0}"},
});
static_assert(base::one_row_per_kind(kRows, K::Io));

// Anything but CommandFailed has always printed as Io.
const base::ErrorRow<K, std::string, int>& row_of(K kind) {
    const auto* row = base::find_row(kRows, kind);
    return row != nullptr ? *row : kRows.back();
}

}  // namespace

std::string RouteError::display() const {
    return base::format_error_text(row_of(kind_).text, text_, exit_code_);
}

std::string_view RouteError::debug_name() const {
    return row_of(kind_).name;
}

}  // namespace zelp::platform
