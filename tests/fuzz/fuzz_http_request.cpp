// The HTTP proxy's head and authority parsers on arbitrary bytes: never a crash, and a parsed plain
// request's forwarded head still ends with the leftover it was given.

#include <cstdlib>
#include <string_view>

#include "inbound/http_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelp::inbound::http;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)parse_authority(text, 80);
    auto end = head_end(text);
    if (!end) return 0;
    std::string_view head = text.substr(0, *end), leftover = text.substr(*end);
    auto request = parse_request(head, leftover);
    if (!request) return 0;
    if (!std::string_view(request->initial_data).ends_with(leftover)) std::abort();
    return 0;
}
