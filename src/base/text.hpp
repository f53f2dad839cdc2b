#pragma once
// Small text helpers shared by the diagnostics and the configuration reader.

#include <optional>
#include <string>
#include <string_view>

namespace zelp::base {

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// The offset of the first byte that starts no valid sequence, if any.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);
// The bytes as UTF-8 text, each byte that starts no valid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The quoted form used in "Error: " lines and reader messages: the text between double quotes, with
// double quotes and backslashes escaped by a backslash. Control characters are escaped too (\n, \r,
// \t, \u{..}) so that a quoted value can never break a diagnostic into two lines.
std::string quoted(std::string_view text);

// The same escapes for control characters only, without quotes: keeps outside text on one line.
std::string single_line(std::string_view text);

// ASCII-only lower-casing and white-space trimming (configuration names are ASCII by contract).
std::string ascii_lower(std::string_view text);
std::string_view trim_ascii_whitespace(std::string_view text);

}  // namespace zelp::base
