#pragma once
// Geosite lists: named sets of domain patterns loaded from text files ("exact:", "suffix:", "regex:"
// lines, and bare suffixes), referred to by rules through the file name's stem.

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <unordered_set>
#include <vector>

namespace zelp::routing {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

class GeositeList {
  public:
    const std::string& tag() const { return tag_; }
    // `name` is already lower-cased by the caller.
    bool contains(std::string_view name) const;

    std::size_t exact_count() const { return exact_.size(); }
    const std::vector<std::string>& suffixes() const { return suffixes_; }  // longest first
    std::size_t pattern_count() const { return patterns_.size(); }

  private:
    friend tl::expected<GeositeList, std::string> parse_geosite_text(std::string tag, std::string_view text);

    std::string tag_;                             // the file name's stem
    StringSet exact_;                             // "exact:" names, lower-cased
    std::vector<std::string> suffixes_;           // lower-cased, longest first
    StringSet suffix_index_;                      // the suffixes with trailing dots removed
    std::vector<std::unique_ptr<RE2>> patterns_;  // "regex:" lines, in file order
};

// The tag of a list file: the last path component up to its last dot (".hidden" and ".." whole).
tl::expected<std::string, std::string> geosite_tag(std::string_view path);

// Far above any real list (the largest public ones are a few MiB), so that `/dev/zero` or a runaway
// file cannot take all memory.
inline constexpr std::size_t kMaxGeositeFileBytes = std::size_t{256} << 20;

tl::expected<GeositeList, std::string> load_geosite_file(const std::string& path);
// The content of a list file (the part of loading after the read).
tl::expected<GeositeList, std::string> parse_geosite_text(std::string tag, std::string_view text);

}  // namespace zelp::routing
