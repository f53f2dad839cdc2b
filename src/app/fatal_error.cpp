/*
 * Builds the "Error: " line, quoting messages and passing diagnostics through base::single_line.
 */
#include "app/fatal_error.hpp"

#include "base/text.hpp"

namespace zelp::app {

std::string FatalError::error_line() const {
    if (kind_ == Kind::Message) return "Error: " + base::quoted(text_);
    return "Error: " + base::single_line(text_);
}

}  // namespace zelp::app
