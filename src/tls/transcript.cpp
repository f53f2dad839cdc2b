/*
 * Buffers handshake messages until choose_hash picks the algorithm, then feeds that buffer to a
 * running hash and sends every later append straight to it.
 */
#include "tls/transcript.hpp"

namespace zelp::tls {

void Transcript::append(base::ByteView message) {
    if (running_) {
        running_->update(message);
    } else {
        buffered_.insert(buffered_.end(), message.begin(), message.end());
    }
}

void Transcript::choose_hash(crypto::HashAlg alg) {
    running_ = std::make_unique<crypto::RunningHash>(alg);
    running_->update(buffered_);
    buffered_.clear();
    buffered_.shrink_to_fit();
}

}  // namespace zelp::tls
