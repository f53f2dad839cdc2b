/*
 * Covers geosite list files: how a list's tag comes from the file name, how each line form is
 * parsed, which inputs loading refuses, and whether `contains` agrees with a plain reference scan
 * over random lists. Each test that touches disk makes its own `Files` object. That object creates
 * a fresh temporary directory, writes list files into it and removes the directory when it goes
 * out of scope. Because of this, tests can reuse file names such as "r.txt" without seeing each
 * other's files.
 */
#include "routing/geosite.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "routing/domain_suffix.hpp"

namespace zelp::routing {
namespace {

class Files {
  public:
    Files() {
        // `mkdtemp` replaces the trailing XXXXXX in place, so the template has to be a writable
        // array rather than a string literal.
        char tmpl[] = "/tmp/zelp-geosite-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    ~Files() { std::filesystem::remove_all(dir_); }
    std::string write(const std::string& name, std::string_view bytes) const {
        std::string path = (dir_ / name).string();
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Builds a path without creating anything. The tests use it for a missing file and, with an
    // empty name, for the directory itself.
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

  private:
    std::filesystem::path dir_;
};

TEST(Geosite, TagsFromFileNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"lists/streaming-us.txt", "streaming-us"},
        {"ads", "ads"},
        {"/x/.hidden", ".hidden"},
        {"a.b.txt", "a.b"},
        {".hidden.txt", ".hidden"},
        {"..", ".."},
        {"dir/trailing/", "trailing"},
        {"name.", "name"},
        {"list.\xff", "list"},  // only the stem has to be UTF-8
    };
    // The tag is the stem. The last extension is dropped ("a.b.txt" gives "a.b"), a name made only
    // of a leading dot keeps it (".hidden"), and a trailing slash names the last directory.
    for (const auto& [path, tag] : cases) EXPECT_EQ(geosite_tag(path).value(), tag) << path;
    // The empty path, "/" and "dir/." have no stem. "bad\xff.txt" has a stem that is not UTF-8.
    for (const char* bad : {"", "/", "dir/.", "bad\xff.txt"}) {
        EXPECT_EQ(geosite_tag(bad).error(), "filename does not have a UTF-8 stem") << bad;
    }
}

TEST(Geosite, LoadAndContains) {
    Files files;
    // The lines cover a comment, a blank line, surrounding spaces with CRLF, mixed case, an exact
    // name repeated in other case, an unknown prefix ("full:") and a '#' that does not start a
    // line.
    auto path = files.write("mixed.txt",
                            "# comment\r\n"
                            "\n"
                            "  Example.COM  \r\n"
                            "exact:API.example.net\n"
                            "suffix: Shop.Test \n"
                            "regex:^ads[0-9]+\n"
                            "regex:^CAPS\n"
                            "full:plain.test\n"
                            "exact:api.example.net\n"
                            "not # a comment.test");
    auto list = load_geosite_file(path).value();
    EXPECT_EQ(list.tag(), "mixed");
    // "API.example.net" and "api.example.net" are the same after lower-casing, so only one exact
    // entry remains.
    EXPECT_EQ(list.exact_count(), 1u);  // the duplicate exact name is kept once
    EXPECT_EQ(list.pattern_count(), 2u);
    // Four suffixes: "example.com", "shop.test", "full:plain.test" (an unknown prefix leaves the
    // whole line a suffix) and "not # a comment.test".
    ASSERT_EQ(list.suffixes().size(), 4u);
    EXPECT_EQ(list.suffixes().front(), "not # a comment.test");  // longest first
    // Suffixes ignore a trailing dot ("example.com." matches) but exact names do not
    // ("api.example.net." fails). The pattern "^CAPS" keeps its case, so it cannot match the
    // lower-case "caps.test".
    const std::pair<const char*, bool> cases[] = {
        {"example.com", true},        {"a.example.com", true},        {"example.com.", true},
        {"badexample.com", false},    {"api.example.net", true},      {"a.api.example.net", false},
        {"api.example.net.", false},  {"x.shop.test", true},          {"ads1.example.net", true},
        {"xads1.example.net", false}, {"caps.test", false},           {"plain.test", false},
        {"full:plain.test", true},    {"not # a comment.test", true},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(list.contains(name), expected) << name;
}

TEST(Geosite, LoadErrors) {
    Files files;
    auto bad_regex = files.write("bad.txt", "# one\n\nexample.com\nexact:x.test\nregex:(unclosed\n");
    EXPECT_EQ(load_geosite_file(bad_regex).error(), "line 5: invalid regex: missing ): (unclosed");
    auto not_utf8 = files.write("latin1.txt", "ok.test\nbad\xe9.test\n");
    // The index is a byte offset into the whole file. "ok.test\n" takes 8 bytes and "bad" 3 more,
    // so the byte 0xE9 sits at index 11.
    EXPECT_EQ(load_geosite_file(not_utf8).error(), "utf8: invalid utf-8 sequence from index 11");
    EXPECT_EQ(load_geosite_file(files.path("missing.txt")).error(),
              "read: No such file or directory (os error 2)");
    // With an empty name the path is the temporary directory itself, so the read fails as a
    // directory.
    EXPECT_EQ(load_geosite_file(files.path("")).error(), "read: Is a directory (os error 21)");
    EXPECT_EQ(load_geosite_file("/").error(), "filename does not have a UTF-8 stem");
    // A character device is refused by type before any read, which would otherwise never reach end
    // of file.
    EXPECT_EQ(load_geosite_file("/dev/zero").error(), "read: not a regular file");
    std::string fifo = files.path("fifo.txt");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(load_geosite_file(fifo).error(), "read: not a regular file");  // and no wait for a writer
    // A sparse file one byte over the limit is refused.
    std::string huge = files.write("huge.txt", "");
    // Resizing makes the file sparse, so the size check fires without writing 256 MiB to disk.
    std::filesystem::resize_file(huge, kMaxGeositeFileBytes + 1);
    EXPECT_EQ(load_geosite_file(huge).error(), "read: file is larger than 256 MiB");
}

// The specified order of tests, plainly: exact set, suffixes longest first, then the patterns.
bool reference_contains(const std::vector<std::string>& exact, std::vector<std::string> suffixes,
                        std::string_view name) {
    // Exact names are compared byte for byte with no trailing-dot stripping, matching how the
    // loaded list treats them.
    if (std::find(exact.begin(), exact.end(), name) != exact.end()) return true;
    // A stable sort keeps file order among suffixes of equal length, so the first suffix to match
    // is fixed.
    std::stable_sort(suffixes.begin(), suffixes.end(),
                     [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& s : suffixes) {
        std::string_view n = strip_trailing_dots(name), t = strip_trailing_dots(s);
        // A match is the whole name or a suffix at a label boundary. With t "ab", n "a.ab" matches
        // because the byte before is '.', while "xab" fails on 'x'.
        if (n == t || (n.size() > t.size() && n.ends_with(t) && n[n.size() - t.size() - 1] == '.'))
            return true;
    }
    return false;
}

TEST(Geosite, IndexedSuffixesAgreeWithTheScan) {
    Files files;
    // A fixed seed makes a failing round reproducible.
    std::mt19937 rng(7);
    const char* labels[] = {"a", "b", "ab", "x"};
    // One to three labels from four short ones, sometimes with a leading or trailing dot, so names
    // often collide and sit on label boundaries.
    auto make = [&] {
        std::string s;
        std::size_t parts = 1 + rng() % 3;
        for (std::size_t i = 0; i < parts; ++i) s += (i ? "." : "") + std::string(labels[rng() % 4]);
        if (rng() % 4 == 0) s = "." + s;
        if (rng() % 4 == 0) s += ".";
        return s;
    };
    for (int round = 0; round < 200; ++round) {
        std::vector<std::string> exact, suffixes;
        std::string text;
        for (int i = 0; i < 4; ++i) {
            std::string s = make();
            // About one generated entry in three becomes an exact name. The rest are plain suffix
            // lines.
            if (rng() % 3 == 0) {
                exact.push_back(s);
                text += "exact:" + s + "\n";
            } else {
                suffixes.push_back(s);
                text += s + "\n";
            }
        }
        auto list = load_geosite_file(files.write("r.txt", text)).value();
        for (int q = 0; q < 50; ++q) {
            std::string name = make();
            ASSERT_EQ(list.contains(name), reference_contains(exact, suffixes, name))
                << text << "name " << name;
        }
    }
}

}  // namespace
}  // namespace zelp::routing
