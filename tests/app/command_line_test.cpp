/*
 * Checks how choose_config_path picks a config path from an argument list, and how FatalError
 * renders its single error line.
 */
#include "app/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/fatal_error.hpp"

namespace zelp::app {
namespace {

// Every argument, including the first, is scanned for the exact token "--config". The first match
// takes the next argument as it is, even when that is "--config" again. With no match, or nothing
// after it, the result is deploy/zelp-client.toml.
TEST(ChooseConfigPath, Table) {
    struct Case {
        std::vector<std::string> args;
        std::string path;
    };
    const Case cases[] = {
        {{"zelp-client"}, "deploy/zelp-client.toml"},
        {{}, "deploy/zelp-client.toml"},
        {{"zelp-client", "--config", "a.toml"}, "a.toml"},
        {{"zelp-client", "--config"}, "deploy/zelp-client.toml"},         // last argument
        {{"zelp-client", "--config=a.toml"}, "deploy/zelp-client.toml"},  // joined form not recognised
        {{"zelp-client", "--config", "a.toml", "--config", "b.toml"}, "a.toml"},  // the first wins
        {{"zelp-client", "--config", "--config", "b.toml"}, "--config"},        // whatever follows the first
        {{"zelp-client", "--CONFIG", "a.toml"}, "deploy/zelp-client.toml"},     // case-sensitive
        {{"zelp-client", "-v", "x", "--config", "a b.toml", "y"}, "a b.toml"},  // others ignored
        {{"--config", "zelp-client"}, "zelp-client"},  // the program path is scanned too
    };
    for (const Case& c : cases)
        EXPECT_EQ(choose_config_path(c.args), c.path) << testing::PrintToString(c.args);
}

// Text from message() is quoted, with inner quotes and backslashes escaped. Text from diagnostic()
// stays unquoted. Both escape a line feed as backslash-n.
TEST(FatalError, ErrorLines) {
    EXPECT_EQ(FatalError::message("pool_max_size must be >= 1").error_line(),
              "Error: \"pool_max_size must be >= 1\"");
    EXPECT_EQ(
        FatalError::message("upstream `a`: mode = \"reality\" requires `masquerade_domain`").error_line(),
        "Error: \"upstream `a`: mode = \\\"reality\\\" requires `masquerade_domain`\"");
    EXPECT_EQ(FatalError::message("routing: unknown upstream `C:\\x`").error_line(),
              "Error: \"routing: unknown upstream `C:\\\\x`\"");
    // A line feed inside a value never splits the line.
    EXPECT_EQ(FatalError::message("duplicate upstream id `a\nb`").error_line(),
              "Error: \"duplicate upstream id `a\\nb`\"");
    EXPECT_EQ(FatalError::diagnostic("failed to parse config \"x\": unknown field `a\nb`").error_line(),
              "Error: failed to parse config \"x\": unknown field `a\\nb`");
}

}  // namespace
}  // namespace zelp::app
