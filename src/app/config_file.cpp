/*
 * Turns a path into a parsed client configuration in three checked stages: read, UTF-8 check and
 * parse. Each failure becomes a diagnostic FatalError that names the path.
 */
#include "app/config_file.hpp"

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/text.hpp"
#include "config/config_reader.hpp"

namespace zelp::app {

namespace {

FatalError read_failure(const std::string& path, std::string_view why) {
    return FatalError::diagnostic(fmt::format("failed to read config {}: {}", base::quoted(path), why));
}

}  // namespace

tl::expected<config::ClientConfig, FatalError> load_config_file(const std::string& path) {
    auto text = base::read_whole_file(path, kMaxConfigFileBytes);
    if (!text) return tl::unexpected(read_failure(path, text.error()));
    // The UTF-8 check runs before parsing, so the reader only sees valid text. A failure here uses
    // the read-failure wording, not the parse one.
    if (!base::is_valid_utf8(*text))
        return tl::unexpected(read_failure(path, "stream did not contain valid UTF-8"));
    auto parsed = config::parse_client_config(*text);
    if (!parsed) {
        return tl::unexpected(FatalError::diagnostic(
            fmt::format("failed to parse config {}: {}", base::quoted(path), parsed.error().display())));
    }
    return std::move(*parsed);
}

}  // namespace zelp::app
