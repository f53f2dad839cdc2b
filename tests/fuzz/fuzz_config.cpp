// The configuration reader and validation on arbitrary bytes: every input ends in a value or an error.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/text.hpp"
#include "config/config_reader.hpp"
#include "config/validation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!zelp::base::is_valid_utf8(text)) return 0;  // start-up refuses these before parsing
    auto cfg = zelp::config::parse_client_config(text);
    if (!cfg) {
        (void)cfg.error().display();
        return 0;
    }
    auto validated = zelp::config::validate_config(std::move(*cfg), [](std::string_view) {});
    if (!validated) (void)validated.error().message.size();
    return 0;
}
