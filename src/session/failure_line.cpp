/*
 * Builds the prefix followed by the error's display text, or nothing for noise errors unless
 * verbose route lines are on.
 */
#include "session/failure_line.hpp"

namespace zelp::session {

std::optional<std::string> failure_line(std::string_view prefix, const base::ConnError& error,
                                        bool verbose_routes) {
    if (error.is_noise() && !verbose_routes) return std::nullopt;
    std::string line(prefix);
    line += error.display();
    return line;
}

}  // namespace zelp::session
