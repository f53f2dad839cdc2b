#pragma once
// Requests to the control endpoint: a JSON object whose "kind" names the variant. Anything else (bad
// JSON, trailing content, an unknown or missing kind, a missing or ill-typed member) is no request at
// all, and the connection closes without an answer.

#include <optional>
#include <string_view>

namespace zelp::control {

enum class RequestKind { Ping, Status, SetActive, SetMode, Quit };
enum class RequestedMode { Proxy, Tun };

struct Request {
    RequestKind kind = RequestKind::Ping;
    bool active = false;                        // SetActive only
    RequestedMode mode = RequestedMode::Proxy;  // SetMode only
};

std::optional<Request> parse_request(std::string_view body);

}  // namespace zelp::control
