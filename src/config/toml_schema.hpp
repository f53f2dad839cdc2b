#pragma once
// The schema layer over toml++: typed reads of single values and strict tables whose errors read the
// way the configuration's users know them ("unknown field `x`, expected one of ...", "missing field",
// "invalid type: ..., expected ...", "unknown variant ..."). Keys are visited in document order, so the
// first offending key in the file is the one reported; missing required keys are reported after all
// present keys were read, in declaration order.

#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/ip_addr.hpp"
#include "config/reader_error.hpp"
#include "config/tomlpp.hpp"

namespace zelp::config::schema {

template <class T>
using Read = tl::expected<T, ReaderError>;
using Status = tl::expected<void, ReaderError>;

ReaderError error_at(const toml::source_region& where, std::string message);
ReaderError invalid_type(const toml::node& node, std::string_view expected);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expectation_list(std::span<const std::string_view> names);

Read<std::string> read_string(const toml::node& node);
Read<bool> read_bool(const toml::node& node);
Read<std::uint64_t> read_uint(const toml::node& node, std::uint64_t max, std::string_view type_name);
Read<base::SocketAddr> read_socket_addr(const toml::node& node);
Read<base::IpAddr> read_ip(const toml::node& node);
// The index of the spelling in `variants`.
Read<std::size_t> read_variant(const toml::node& node, std::span<const std::string_view> variants,
                               std::string_view enum_name);

template <class U>
Read<U> read_uint_as(const toml::node& node, std::string_view type_name) {
    auto v = read_uint(node, std::numeric_limits<U>::max(), type_name);
    if (!v) return tl::unexpected(std::move(v.error()));
    return static_cast<U>(*v);
}

template <class F>
auto read_list(const toml::node& node, F&& read_element)
    -> Read<std::vector<typename decltype(read_element(node))::value_type>> {
    using T = typename decltype(read_element(node))::value_type;
    const toml::array* arr = node.as_array();
    if (arr == nullptr) return tl::unexpected(invalid_type(node, "a sequence"));
    std::vector<T> out;
    out.reserve(arr->size());
    for (const toml::node& element : *arr) {
        auto v = read_element(element);
        if (!v) return tl::unexpected(std::move(v.error()));
        out.push_back(std::move(*v));
    }
    return out;
}

// A strict table: declare the fields in declaration order, then run() reads the node.
class TableReader {
  public:
    using FieldRead = std::function<Status(const toml::node&)>;

    explicit TableReader(std::string_view struct_name) : struct_name_(struct_name) {}

    TableReader& required(std::string_view name, FieldRead read);
    TableReader& optional(std::string_view name, FieldRead read);

    Status run(const toml::node& node) const;

  private:
    struct Field {
        std::string_view name;  // key as written in the file
        bool required;          // absent key is an error
        FieldRead read;         // stores the value into its record
    };
    std::string_view struct_name_;  // for "expected struct X"
    std::vector<Field> fields_;     // in declaration order
};

// Adapters from a typed read to a field store.
template <class T, class R>
TableReader::FieldRead into(T& target, R read) {
    return [&target, read](const toml::node& node) -> Status {
        auto v = read(node);
        if (!v) return tl::unexpected(std::move(v.error()));
        target = std::move(*v);
        return {};
    };
}

}  // namespace zelp::config::schema
