/*
 * Checks an unmasked authentication record field by field and turns the first failure into a typed
 * error whose debug text nests the way the server reports it. The checks run in a fixed order:
 * size, version, padding, identity, then clock.
 */
#include "cloak/auth_check.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cloak/auth_record.hpp"

namespace zelp::cloak {

std::string AuthError::debug_string() const {
    switch (kind) {
        case Kind::EmptyRecord:
            return "EmptyRecord";
        case Kind::TooShort:
            return "InvalidUuid(MalformedRecord(TooShort))";
        case Kind::UnknownVersion:
            return "InvalidUuid(MalformedRecord(UnknownVersion))";
        case Kind::TruncatedPadding:
            return fmt::format(
                "InvalidUuid(MalformedRecord(TruncatedPadding {{ declared: {}, available: {} }}))", a, b);
        case Kind::UnknownUuid:
            return "InvalidUuid(UnknownUuid)";
        case Kind::TimestampOutOfWindow:
            return fmt::format(
                "InvalidUuid(TimestampOutOfWindow {{ record_ts: {}, server_ts: {}, max_skew: {} }})", a, b,
                c);
        case Kind::NoRealitySignal:
            return "NoRealitySignal";
        case Kind::RealitySignalInvalid:
            return "RealitySignalInvalid";
    }
    // Reached only for a kind value outside the listed enumerators.
    return "Unknown";
}

tl::expected<AuthAccepted, AuthError> verify_auth_record(base::ByteView r,
                                                         std::span<const crypto::Uuid> known,
                                                         std::uint64_t server_ts, std::uint64_t max_skew) {
    using K = AuthError::Kind;
    if (r.empty()) return tl::unexpected(AuthError{K::EmptyRecord});
    if (r.size() < kAuthRecordSize) return tl::unexpected(AuthError{K::TooShort});
    if (r[0] != 0x01) return tl::unexpected(AuthError{K::UnknownVersion});
    // Byte 25 is the padding length; the client encoder writes 0, so a client record is exactly 26
    // bytes.
    std::size_t declared = r[25];
    // Counts the bytes after the fixed 26; e.g. 30 bytes with declared 6 gives available 4 and a
    // TruncatedPadding error.
    std::size_t available = r.size() - kAuthRecordSize;
    if (available < declared) return tl::unexpected(AuthError{K::TruncatedPadding, declared, available});
    crypto::Uuid uuid;
    std::copy_n(r.begin() + 1, uuid.size(), uuid.begin());
    if (std::find(known.begin(), known.end(), uuid) == known.end())
        return tl::unexpected(AuthError{K::UnknownUuid});
    std::uint64_t ts = 0;
    // Rebuilds the little-endian clock from bytes 17 to 24, starting at the most significant byte
    // 24; bytes 01 00 00 00 00 00 00 00 give 1.
    for (int i = 7; i >= 0; --i) ts = ts << 8 | r[17 + static_cast<std::size_t>(i)];
    // Absolute difference without unsigned wrap, whichever clock is ahead.
    std::uint64_t skew = ts > server_ts ? ts - server_ts : server_ts - ts;
    if (skew > max_skew) return tl::unexpected(AuthError{K::TimestampOutOfWindow, ts, server_ts, max_skew});
    // The length lets the caller step past the record and its padding to cloak records that follow
    // in the same buffer.
    return AuthAccepted{uuid, kAuthRecordSize + declared};
}

}  // namespace zelp::cloak
