#pragma once
// Country lookups in a MaxMind DB file (GeoIP2 / GeoLite2 Country or City) through libmaxminddb. The
// database is opened once and shared read-only; lookups never fail, they just find no country.

#include <maxminddb.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "base/ip_addr.hpp"

namespace zelp::routing {

// Far above any real country or city database (the largest are well under 200 MiB).
inline constexpr std::size_t kMaxGeoIpFileBytes = std::size_t{1} << 30;

class GeoIpReader {
  public:
    // Reads the file once (a failure gives the system's text) and opens the copy in memory
    // (libmaxminddb's text); the file itself is never touched again.
    static tl::expected<std::unique_ptr<GeoIpReader>, std::string> open(const std::string& path);
    ~GeoIpReader();
    GeoIpReader(const GeoIpReader&) = delete;
    GeoIpReader& operator=(const GeoIpReader&) = delete;

    // The record's country iso_code in upper case; nothing without a record, country or code.
    std::optional<std::string> country_code(const base::IpAddr& address) const;

  private:
    GeoIpReader() = default;
    MMDB_s db_{};  // thread-safe for lookups once opened
};

}  // namespace zelp::routing
