#pragma once

#include <cstdint>
#include <string>

namespace zelp::config {

// A failure of the TOML reader: a syntax error, or a document that does not fit the schema.
struct ReaderError {
    std::string message;     // e.g. "missing field `uuid`"
    std::uint32_t line = 0;  // 1-based position in the file, 0 when unknown
    std::uint32_t column = 0;

    // The message with its position: "{message} at line {line}, column {column}".
    std::string display() const;
};

}  // namespace zelp::config
