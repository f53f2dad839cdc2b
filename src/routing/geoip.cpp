#include "routing/geoip.hpp"

#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.hpp"
#include "base/os_error.hpp"

namespace zelp::routing {

namespace {

// An anonymous in-memory file holding `content`: libmaxminddb opens only by path, and mapping the user's
// file would let an in-place overwrite (or truncation) change answers or end the process with SIGBUS.
tl::expected<int, std::string> memory_file(const std::string& content) {
    int fd = ::memfd_create("geoip", MFD_CLOEXEC);
    if (fd < 0) return tl::unexpected(base::os_error_text(errno));
    if (int err = base::write_all(fd, content); err != 0) {
        ::close(fd);
        return tl::unexpected(base::os_error_text(err));
    }
    return fd;
}

}  // namespace

tl::expected<std::unique_ptr<GeoIpReader>, std::string> GeoIpReader::open(const std::string& path) {
    auto content = base::read_whole_file(path, kMaxGeoIpFileBytes, base::FileKind::RegularOnly);
    if (!content) return tl::unexpected(content.error());
    auto fd = memory_file(*content);
    if (!fd) return tl::unexpected(fd.error());
    std::unique_ptr<GeoIpReader> reader(new GeoIpReader());
    std::string copy = "/proc/self/fd/" + std::to_string(*fd);
    int status = MMDB_open(copy.c_str(), MMDB_MODE_MMAP, &reader->db_);
    ::close(*fd);  // the reader's mapping keeps the memory file alive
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
    if (status != MMDB_SUCCESS || !data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING)
        return std::nullopt;
    std::string code(data.utf8_string, data.data_size);
    for (char& c : code) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return code;
}

}  // namespace zelp::routing
