#include "control/request.hpp"

#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace zelp::control {

std::optional<Request> parse_request(std::string_view body) {
    // The parser would take a NUL byte for the end of the input and skip a leading byte-order mark;
    // neither is JSON text, and whatever follows a NUL would go unread.
    if (body.find('\0') != std::string_view::npos || body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    // A member given twice would leave it to the parser which one counts: no request at all.
    bool duplicate = false;
    std::set<std::string> top_level_keys;
    auto check_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key && depth == 1 &&
            !top_level_keys.insert(parsed.get<std::string>()).second) {
            duplicate = true;
        }
        return true;
    };
    // Strict otherwise: invalid UTF-8 in a string, or anything but white space after the object, is a
    // parse error.
    nlohmann::json doc = nlohmann::json::parse(body, check_keys, /*allow_exceptions=*/false);
    if (doc.is_discarded() || duplicate || !doc.is_object()) return std::nullopt;
    auto kind = doc.find("kind");
    if (kind == doc.end() || !kind->is_string()) return std::nullopt;
    const auto& name = kind->get_ref<const std::string&>();

    Request r;
    if (name == "ping") {
        r.kind = RequestKind::Ping;
    } else if (name == "status") {
        r.kind = RequestKind::Status;
    } else if (name == "quit") {
        r.kind = RequestKind::Quit;
    } else if (name == "set_active") {
        auto active = doc.find("active");
        if (active == doc.end() || !active->is_boolean()) return std::nullopt;
        r.kind = RequestKind::SetActive;
        r.active = active->get<bool>();
    } else if (name == "set_mode") {
        auto mode = doc.find("mode");
        if (mode == doc.end() || !mode->is_string()) return std::nullopt;
        const auto& m = mode->get_ref<const std::string&>();
        if (m == "proxy") {
            r.mode = RequestedMode::Proxy;
        } else if (m == "tun") {
            r.mode = RequestedMode::Tun;
        } else {
            return std::nullopt;
        }
        r.kind = RequestKind::SetMode;
    } else {
        return std::nullopt;
    }
    return r;
}

}  // namespace zelp::control
