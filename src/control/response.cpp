/*
 * Builds the control endpoint's compact JSON answers. Every response starts as an object whose
 * first member is "kind". ordered_json keeps members in the order they are set, so the field order
 * of the status answer follows the code below.
 */
#include "control/response.hpp"

#include <nlohmann/json.hpp>

namespace zelp::control {

namespace {

using Json = nlohmann::ordered_json;  // members stay in insertion order

// Absent optionals become JSON null, so these keys are always present in the status object.
Json text_or_null(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

std::string dump(const Json& doc) {
    // Compact; a text that is not UTF-8 (none should be) is repaired rather than aborting the answer.
    return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json kind_only(std::string_view kind) {
    Json doc = Json::object();
    doc["kind"] = kind;
    return doc;
}

}  // namespace

std::string encode_pong() {
    return dump(kind_only("pong"));
}

std::string encode_ok() {
    return dump(kind_only("ok"));
}

std::string encode_err(std::string_view message) {
    Json doc = kind_only("err");
    doc["message"] = message;
    return dump(doc);
}

std::string encode_status(const StatusReport& s) {
    Json doc = kind_only("status");
    doc["active"] = s.active;
    doc["mode"] = s.mode;
    doc["default_action"] = s.default_action;
    Json upstreams = Json::array();
    for (const auto& u : s.upstreams) {
        Json entry = Json::object();
        entry["id"] = u.id;
        entry["server"] = u.server;
        entry["warm_connections"] = u.warm_connections;
        entry["last_error"] = text_or_null(u.last_error);
        entry["tls_mode"] = u.tls_mode;
        upstreams.push_back(std::move(entry));
    }
    doc["upstreams"] = std::move(upstreams);
    doc["active_upstream_id"] = text_or_null(s.active_upstream_id);
    Json counters = Json::object();
    // Counter names are taken from base::kCounterNames by index, so each value is keyed by the
    // name at the same position.
    for (std::size_t i = 0; i < base::kCounterCount; ++i)
        counters[std::string(base::kCounterNames[i])] = s.counters[i];
    doc["transport_counters"] = std::move(counters);
    doc["gameboost_warning"] = text_or_null(s.gameboost_warning);
    return dump(doc);
}

}  // namespace zelp::control
