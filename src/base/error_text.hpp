#pragma once
// Error types keep each kind's debug name and display text in one row of a table, in the order of the
// kind enum, so a kind's row is found by its value. A static_assert of one_row_per_kind() takes the place
// of the compiler's warning on a switch that misses a kind: the table must have exactly one row per kind,
// in order, each with a name.
//
// A row's text is a format string checked at compile time against the error's payload; display() fills
// its holes with format_error_text(). A kind without a payload has a text without holes (a literal brace
// in any text would have to be doubled).

#include <fmt/core.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace zelp::base {

template <class Kind, class... Payload>
struct ErrorRow {
    Kind kind;
    std::string_view name;
    fmt::format_string<Payload...> text;
};

// True when `rows` holds one row per kind from 0 to `last`, in order, each with a name.
template <class Row, std::size_t N, class Kind>
consteval bool one_row_per_kind(const std::array<Row, N>& rows, Kind last) {
    if (N != static_cast<std::size_t>(last) + 1) return false;
    for (std::size_t i = 0; i < N; ++i) {
        if (static_cast<std::size_t>(rows[i].kind) != i || rows[i].name.empty()) return false;
    }
    return true;
}

// The row of `kind`, or null for a value outside the enum.
template <class Row, std::size_t N, class Kind>
constexpr const Row* find_row(const std::array<Row, N>& rows, Kind kind) {
    auto i = static_cast<std::size_t>(kind);
    return i < N ? &rows[i] : nullptr;
}

// The debug name of `kind`, "Unknown" for a value outside the enum.
template <class Row, std::size_t N, class Kind>
constexpr std::string_view kind_name(const std::array<Row, N>& rows, Kind kind) {
    const Row* row = find_row(rows, kind);
    return row != nullptr ? row->name : "Unknown";
}

// `text` with its holes filled from `payload`. The payload's types must be exactly those the text was
// checked against.
template <class... Payload>
std::string format_error_text(fmt::format_string<Payload...> text, const Payload&... payload) {
    return fmt::vformat(text, fmt::make_format_args(payload...));
}

}  // namespace zelp::base
