/*
 * Walks iproute2 JSON arrays with nlohmann::json and accepts any shape. Text that fails to parse
 * becomes an empty array, and entries that are not objects or members of the wrong type are
 * skipped. parse_ip_routes produces the IpRoute list that default_gateway scans, while
 * devices_with_address reads the address listing on its own.
 */
#include "platform/iproute_json.hpp"

#include <nlohmann/json.hpp>

namespace zelp::platform {

namespace {

using nlohmann::json;

// The JSON array at the top of `text`, or an empty array; never throws.
json top_level_array(std::string_view text) {
    // With exceptions off, bad text parses to a discarded value, which is not an array and so maps
    // to an empty one.
    json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
    return parsed.is_array() ? parsed : json::array();
}

std::optional<std::string> string_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::vector<IpRoute> parse_ip_routes(std::string_view text) {
    std::vector<IpRoute> routes;
    for (const json& entry : top_level_array(text)) {
        if (!entry.is_object()) continue;
        auto dst = string_member(entry, "dst");
        if (!dst) continue;
        // An entry without a string "dst" is dropped earlier; a missing "dev" becomes "".
        IpRoute route{*dst, std::nullopt, string_member(entry, "dev").value_or("")};
        if (auto gateway = string_member(entry, "gateway")) route.gateway = base::parse_ipv4(*gateway);
        routes.push_back(std::move(route));
    }
    return routes;
}

std::optional<base::IpAddr> default_gateway(const std::vector<IpRoute>& routes) {
    for (const IpRoute& route : routes) {
        if (route.dst != "default" && route.dst != "0.0.0.0/0") continue;
        if (route.gateway && *route.gateway != base::IpAddr() && !route.gateway->is_loopback())
            return route.gateway;
    }
    return std::nullopt;
}

std::vector<std::string> devices_with_address(std::string_view text, const base::IpAddr& address) {
    std::vector<std::string> devices;
    for (const json& link : top_level_array(text)) {
        if (!link.is_object()) continue;
        auto name = string_member(link, "ifname");
        auto info = link.find("addr_info");
        if (!name || info == link.end() || !info->is_array()) continue;
        for (const json& a : *info) {
            if (!a.is_object()) continue;
            auto local = string_member(a, "local");
            if (local && base::parse_ipv4(*local) == address) {
                devices.push_back(*name);
                // A device is listed once, however many of its addresses match.
                break;
            }
        }
    }
    return devices;
}

}  // namespace zelp::platform
