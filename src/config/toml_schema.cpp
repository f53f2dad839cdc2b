/*
 * Building blocks for schema readers. Typed reads turn one TOML node into a value, or into a
 * ReaderError pinned to the node's source position. Helpers word the messages. TableReader gathers
 * field declarations in call order through required and optional, then run checks a table against
 * them. The table's entries are taken in file order, an undeclared key is refused, each declared
 * key's read is called, and lastly any required key not met is reported. The first failure ends
 * the run.
 */
#include "config/toml_schema.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/text.hpp"

namespace zelp::config {

std::string ReaderError::display() const {
    if (line == 0) return message;
    return fmt::format("{} at line {}, column {}", message, line, column);
}

namespace schema {

namespace {

// Gives the text for a float in a type error. NaN and the infinities get fixed spellings.
std::string describe_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::string s = fmt::format("{}", v);
    // Ensures an integral float still reads as a float: 3.0 formats as "3" and becomes "3.0",
    // while 1e+20 already has an e and is left alone.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// How a value that does not fit is described in "invalid type: {}, expected {}".
std::string describe_unexpected(const toml::node& node) {
    // A string is shown quoted through base::quoted, numbers and booleans with their values, and
    // arrays and tables only as "sequence" or "map".
    switch (node.type()) {
        case toml::node_type::string:
            return "string " + base::quoted(node.as_string()->get());
        case toml::node_type::integer:
            return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point:
            return fmt::format("floating point `{}`", describe_float(node.as_floating_point()->get()));
        case toml::node_type::boolean:
            return fmt::format("boolean `{}`", node.as_boolean()->get());
        case toml::node_type::array:
            return "sequence";
        case toml::node_type::table:
            return "map";
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time:
            return "datetime";
        // none, like any value outside the listed types, gets the generic word "value".
        case toml::node_type::none:
            break;
    }
    return "value";
}

struct KeyedNode {
    const toml::key* key;
    const toml::node* node;
};

// Orders by start line, then start column. Equal positions compare as not earlier, which leaves
// stable_sort's existing order in place.
bool earlier(const toml::source_region& a, const toml::source_region& b) {
    if (a.begin.line != b.begin.line) return a.begin.line < b.begin.line;
    return a.begin.column < b.begin.column;
}

}  // namespace

ReaderError error_at(const toml::source_region& where, std::string message) {
    return ReaderError{std::move(message), where.begin.line, where.begin.column};
}

ReaderError invalid_type(const toml::node& node, std::string_view expected) {
    return error_at(node.source(),
                    fmt::format("invalid type: {}, expected {}", describe_unexpected(node), expected));
}

// Words the accepted names for error messages: 0 names give "nothing", 1 gives "`a`", 2 give "`a`
// or `b`", and 3 give "one of `a`, `b`, `c`".
std::string expectation_list(std::span<const std::string_view> names) {
    switch (names.size()) {
        case 0:
            return "nothing";
        case 1:
            return fmt::format("`{}`", names[0]);
        case 2:
            return fmt::format("`{}` or `{}`", names[0], names[1]);
        default:
            break;
    }
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

Read<std::string> read_string(const toml::node& node) {
    if (const auto* s = node.as_string()) return s->get();
    return tl::unexpected(invalid_type(node, "a string"));
}

Read<bool> read_bool(const toml::node& node) {
    if (const auto* b = node.as_boolean()) return b->get();
    return tl::unexpected(invalid_type(node, "a boolean"));
}

// Takes a TOML integer into a width bounded by max. A float such as 1.0 is an invalid type rather
// than an invalid value.
Read<std::uint64_t> read_uint(const toml::node& node, std::uint64_t max, std::string_view type_name) {
    const auto* i = node.as_integer();
    if (i == nullptr) return tl::unexpected(invalid_type(node, type_name));
    std::int64_t v = i->get();
    // The sign is tested first, so the cast to unsigned only happens for values ≥ 0 and is exact.
    // For max 65535, both -1 and 65536 fail with the value shown.
    if (v < 0 || static_cast<std::uint64_t>(v) > max) {
        return tl::unexpected(
            error_at(node.source(), fmt::format("invalid value: integer `{}`, expected {}", v, type_name)));
    }
    return static_cast<std::uint64_t>(v);
}

Read<base::SocketAddr> read_socket_addr(const toml::node& node) {
    const auto* s = node.as_string();
    if (s == nullptr) return tl::unexpected(invalid_type(node, "socket address"));
    // A string that fails to parse gets a fixed text at the value's position, not the type-error
    // wording.
    if (auto addr = base::parse_socket_addr(s->get())) return *addr;
    return tl::unexpected(error_at(node.source(), std::string(base::kInvalidSocketAddrText)));
}

Read<base::IpAddr> read_ip(const toml::node& node) {
    const auto* s = node.as_string();
    if (s == nullptr) return tl::unexpected(invalid_type(node, "IP address"));
    if (auto ip = base::parse_ip(s->get())) return *ip;
    return tl::unexpected(error_at(node.source(), std::string(base::kInvalidIpText)));
}

// Matches a string exactly and case-sensitively against the spellings and returns its index. A
// non-string fails as "expected enum {name}".
Read<std::size_t> read_variant(const toml::node& node, std::span<const std::string_view> variants,
                               std::string_view enum_name) {
    const auto* s = node.as_string();
    if (s == nullptr) return tl::unexpected(invalid_type(node, fmt::format("enum {}", enum_name)));
    // When a spelling is listed twice, the first index wins.
    auto it = std::find(variants.begin(), variants.end(), s->get());
    if (it != variants.end()) return static_cast<std::size_t>(it - variants.begin());
    return tl::unexpected(error_at(node.source(), fmt::format("unknown variant `{}`, expected {}", s->get(),
                                                              expectation_list(variants))));
}

// Fields are kept in call order. That order sets the list in unknown-field messages and which
// missing field is reported first. A name declared twice is only ever matched to its first
// declaration.
TableReader& TableReader::required(std::string_view name, FieldRead read) {
    fields_.push_back(Field{name, true, std::move(read)});
    return *this;
}

TableReader& TableReader::optional(std::string_view name, FieldRead read) {
    fields_.push_back(Field{name, false, std::move(read)});
    return *this;
}

// Fields are matched by linear search, which is enough for the few dozen keys of one table.
Status TableReader::run(const toml::node& node) const {
    const toml::table* table = node.as_table();
    // A scalar or array where a table belongs fails as, for example, "invalid type: string \"x\",
    // expected struct DnsConfig".
    if (table == nullptr) return tl::unexpected(invalid_type(node, fmt::format("struct {}", struct_name_)));

    // toml++ keeps keys sorted by name; the file order is what users read, so restore it.
    std::vector<KeyedNode> entries;
    entries.reserve(table->size());
    for (const auto& [key, value] : *table) entries.push_back(KeyedNode{&key, &value});
    std::stable_sort(entries.begin(), entries.end(), [](const KeyedNode& a, const KeyedNode& b) {
        return earlier(a.key->source(), b.key->source());
    });

    // seen is indexed in step with fields_. An entry is marked only after its read succeeds,
    // though any failure returns at once anyway.
    std::vector<bool> seen(fields_.size(), false);
    for (const KeyedNode& entry : entries) {
        std::string_view key = entry.key->str();
        auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return f.name == key; });
        // Because entries are in file order, the first unknown key in the file is the one
        // reported, together with every declared name.
        if (it == fields_.end()) {
            std::vector<std::string_view> names;
            for (const Field& f : fields_) names.push_back(f.name);
            return tl::unexpected(error_at(entry.key->source(), fmt::format("unknown field `{}`, expected {}",
                                                                            key, expectation_list(names))));
        }
        // The field's own error is returned unchanged, so it keeps the position of the value that
        // failed.
        if (auto st = it->read(*entry.node); !st) return st;
        seen[static_cast<std::size_t>(it - fields_.begin())] = true;
    }
    // Missing fields are checked only after every present key has been read, and the first one in
    // declaration order is reported at the start of the table.
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].required && !seen[i]) {
            return tl::unexpected(
                error_at(table->source(), fmt::format("missing field `{}`", fields_[i].name)));
        }
    }
    return {};
}

}  // namespace schema
}  // namespace zelp::config
