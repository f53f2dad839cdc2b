#include "inbound/http_request.hpp"

#include <algorithm>
#include <charconv>
#include <span>
#include <vector>

#include "base/text.hpp"

namespace zelp::inbound::http {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        std::size_t start = i;
        while (i < s.size() && !is_space(s[i])) ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

std::optional<std::uint32_t> decimal(std::string_view digits) {
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint32_t v = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), v);
    return v;
}

tqrdx::TargetAddr host_target(std::string_view host, std::uint16_t port) {
    if (auto ip = base::parse_ip(host)) return tqrdx::TargetAddr::from_ip(*ip, port);
    return tqrdx::TargetAddr::from_domain(std::string(host), port);
}

struct HeaderLine {
    std::string_view line;   // as received, without its CRLF
    std::string_view name;   // before the colon
    std::string_view value;  // after it, trimmed
};

// A field value holds no control character but HTAB; CR only ends a line and LF only after CR.
bool line_is_clean(std::string_view line) {
    return std::none_of(line.begin(), line.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

bool is_token_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The lines of a head (which ends with its blank line), without their CRLFs and without the blank
// line; nothing when a line holds a control character or a bare CR or LF.
std::optional<std::vector<std::string_view>> head_lines(std::string_view head) {
    if (!head.ends_with("\r\n\r\n")) return std::nullopt;
    head.remove_suffix(2);
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        std::size_t end = head.find("\r\n");
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view line = head.substr(0, end);
        if (!line_is_clean(line)) return std::nullopt;
        lines.push_back(line);
        head.remove_prefix(end + 2);
    }
    return lines;
}

// Header lines: "name: value" with a token name; a folded line (starting with white space) or one
// without a colon is refused, as either may be read differently by the origin.
std::optional<std::vector<HeaderLine>> parse_headers(std::span<const std::string_view> lines) {
    std::vector<HeaderLine> out;
    out.reserve(lines.size());
    for (std::string_view line : lines) {
        std::size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
        std::string_view name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), is_token_char)) return std::nullopt;
        out.push_back({line, name, trim(line.substr(colon + 1))});
    }
    return out;
}

// Comma-separated list elements, trimmed, empty ones skipped.
template <class Visit>
void for_each_element(std::string_view list, Visit&& visit) {
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view element = trim(list.substr(0, comma));
        if (!element.empty()) visit(element);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

// Headers that belong to the hop from the client to this proxy, never to the origin.
bool is_hop_by_hop(std::string_view name) {
    for (std::string_view h : {"connection", "proxy-connection", "keep-alive", "proxy-authorization",
                               "proxy-authenticate", "te", "trailer", "upgrade"}) {
        if (iequals(name, h)) return true;
    }
    return false;
}

// The framing headers decide where the body ends; a Connection header naming them must not make it
// ambiguous, so they are never removed on its say.
bool is_framing_or_host(std::string_view name) {
    return iequals(name, "host") || iequals(name, "content-length") || iequals(name, "transfer-encoding");
}

// Where the request's body ends, from its framing headers; nothing when the framing is ambiguous.
std::optional<RequestBody> body_framing(const std::vector<HeaderLine>& headers) {
    std::optional<std::uint64_t> length;
    bool has_transfer_encoding = false;
    std::string_view last_coding;
    for (const HeaderLine& h : headers) {
        if (iequals(h.name, "transfer-encoding")) {
            has_transfer_encoding = true;
            for_each_element(h.value, [&](std::string_view coding) { last_coding = coding; });
        } else if (iequals(h.name, "content-length")) {
            std::optional<std::uint64_t> value;
            bool bad = false;
            for_each_element(h.value, [&](std::string_view v) {
                std::uint64_t n = 0;
                auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
                bool digits = std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
                if (ec != std::errc() || end != v.data() + v.size() || !digits || (value && *value != n))
                    bad = true;
                value = n;
            });
            if (bad || !value || (length && *length != *value)) return std::nullopt;
            length = value;
        }
    }
    if (has_transfer_encoding) {
        // With both, the two ends could disagree on where the body stops: refused outright.
        if (length || !iequals(last_coding, "chunked")) return std::nullopt;
        return RequestBody::chunked();
    }
    return length ? RequestBody::length(*length) : RequestBody::none();
}

// The head sent to the origin: the request line in origin form, the received headers less the
// hop-by-hop ones (and those the Connection header names), Host first when the absolute URI gave it,
// and "Connection: close": the origin ends the exchange after one response.
std::string forwarded_head(const ProxyRequest& r, std::string_view request_target,
                           const std::vector<HeaderLine>& headers, std::optional<std::string_view> uri_host) {
    std::vector<std::string_view> named_by_connection;
    for (const HeaderLine& h : headers) {
        if (iequals(h.name, "connection") || iequals(h.name, "proxy-connection")) {
            for_each_element(h.value, [&](std::string_view n) { named_by_connection.push_back(n); });
        }
    }
    auto dropped = [&](const HeaderLine& h) {
        if (is_hop_by_hop(h.name)) return true;
        if (uri_host && iequals(h.name, "host")) return true;
        if (is_framing_or_host(h.name)) return false;
        return std::any_of(named_by_connection.begin(), named_by_connection.end(),
                           [&](std::string_view n) { return iequals(n, h.name); });
    };
    std::string out;
    out.append(r.method).append(" ").append(request_target).append(" ").append(r.version).append("\r\n");
    if (uri_host) out.append("Host: ").append(*uri_host).append("\r\n");
    for (const HeaderLine& h : headers) {
        if (!dropped(h)) out.append(h.line).append("\r\n");
    }
    out.append("Connection: close\r\n\r\n");
    return out;
}

}  // namespace

