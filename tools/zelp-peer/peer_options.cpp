/*
 * Parses the reference server's command line into PeerOptions. Three switches stand alone; every
 * other flag takes the next argument as its value, which is checked and converted as it is read,
 * and the first problem ends parsing with an error text. After the loop the options are checked as
 * a whole: a listen address, at least one UUID, and a certificate and key given together or not at
 * all.
 */
#include "peer_options.hpp"

#include <fmt/format.h>

#include <charconv>

#include "base/hex.hpp"

namespace zelp::peer {

namespace {

// Decimal, or hexadecimal after "0x".
template <class T>
std::optional<T> parse_number(std::string_view text) {
    // from_chars does not accept a 0x prefix itself, so the prefix is cut off here; for example,
    // 0x2F gives 47.
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text must be a number: 12abc stops early and is refused, and so are an empty text
    // (including a bare 0x) and a leading minus.
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    // The value must fit the target type: 70000 parses as a u64 but is refused for a u16 such as
    // --max-streams.
    if (value > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(value);
}

}  // namespace

tl::expected<PeerOptions, std::string> parse_peer_options(std::span<const std::string_view> args) {
    PeerOptions o;
    bool have_listen = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view flag = args[i];
        // Consumes the next argument by advancing i; it fails when the flag is the last argument.
        auto value = [&]() -> tl::expected<std::string_view, std::string> {
            if (i + 1 >= args.size()) return tl::unexpected(fmt::format("{} needs a value", flag));
            return args[++i];
        };
        if (flag == "--no-pong") {
            o.no_pong = true;
        } else if (flag == "--silent-after-auth") {
            o.silent_after_auth = true;
        } else if (flag == "--close-before-caps") {
            o.close_before_caps = true;
        } else {
            // The value is taken before the flag is matched. An unknown flag as the last argument
            // therefore reports that it needs a value, while --bogus x gives unknown option
            // --bogus.
            auto v = value();
            if (!v) return tl::unexpected(v.error());
            if (flag == "--listen") {
                auto addr = base::parse_socket_addr(*v);
                if (!addr) return tl::unexpected(fmt::format("--listen: not an ADDR:PORT: {}", *v));
                o.listen = *addr;
                have_listen = true;
            } else if (flag == "--uuid") {
                auto uuid = crypto::parse_uuid(*v);
                if (!uuid) return tl::unexpected(fmt::format("--uuid: {}", uuid.error()));
                // A repeated --uuid adds to the list; any other repeated option keeps its last
                // value.
                o.uuids.push_back(*uuid);
            } else if (flag == "--cert") {
                o.cert_path = *v;
            } else if (flag == "--key") {
                o.key_path = *v;
            } else if (flag == "--name") {
                o.name = *v;
            } else if (flag == "--reality-private-key") {
                auto key = base::from_hex(*v);
                // The hex must decode to exactly 32 bytes.
                if (!key || key->size() != 32)
                    return tl::unexpected(std::string("--reality-private-key: expected 64 hex digits"));
                o.reality_private.emplace();
                std::copy(key->begin(), key->end(), o.reality_private->begin());
            } else if (flag == "--caps-version") {
                auto n = parse_number<std::uint32_t>(*v);
                if (!n) return tl::unexpected(fmt::format("--caps-version: not a u32: {}", *v));
                o.caps_version = *n;
            } else if (flag == "--caps-flags") {
                auto n = parse_number<std::uint32_t>(*v);
                if (!n) return tl::unexpected(fmt::format("--caps-flags: not a u32: {}", *v));
                o.caps_flags = *n;
            } else if (flag == "--max-streams") {
                auto n = parse_number<std::uint16_t>(*v);
                if (!n) return tl::unexpected(fmt::format("--max-streams: not a u16: {}", *v));
                o.max_streams = *n;
            } else {
                return tl::unexpected(fmt::format("unknown option {}", flag));
            }
        }
    }
    if (!have_listen) return tl::unexpected(std::string("--listen is required"));
    if (o.uuids.empty()) return tl::unexpected(std::string("at least one --uuid is required"));
    // Both paths or neither.
    if (o.cert_path.empty() != o.key_path.empty())
        return tl::unexpected(std::string("--cert and --key go together"));
    return o;
}

}  // namespace zelp::peer
