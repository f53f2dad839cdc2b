// A geosite list file of arbitrary content; whatever loads must answer contains() for names taken
// from the same bytes, and its suffix answers must agree with the plain suffix test.

#include <cstdlib>
#include <string>

#include "routing/domain_suffix.hpp"
#include "routing/geosite.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelp::routing;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto list = parse_geosite_text("fuzz", text);
    if (!list) return 0;
    std::size_t start = 0;
    for (int i = 0; i < 8 && start <= text.size(); ++i) {
        std::size_t end = text.find('\n', start);
        std::string name(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        for (char& c : name) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        bool by_suffix = false;
        for (const auto& s : list->suffixes()) by_suffix = by_suffix || suffix_matches(name, s);
        if (by_suffix && !list->contains(name)) std::abort();
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return 0;
}
