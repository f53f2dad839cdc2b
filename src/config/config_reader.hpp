#pragma once
// Reading the configuration file's text into `ClientConfig`.

#include <string_view>
#include <tl/expected.hpp>

#include "config/client_config.hpp"
#include "config/reader_error.hpp"

namespace zelp::config {

// `text` must already be valid UTF-8. Syntax errors, unknown keys, missing required keys, values of the
// wrong type or width and unknown enumeration spellings all fail with the position of the offence.
tl::expected<ClientConfig, ReaderError> parse_client_config(std::string_view text);

}  // namespace zelp::config
