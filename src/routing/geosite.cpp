/*
 * Builds geosite lists from text files and answers membership for lower-cased names.
 * load_geosite_file takes the tag from the path before reading the file, with a size cap, and
 * hands the text to parse_geosite_text. That parser fills an exact-name set, a list of suffixes
 * sorted longest first with a hash index of them, and compiled RE2 patterns. contains checks these
 * in that order, cheapest first: one exact lookup, then one hash lookup per dot-separated suffix
 * of the name, then each regex.
 */
#include "routing/geosite.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/file.hpp"
#include "base/text.hpp"
#include "routing/domain_suffix.hpp"

namespace zelp::routing {

tl::expected<std::string, std::string> geosite_tag(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    // Trailing slashes are removed first, so "lists/cn.txt/" gives the name "cn.txt" and the stem
    // "cn".
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::string_view stem = name;
    if (name != "..") {
        std::size_t dot = name.rfind('.');
        // Only the last dot counts, so "a.b.txt" gives "a.b"; a dot at index 0 keeps ".hidden"
        // whole.
        if (dot != std::string_view::npos && dot != 0) stem = name.substr(0, dot);
    }
    // Only the stem has to be UTF-8: it is the tag; the extension is never used.
    if (stem.empty() || stem == "." || !base::is_valid_utf8(stem)) {
        return tl::unexpected(std::string("filename does not have a UTF-8 stem"));
    }
    return std::string(stem);
}

tl::expected<GeositeList, std::string> load_geosite_file(const std::string& path) {
    // The tag is checked before the read, so a bad file name fails without any I/O.
    auto tag = geosite_tag(path);
    if (!tag) return tl::unexpected(tag.error());
    auto text = base::read_whole_file(path, kMaxGeositeFileBytes, base::FileKind::RegularOnly);
    if (!text) return tl::unexpected("read: " + text.error());
    return parse_geosite_text(std::move(*tag), *text);
}

tl::expected<GeositeList, std::string> parse_geosite_text(std::string tag, std::string_view text) {
    GeositeList list;
    list.tag_ = std::move(tag);
    // The whole text is checked once up front; the error gives the byte offset of the first bad
    // sequence.
    if (auto bad = base::first_invalid_utf8(text)) {
        return tl::unexpected(fmt::format("utf8: invalid utf-8 sequence from index {}", *bad));
    }

    std::string_view all = text;
    std::size_t number = 0;
    // The loop runs while pos <= size, so a last line without "\n" (and empty text) is still
    // handled; setting pos past the end stops it.
    for (std::size_t pos = 0; pos <= all.size();) {
        std::size_t lf = all.find('\n', pos);
        std::string_view line =
            all.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        pos = lf == std::string_view::npos ? all.size() + 1 : lf + 1;
        // number is 1-based and counts blank and comment lines, so regex errors give the line as
        // it appears in the file.
        ++number;  // skipped lines count too
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = base::trim_ascii_whitespace(line);
        if (line.empty() || line.front() == '#') continue;
        // The prefixes are case-sensitive: "Exact:foo" is taken as a bare suffix, the whole line
        // lower-cased.
        if (line.starts_with("exact:")) {
            list.exact_.insert(base::ascii_lower(base::trim_ascii_whitespace(line.substr(6))));
        } else if (line.starts_with("suffix:")) {
            list.suffixes_.push_back(base::ascii_lower(base::trim_ascii_whitespace(line.substr(7))));
        } else if (line.starts_with("regex:")) {
            std::string_view pattern = base::trim_ascii_whitespace(line.substr(6));
            RE2::Options options;
            // With logging off, an invalid pattern shows up only in the returned error, which ends
            // the whole parse.
            options.set_log_errors(false);
            auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
            if (!re->ok())
                return tl::unexpected(fmt::format("line {}: invalid regex: {}", number, re->error()));
            list.patterns_.push_back(std::move(re));
        } else {
            list.suffixes_.push_back(base::ascii_lower(line));
        }
    }
    // The stable sort keeps file order among suffixes of the same length.
    std::stable_sort(list.suffixes_.begin(), list.suffixes_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& s : list.suffixes_)
        list.suffix_index_.insert(std::string(strip_trailing_dots(s)));
    return list;
}

bool GeositeList::contains(std::string_view name) const {
    // The exact set is searched with the name unchanged, so "example.com." does not match an exact
    // "example.com".
    if (exact_.find(name) != exact_.end()) return true;
    // Every suffix that could match is one of the name's own suffixes: look those up.
    if (!suffix_index_.empty() && for_each_name_suffix(name, [&](std::string_view s) {
            return suffix_index_.find(s) != suffix_index_.end();
        })) {
        return true;
    }
    for (const auto& re : patterns_) {
        // PartialMatch accepts a match anywhere in the name unless the pattern anchors itself.
        if (RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), *re)) return true;
    }
    return false;
}

}  // namespace zelp::routing
