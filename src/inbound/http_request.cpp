#include "inbound/http_request.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/text.hpp"

namespace zelp::inbound::http {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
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
    if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), [](char c) {
            return c >= '0' && c <= '9';
        })) {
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

// The value of the first "Host" header line among the head's lines after the request line.
std::optional<std::string_view> host_header(std::string_view rest_of_head) {
    std::size_t at = 0;
    while (at < rest_of_head.size()) {
        std::size_t end = rest_of_head.find("\r\n", at);
        if (end == std::string_view::npos) end = rest_of_head.size();
        std::string_view line = rest_of_head.substr(at, end - at);
        at = end + 2;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (iequals(line.substr(0, colon), "host")) return trim(line.substr(colon + 1));
    }
    return std::nullopt;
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
    std::size_t line_end = head.find("\r\n");
    if (line_end == std::string_view::npos) line_end = head.size();
    auto tokens = split_whitespace(head.substr(0, line_end));
    if (tokens.size() != 3) return std::nullopt;
    ProxyRequest r;
    r.method = tokens[0];
    r.target = tokens[1];
    r.version = tokens[2];
    if (r.version.size() < 5 || !r.version.starts_with("HTTP/")) return std::nullopt;
    const std::string_view rest_of_head = head.substr(line_end);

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
    constexpr std::string_view kScheme = "http://";
    if (istarts_with(target, kScheme)) {
        std::string_view after = target.substr(kScheme.size());
        std::size_t end = after.find_first_of("/?#");
        std::string_view authority = after.substr(0, end);
        request_target = end == std::string_view::npos ? "/" : std::string(after.substr(end));
        destination = parse_authority(authority, kPlainDefaultPort);
    } else if (target.starts_with('/') || target == "*") {
        request_target = target;
        auto host = host_header(rest_of_head.size() >= 2 ? rest_of_head.substr(2) : rest_of_head);
        if (!host) return std::nullopt;
        destination = parse_authority(*host, kPlainDefaultPort);
    }
    if (!destination) return std::nullopt;
    r.destination = std::move(*destination);
    r.initial_data.reserve(head.size() + leftover.size());
    r.initial_data.append(r.method).append(" ").append(request_target).append(" ").append(r.version);
    r.initial_data.append(rest_of_head).append(leftover);
    return r;
}

}  // namespace zelp::inbound::http
