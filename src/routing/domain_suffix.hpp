#pragma once
// The suffix test shared by rules and geosite lists, and the walk that turns it into hash lookups.

#include <string_view>

namespace zelp::routing {

inline std::string_view strip_trailing_dots(std::string_view s) {
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
}

// Lower-cased name against a lower-cased suffix: equal, or, with trailing dots removed from both,
// equal or a longer name ending in "." + suffix. A leading-dot suffix only matches a name equal to it.
inline bool suffix_matches(std::string_view name, std::string_view suffix) {
    if (name == suffix) return true;
    name = strip_trailing_dots(name);
    suffix = strip_trailing_dots(suffix);
    if (name == suffix) return true;
    return name.size() > suffix.size() && name.ends_with(suffix) &&
           name[name.size() - suffix.size() - 1] == '.';
}

// Calls visit(s) for every stripped suffix s that suffix_matches(name, s) accepts: the stripped name,
// then what follows each of its dots, longest first. Stops when visit returns true.
template <class Visit>
bool for_each_name_suffix(std::string_view name, Visit&& visit) {
    std::string_view n = strip_trailing_dots(name);
    if (visit(n)) return true;
    for (std::size_t i = 0; i < n.size(); ++i) {
        if (n[i] == '.' && visit(n.substr(i + 1))) return true;
    }
    return false;
}

}  // namespace zelp::routing
