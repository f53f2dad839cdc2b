/*
 * Hands a handler's error to the session's shared failure-line formatter, with the prefix for
 * client connections.
 */
#include "inbound/handler_error.hpp"

#include "session/failure_line.hpp"

namespace zelp::inbound {

std::optional<std::string> handler_error_line(const base::ConnError& error, bool verbose_routes) {
    return session::failure_line("client conn ended: ", error, verbose_routes);
}

}  // namespace zelp::inbound
