#pragma once
// The accepting side of the authentication record: what a Zelp server verifies once it has unmasked
// the record, and the error kinds it reports (shown in their debug form).

#include <cstdint>
#include <span>
#include <string>
#include <tl/expected.hpp>

#include "base/bytes.hpp"
#include "crypto/uuid.hpp"

namespace zelp::cloak {

struct AuthError {
    enum class Kind {
        EmptyRecord,
        TooShort,              // InvalidUuid(MalformedRecord(TooShort))
        UnknownVersion,        // InvalidUuid(MalformedRecord(UnknownVersion))
        TruncatedPadding,      // InvalidUuid(MalformedRecord(TruncatedPadding { declared, available }))
        UnknownUuid,           // InvalidUuid(UnknownUuid)
        TimestampOutOfWindow,  // InvalidUuid(TimestampOutOfWindow { record_ts, server_ts, max_skew })
        NoRealitySignal,
        RealitySignalInvalid,
    };
    Kind kind;
    std::uint64_t a = 0;  // declared padding, or record_ts
    std::uint64_t b = 0;  // available padding, or server_ts
    std::uint64_t c = 0;  // max_skew

    std::string debug_string() const;
};

struct AuthAccepted {
    crypto::Uuid uuid;       // who connected
    std::size_t length = 0;  // bytes the record used, padding included
};

// `unmasked` holds at least the record; it may continue with the first cloak records. `max_skew` is
// in seconds, either side of `server_ts`.
tl::expected<AuthAccepted, AuthError> verify_auth_record(base::ByteView unmasked,
                                                         std::span<const crypto::Uuid> known,
                                                         std::uint64_t server_ts, std::uint64_t max_skew);

}  // namespace zelp::cloak
