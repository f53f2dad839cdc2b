/*
 * Validates UTF-8, replaces invalid bytes, and escapes text for one-line output.
 * first_invalid_utf8 drives both the validation and utf8_lossy. quoted and single_line share
 * append_escaped and differ only in whether quotes and backslashes are escaped.
 */
#include "base/text.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace zelp::base {

bool is_valid_utf8(std::string_view bytes) {
    return !first_invalid_utf8(bytes).has_value();
}

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
    const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* p = begin;
    const auto* end = p + bytes.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            // A continuation byte with no lead byte, or any byte from F8 to FF, cannot start a
            // sequence.
            return static_cast<std::size_t>(p - begin);
        }
        // The offset returned is always the lead byte's, even when a later byte is the one at
        // fault.
        if (static_cast<std::size_t>(end - p) < len) return static_cast<std::size_t>(p - begin);
        for (std::size_t i = 1; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) return static_cast<std::size_t>(p - begin);
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Rejects overlong forms, values past U+10FFFF and surrogates. For example, C0 80 decodes
        // to 0, below the 2-byte minimum of 0x80, and ED A0 80 decodes to D800.
        static constexpr std::uint32_t kMinForLength[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return static_cast<std::size_t>(p - begin);
        p += len;
    }
    return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Each failing lead byte becomes one U+FFFD. With E2 82 41, E2 fails because 41 is no
    // continuation byte, then the lone 82 fails, giving two replacement characters followed by
    // "A".
    while (auto bad = first_invalid_utf8(bytes)) {
        out.append(bytes.substr(0, *bad));
        out += "\xEF\xBF\xBD";  // U+FFFD
        bytes.remove_prefix(*bad + 1);
    }
    out.append(bytes);
    return out;
}

namespace {

void append_escaped(std::string& out, std::string_view text, bool escape_quotes) {
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (escape_quotes && (c == '"' || c == '\\')) {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else {
            out.push_back(ch);
        }
    }
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    append_escaped(out, text, true);
    out.push_back('"');
    return out;
}

std::string single_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, false);
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trim_ascii_whitespace(std::string_view text) {
    auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace zelp::base
