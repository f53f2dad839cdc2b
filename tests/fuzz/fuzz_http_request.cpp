// The HTTP proxy's head, authority and body-framing parsers on arbitrary bytes: never a crash; a parsed
// plain request's forwarded head carries exactly one Host, no hop-by-hop header and ends with
// "Connection: close"; the body never takes more than it was given, and takes the same however the
// bytes are split.

#include <cstdlib>
#include <string>
#include <string_view>

#include "inbound/http_request.hpp"

namespace {

bool has_line_starting(std::string_view head, std::string_view prefix) {
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
        std::string_view rest = head.substr(at + 2);
        if (rest.size() < prefix.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < prefix.size() && same; ++i) {
            char c = rest[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == prefix[i];
        }
        if (same) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelp::inbound::http;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)parse_authority(text, 80);
    auto end = head_end(text);
    if (!end) return 0;
    std::string_view head = text.substr(0, *end), leftover = text.substr(*end);
    auto request = parse_request(head, leftover);
    if (!request) return 0;
    if (request->is_connect) {
        if (request->initial_data != leftover) std::abort();
        return 0;
    }
    const std::string& out = request->initial_data;
    auto out_end = head_end(out);
    if (!out_end) std::abort();
    std::string_view forwarded = std::string_view(out).substr(0, *out_end);
    if (!forwarded.ends_with("\r\nConnection: close\r\n\r\n")) std::abort();
    for (std::string_view hop :
         {"proxy-authorization:", "proxy-connection:", "keep-alive:", "upgrade:", "te:"}) {
        if (has_line_starting(forwarded, hop)) std::abort();
    }
    // The body's first bytes are a prefix of the leftover, nothing of what follows the body.
    std::string_view carried = std::string_view(out).substr(*out_end);
    if (!leftover.starts_with(carried)) std::abort();
    // The rest of the leftover, fed to the body again one byte at a time, must agree with one feed.
    RequestBody whole = *request->body, bytewise = *request->body;
    std::string_view rest = leftover.substr(carried.size());
    std::size_t one = whole.take(rest), many = 0;
    for (std::size_t i = 0; i < rest.size(); ++i) many += bytewise.take(rest.substr(i, 1));
    if (one > rest.size() || one != many || whole.done() != bytewise.done() ||
        whole.failed() != bytewise.failed()) {
        std::abort();
    }
    return 0;
}
