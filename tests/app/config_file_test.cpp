/*
 * Runs load_config_file against real files in a temporary directory for each test, and compares
 * the error line each failure produces; one case loads a valid file.
 */
#include "app/config_file.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace zelp::app {
namespace {

class ConfigFile : public testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep directories apart, so separate tests and
        // concurrent runs never share files; TearDown removes the whole tree.
        dir_ = std::filesystem::temp_directory_path() /
               ("zelp-config-file-" + std::to_string(::getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& bytes) {
        auto path = (dir_ / name).string();
        // Binary mode writes the bytes unchanged, which the non-UTF-8 case depends on.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Turns a load result into text: "<loaded>" on success, otherwise the FatalError line, so one
    // EXPECT_EQ covers both outcomes.
    std::string error_line(const std::string& path) {
        auto r = load_config_file(path);
        return r ? "<loaded>" : r.error().error_line();
    }

    std::filesystem::path dir_;
};

TEST_F(ConfigFile, Errors) {
    std::string missing = (dir_ / "missing.toml").string();
    EXPECT_EQ(error_line(missing),
              "Error: failed to read config \"" + missing + "\": No such file or directory (os error 2)");
    // A directory fails while reading, before any parsing.
    EXPECT_EQ(error_line(dir_.string()),
              "Error: failed to read config \"" + dir_.string() + "\": Is a directory (os error 21)");
    std::string latin1 = write("latin1.toml", "sni = \"caf\xE9\"\n");
    EXPECT_EQ(error_line(latin1),
              "Error: failed to read config \"" + latin1 + "\": stream did not contain valid UTF-8");
    std::string bad = write("bad.toml", "[[upstreams]]\nid = \"a\"\n");
    // A parse failure names the missing field and its position.
    EXPECT_EQ(error_line(bad),
              "Error: failed to parse config \"" + bad + "\": missing field `server` at line 1, column 1");
    // An endless file is refused once it passes the limit.
    EXPECT_EQ(error_line("/dev/zero"),
              "Error: failed to read config \"/dev/zero\": file is larger than 64 MiB");
}

TEST_F(ConfigFile, LoadsAValidFile) {
    auto r = load_config_file(write("ok.toml",
                                    "# comment\n[[upstreams]]\nid = \"a\"\nserver = \"s\"\nsni = \"n\"\n"
                                    "uuid = \"u\"\n"));
    ASSERT_TRUE(r) << r.error().error_line();
    ASSERT_EQ(r->upstreams.size(), 1u);
    EXPECT_EQ(r->upstreams[0].id, "a");
}

}  // namespace
}  // namespace zelp::app
