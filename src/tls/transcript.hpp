#pragma once
// The handshake transcript. The hash is not known before the ServerHello, so the first messages are
// kept as bytes (two ClientHellos and a HelloRetryRequest at most, plainly concatenated: the protocol's
// servers hash them that way, not with RFC 8446's message_hash); from the ServerHello on only a
// running hash is kept, so a hash of the transcript never re-reads what came before.

#include <memory>
#include <optional>

#include "base/bytes.hpp"
#include "crypto/digest.hpp"

namespace zelp::tls {

class Transcript {
  public:
    void append(base::ByteView message);
    // Fixes the hash; the buffered messages are hashed and dropped.
    void choose_hash(crypto::HashAlg alg);
    // Hash of everything appended so far (after choose_hash).
    base::Bytes hash() const { return running_->digest(); }
    bool hash_chosen() const { return running_ != nullptr; }

  private:
    base::Bytes buffered_;                          // messages before the hash is known
    std::unique_ptr<crypto::RunningHash> running_;  // after choose_hash
};

}  // namespace zelp::tls
