// GeoIP lookups against databases written at test time by MaxMind's own writer
// (libmaxmind-db-writer-perl), an independent producer of the format.

#include "routing/geoip.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "routing/rule_set.hpp"
#include "routing_fixture.hpp"

namespace zelp::routing {
namespace {

using namespace testing_fixture;

class GeoIpDatabase : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/zelp-geoip-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        path_ = dir_ + "/test.mmdb";
        std::string command = std::string("perl ") + ZELP_MMDB_WRITER + " " + path_;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
    static std::string dir_, path_;
};
std::string GeoIpDatabase::dir_, GeoIpDatabase::path_;

TEST_F(GeoIpDatabase, CountryCodes) {
    auto reader = GeoIpReader::open(path_).value();
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"81.2.69.160", "GB"},            // IPv4 in an IPv6 database
        {"::ffff:81.2.69.160", "GB"},     // the same network through the mapped form
        {"2001:db8::1", "DE"},            // stored in lower case
        {"10.0.0.1", std::nullopt},       // no record
        {"89.160.20.128", std::nullopt},  // a record without country
        {"175.16.199.1", std::nullopt},   // a country without iso_code
    };
    for (const auto& [ip, code] : cases) EXPECT_EQ(reader->country_code(*base::parse_ip(ip)), code) << ip;
}

TEST_F(GeoIpDatabase, OpenErrors) {
    std::string text_file = dir_ + "/not.mmdb";
    std::ofstream(text_file) << "this is not a database\n";
    EXPECT_EQ(GeoIpReader::open(text_file).error(), MMDB_strerror(MMDB_INVALID_METADATA_ERROR));
    EXPECT_EQ(GeoIpReader::open(dir_ + "/missing.mmdb").error(), "No such file or directory (os error 2)");
    // Neither a device nor a FIFO is read (one would never end, the other waits for a writer).
    EXPECT_EQ(GeoIpReader::open("/dev/zero").error(), "not a regular file");
    std::string fifo = dir_ + "/fifo.mmdb";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(GeoIpReader::open(fifo).error(), "not a regular file");
    EXPECT_EQ(GeoIpReader::open(dir_).error(), "Is a directory (os error 21)");
}

// The database lives in memory from the start: the file can be overwritten in place (which truncates
// it) without changing an answer or faulting the process.
TEST_F(GeoIpDatabase, OverwritingTheFileChangesNothing) {
    std::string copy = dir_ + "/copy.mmdb";
    std::filesystem::copy_file(path_, copy, std::filesystem::copy_options::overwrite_existing);
    auto reader = GeoIpReader::open(copy).value();
    EXPECT_EQ(reader->country_code(*base::parse_ip("81.2.69.160")), "GB");
    std::ofstream(copy, std::ios::trunc) << "garbage";
    EXPECT_EQ(reader->country_code(*base::parse_ip("81.2.69.160")), "GB");
    EXPECT_EQ(reader->country_code(*base::parse_ip("2001:db8::1")), "DE");
    std::filesystem::remove(copy);
    EXPECT_EQ(reader->country_code(*base::parse_ip("81.2.69.160")), "GB");
}

TEST_F(GeoIpDatabase, RulesByCountry) {
    auto routing =
        routing_of({rule().geoip({" gb "}).to("block"), rule().geoip({"De"}).cidr({"2001:db8::/16"})});
    routing.geoip_db_path = path_;
    auto set = RuleSet::compile(routing, upstream_ids(), {}, GeoIpReader::open(path_).value()).value();
    EXPECT_EQ(set.rules()[0].countries, std::vector<std::string>{"GB"});
    auto decide = [&](const char* ip) { return set.match(addr(ip), 443, std::nullopt); };
    EXPECT_EQ(decide("81.2.69.1").rule, 0u);
    EXPECT_EQ(decide("81.2.69.1").kind, MatchKind::GeoIp);
    // Found through its network, the rule also needs its country: DE for the database's lower-case "de".
    EXPECT_EQ(decide("2001:db8::5").rule, 1u);
    EXPECT_EQ(decide("2001:db8::5").kind, MatchKind::Cidr);
    EXPECT_FALSE(decide("2001:dead::5").rule.has_value());
    EXPECT_FALSE(decide("10.0.0.1").rule.has_value());  // private range: no country, default action
    EXPECT_FALSE(
        set.match(name("gb.example"), 443, std::nullopt).rule.has_value());  // names never reach GeoIP
}

}  // namespace
}  // namespace zelp::routing
