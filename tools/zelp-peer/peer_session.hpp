#pragma once
// One client connection of the reference Zelp server: handshake, authentication, Caps, heartbeats,
// TCP streams and UDP associations.

#include "peer_options.hpp"
#include "peer_tls.hpp"

namespace zelp::peer {

// Serves the accepted socket `fd` until the client leaves; never throws.
void serve_connection(int fd, const PeerOptions& options, const TlsContext& context);

}  // namespace zelp::peer
