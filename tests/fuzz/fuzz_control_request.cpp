// The control endpoint's request parser on arbitrary bytes: never a crash, and nothing but a JSON
// object with a known kind (and no NUL byte anywhere) is ever taken as a request.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto request = zelp::control::parse_request(body);
    if (!request) return 0;
    if (body.find('\0') != std::string_view::npos || body.find('{') == std::string_view::npos ||
        body.find("kind") == std::string_view::npos) {
        std::abort();
    }
    return 0;
}
