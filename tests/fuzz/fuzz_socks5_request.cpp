// The SOCKS5 greeting and request parsers on arbitrary bytes, fed the way the server reads them: each
// step asks for more than it has and never for more than the longest message; a parsed request is
// exactly the bytes it was read from, and bytes after it do not change it.

#include <algorithm>
#include <cstdlib>
#include <variant>

#include "inbound/socks5_messages.hpp"

namespace {

using namespace zelp;
using namespace zelp::inbound::socks5;

// Feeds `parse` growing prefixes of `in` as the server would; the outcome and the bytes it took, or
// nothing when `in` ends first.
template <class Parse>
auto feed(base::ByteView in, std::size_t limit, Parse parse, std::size_t& used)
    -> std::optional<decltype(parse(in))> {
    used = 0;
    for (;;) {
        auto outcome = parse(in.first(used));
        const auto* need = std::get_if<NeedBytes>(&outcome);
        if (need == nullptr) return outcome;
        if (need->total <= used || need->total > limit) std::abort();
        if (need->total > in.size()) return std::nullopt;
        used = need->total;
    }
}

base::Bytes encode(const Request& r) {
    base::Bytes out = {kVersion, static_cast<std::uint8_t>(r.command), 0,
                       static_cast<std::uint8_t>(r.target.kind)};
    switch (r.target.kind) {
        case tqrdx::TargetAddr::Kind::Ipv4:
            out.insert(out.end(), r.target.ip.begin(), r.target.ip.begin() + 4);
            break;
        case tqrdx::TargetAddr::Kind::Ipv6:
            out.insert(out.end(), r.target.ip.begin(), r.target.ip.end());
            break;
        case tqrdx::TargetAddr::Kind::Domain:
            out.push_back(static_cast<std::uint8_t>(r.target.domain.size()));
            out.insert(out.end(), r.target.domain.begin(), r.target.domain.end());
            break;
    }
    out.push_back(static_cast<std::uint8_t>(r.target.port >> 8));
    out.push_back(static_cast<std::uint8_t>(r.target.port));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    base::ByteView in(data, size);
    std::size_t used = 0;
    auto greeting = feed(in, kMaxGreeting, parse_greeting, used);
    if (!greeting) return 0;
    // The request follows the greeting whatever it chose, so every greeting leads into the request parser.
    base::ByteView rest = in.subspan(used);
    auto request = feed(rest, kMaxRequest, parse_request, used);
    if (!request) return 0;
    const auto* parsed = std::get_if<Request>(&*request);
    if (parsed == nullptr) return 0;
    base::Bytes again = encode(*parsed);
    if (again.size() != used || !std::equal(again.begin(), again.end(), rest.begin())) std::abort();
    auto whole = parse_request(rest);  // the client's first data after the request
    const auto* same = std::get_if<Request>(&whole);
    if (same == nullptr || same->command != parsed->command || same->target != parsed->target) std::abort();
    return 0;
}
