/*
 * Renders a status reply as readable lines. Every lookup goes through member, which yields null
 * for a missing key or a non-object, so a missing or wrongly typed member prints as "?".
 * format_status writes the fixed fields, then the upstream table and the counter list, in a fixed
 * order. The upstream table measures every row before padding the columns. The counter list drops
 * zero counts and adds binary units to byte counts.
 */
#include "zelpctl/status_summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace zelp::zelpctl {

namespace {

constexpr std::string_view kUnknown = "?";

// A non-object yields nullptr, so a number inside the upstreams array prints "?" in every column
// instead of failing.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string text_or(const Json& object, std::string_view key, std::string_view fallback) {
    const Json* value = member(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

// A text, null as `when_null`, anything else as unknown.
std::string nullable_text(const Json& object, std::string_view key, std::string_view when_null) {
    const Json* value = member(object, key);
    if (value && value->is_null()) return std::string(when_null);
    return text_or(object, key, kUnknown);
}

// A count: a whole number that is not negative.
std::optional<std::uint64_t> count_of(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
    return std::nullopt;
}

std::string count_or_unknown(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    const auto count = value ? count_of(*value) : std::nullopt;
    return count ? std::to_string(*count) : std::string(kUnknown);
}

std::string on_off(const Json& status) {
    const Json* active = member(status, "active");
    if (!active || !active->is_boolean()) return std::string(kUnknown);
    return active->get<bool>() ? "on (new SOCKS5 and HTTP connections are served)"
                               : "off (new SOCKS5 and HTTP connections are closed at once)";
}

// Longer text is returned unchanged, never cut.
std::string pad(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

// One row per upstream, columns aligned: id, server, TLS mode, warm connections, health.
std::string upstream_rows(const Json& status) {
    const Json* upstreams = member(status, "upstreams");
    if (!upstreams || !upstreams->is_array()) return "upstreams: ?\n";
    if (upstreams->empty()) return "upstreams: none\n";
    std::vector<std::array<std::string, 5>> rows;
    for (const Json& u : *upstreams) {
        rows.push_back({text_or(u, "id", kUnknown), text_or(u, "server", kUnknown),
                        text_or(u, "tls_mode", kUnknown), "warm " + count_or_unknown(u, "warm_connections"),
                        nullable_text(u, "last_error", "ok")});
    }
    // Widths come from a first pass over all rows, so every row pads to the longest entry in each
    // column.
    std::array<std::size_t, 5> width{};
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    }
    std::string out = "upstreams:\n";
    for (const auto& row : rows) {
        out += "  ";
        // The last column is not padded, so lines carry no trailing spaces. With ids "a" and
        // "long", "a" becomes "a   " followed by the two-space gap.
        for (std::size_t c = 0; c + 1 < row.size(); ++c) out += pad(row[c], width[c]) + "  ";
        out += row.back() + "\n";
    }
    return out;
}

// Any counter whose name contains "bytes", such as "rx_bytes", gets binary units.
bool counts_bytes(std::string_view name) {
    return name.find("bytes") != std::string_view::npos;
}

// The counters that are not zero, in document order; byte counts also in binary units.
std::string counter_rows(const Json& status) {
    const Json* counters = member(status, "transport_counters");
    if (!counters || !counters->is_object()) return "counters: ?\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& [name, value] : counters->items()) {
        if (const auto count = count_of(value)) {
            const std::uint64_t n = *count;
            // Zero counts are skipped, which is why "all zero" is printed when nothing remains.
            if (n == 0) continue;
            // Example: 2048 shows as "2048 (2.0 KiB)", while 1000 stays "1000".
            rows.emplace_back(name, counts_bytes(name) && n >= 1024
                                        ? fmt::format("{} ({})", n, human_bytes(n))
                                        : std::to_string(n));
        } else {
            // Negative numbers, floats, strings and other values print as their JSON text.
            rows.emplace_back(name, value.dump());  // not a count: shown as it came
        }
    }
    // An empty counters object also prints "all zero".
    if (rows.empty()) return "counters: all zero\n";
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.first.size());
    std::string out = "counters:\n";
    for (const auto& [name, value] : rows) out += "  " + pad(name, width) + "  " + value + "\n";
    return out;
}

}  // namespace

// The first division happens before the loop, so unit 0 is KiB. For 3 GiB: 3221225472/1024 =
// 3145728 KiB, then 3072 MiB, then "3.0 GiB". The loop stops at EiB, so the largest 64-bit value
// prints about "16.0 EiB".
std::string human_bytes(std::uint64_t bytes) {
    static constexpr std::array<std::string_view, 6> kUnits = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return fmt::format("{} B", bytes);
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < kUnits.size()) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

// Each field falls back on its own, so one bad member costs only its line.
std::string format_status(const Json& status) {
    std::string out;
    out += "mode: " + text_or(status, "mode", kUnknown) + "\n";
    out += "inbound: " + on_off(status) + "\n";
    out += "default action: " + text_or(status, "default_action", kUnknown) + "\n";
    out += "active upstream id: " + nullable_text(status, "active_upstream_id", "none") + "\n";
    out += upstream_rows(status);
    out += counter_rows(status);
    const Json* warning = member(status, "gameboost_warning");
    // No warning line when the member is missing or not a string.
    if (warning && warning->is_string()) out += "warning: " + warning->get<std::string>() + "\n";
    return out;
}

}  // namespace zelp::zelpctl
