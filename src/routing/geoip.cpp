#include "routing/geoip.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/os_error.hpp"

namespace zelp::routing {

namespace {

// The file must be readable as a whole; this gives the system's own error text when it is not.
std::optional<std::string> read_failure(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return base::os_error_text(std::error_code(errno, std::system_category()));
    char buf[65536];
    while (std::fread(buf, 1, sizeof buf, f) == sizeof buf) {
    }
    int error = std::ferror(f) ? errno : 0;
    std::fclose(f);
    if (error) return base::os_error_text(std::error_code(error, std::system_category()));
    return std::nullopt;
}

}  // namespace

tl::expected<std::unique_ptr<GeoIpReader>, std::string> GeoIpReader::open(const std::string& path) {
    if (auto failure = read_failure(path)) return tl::unexpected(*failure);
    std::unique_ptr<GeoIpReader> reader(new GeoIpReader());
    int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &reader->db_);
    if (status != MMDB_SUCCESS) {
        reader->db_ = MMDB_s{};  // nothing to close
        return tl::unexpected(std::string(MMDB_strerror(status)));
    }
    return reader;
}

GeoIpReader::~GeoIpReader() {
    if (db_.filename) MMDB_close(&db_);
}

std::optional<std::string> GeoIpReader::country_code(const base::IpAddr& address) const {
    sockaddr_storage ss{};
    if (address.is_v4()) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        auto b = address.v4_bytes();
        std::memcpy(&a->sin_addr, b.data(), 4);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        std::memcpy(&a->sin6_addr, address.bytes().data(), 16);
    }
    int mmdb_error = MMDB_SUCCESS;
    auto& db = const_cast<MMDB_s&>(db_);  // the C API takes non-const; lookups do not modify it
    MMDB_lookup_result_s result = MMDB_lookup_sockaddr(&db, reinterpret_cast<sockaddr*>(&ss), &mmdb_error);
    if (mmdb_error != MMDB_SUCCESS || !result.found_entry) return std::nullopt;
    MMDB_entry_data_s data{};
    int status = MMDB_get_value(&result.entry, &data, "country", "iso_code", nullptr);
    if (status != MMDB_SUCCESS || !data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
    std::string code(data.utf8_string, data.data_size);
    for (char& c : code) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return code;
}

}  // namespace zelp::routing