std::optional<std::size_t> head_end(std::string_view buffer) {
    std::size_t at = buffer.find("\r\n\r\n");
    if (at == std::string_view::npos) return std::nullopt;
    return at + 4;
}

std::optional<tqrdx::TargetAddr> parse_authority(std::string_view text, std::uint16_t default_port) {
    if (auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
    text = trim(text);
    if (text.empty()) return std::nullopt;
    if (base::parse_ipv4(text) || base::parse_ipv6(text)) return host_target(text, default_port);
    if (text.front() == '[') {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        auto ip = base::parse_ipv6(text.substr(1, close - 1));
        if (!ip) return std::nullopt;
        std::string_view after = text.substr(close + 1);
        if (after.empty()) return tqrdx::TargetAddr::from_ip(*ip, default_port);
        if (after.front() != ':') return std::nullopt;
        auto port = decimal(after.substr(1));
        if (!port || *port > 65535) return std::nullopt;
        return tqrdx::TargetAddr::from_ip(*ip, static_cast<std::uint16_t>(*port));
    }
    if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
        auto port = decimal(text.substr(colon + 1));
        if (port && *port >= 1 && *port <= 65535) {
            std::string_view host = text.substr(0, colon);
            if (host.empty()) return std::nullopt;
            return host_target(host, static_cast<std::uint16_t>(*port));
        }
    }
    return host_target(text, default_port);
}

std::optional<ProxyRequest> parse_request(std::string_view head, std::string_view leftover) {
    if (!base::is_valid_utf8(head)) return std::nullopt;
    auto lines = head_lines(head);
    if (!lines || lines->empty()) return std::nullopt;
    auto tokens = split_whitespace(lines->front());
    if (tokens.size() != 3) return std::nullopt;
    ProxyRequest r;
    r.method = tokens[0];
    r.target = tokens[1];
    r.version = tokens[2];
    if (r.version.size() < 5 || !r.version.starts_with("HTTP/")) return std::nullopt;
    auto headers = parse_headers(std::span(*lines).subspan(1));
    if (!headers) return std::nullopt;
    std::optional<std::string_view> host;
    for (const HeaderLine& h : *headers) {
        if (!iequals(h.name, "host")) continue;
        if (host) return std::nullopt;  // two Host headers: which one the origin believes is anyone's guess
        host = h.value;
    }

    if (iequals(r.method, "CONNECT")) {
        auto destination = parse_authority(r.target, kConnectDefaultPort);
        if (!destination) return std::nullopt;
        r.is_connect = true;
        r.destination = std::move(*destination);
        r.initial_data = leftover;
        return r;
    }

    std::string_view target = r.target;
    std::string request_target;
    std::optional<tqrdx::TargetAddr> destination;
    std::optional<std::string_view> uri_host;
    constexpr std::string_view kScheme = "http://";
    if (istarts_with(target, kScheme)) {
        std::string_view after = target.substr(kScheme.size());
        std::size_t end = after.find_first_of("/?#");
        std::string_view authority = after.substr(0, end);
        request_target = end == std::string_view::npos ? "/" : std::string(after.substr(end));
        destination = parse_authority(authority, kPlainDefaultPort);
        // The origin learns the host from the URI, not from whatever Host the client also sent.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        uri_host = authority;
    } else if (target.starts_with('/') || target == "*") {
        request_target = target;
        if (!host) return std::nullopt;
        destination = parse_authority(*host, kPlainDefaultPort);
    }
    if (!destination) return std::nullopt;
    auto body = body_framing(*headers);
    if (!body) return std::nullopt;
    r.destination = std::move(*destination);
    r.initial_data = forwarded_head(r, request_target, *headers, uri_host);
    const std::size_t carried = body->take(leftover);
    r.initial_data.append(leftover.substr(0, carried));
    if (body->failed()) return std::nullopt;
    r.body = *body;
    return r;
}

}  // namespace zelp::inbound::http
