#pragma once
// The control endpoint: a long-running task that accepts local clients (own user or root only) and
// answers one framed JSON request per connection.

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "control/control_context.hpp"
#include "control/request.hpp"
#include "platform/control_listener.hpp"

namespace zelp::control {

struct ControlTimings {
    std::chrono::milliseconds quit_delay{150};    // between answering a quit and ending the process
    std::chrono::milliseconds retry_delay{1000};  // before making the listener again after a failure, and
                                                  // after an accept that ran out of descriptors or memory
};

// Ends the process with the given status; the default skips every destructor and exit handler, since
// nothing is stopped first.
using ExitProcess = std::function<void(int)>;
ExitProcess immediate_exit();

// The response to a request other than quit, with its effect applied.
std::string answer_request(const Request& request, const ControlContext& ctx);

// One exchange: a framed request read, answered and the connection closed. Anything malformed closes
// it without a reply.
asio::awaitable<void> serve_control_connection(platform::ControlListener::Socket socket,
                                               std::shared_ptr<const ControlContext> ctx,
                                               ControlTimings timings, ExitProcess exit_process);

// Serves `name` forever, each connection in a task of its own.
asio::awaitable<void> run_control_server(std::shared_ptr<const ControlContext> ctx, std::string name,
                                         ControlTimings timings = {},
                                         ExitProcess exit_process = immediate_exit());

}  // namespace zelp::control
