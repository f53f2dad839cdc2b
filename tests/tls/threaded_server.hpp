#pragma once
// OpenSSL's TLS 1.3 server on a real loopback TCP socket, in a thread: accepts one connection,
// completes the handshake and runs a script with the SSL object and the raw socket.

#include <openssl/ssl.h>

#include <functional>
#include <thread>

#include "base/bytes.hpp"
#include "tls/pki.hpp"

namespace zelp::tls::testing_peer {

class ThreadedTlsServer {
  public:
    // `server_app_secret` is SERVER_TRAFFIC_SECRET_0, for tests that write records of their own.
    using Script = std::function<void(SSL* ssl, int fd, const base::Bytes& server_app_secret)>;

    explicit ThreadedTlsServer(Script script,
                               testing_pki::Chain chain = testing_pki::make_chain("server.test"));
    ~ThreadedTlsServer();
    // Waits until the script has finished, so a test can read what it recorded.
    void join();
    std::uint16_t port() const { return port_; }
    const testing_pki::Chain& chain() const { return chain_; }

  private:
    static void keylog(const SSL* ssl, const char* line);
    void serve(const Script& script);

    testing_pki::Chain chain_;  // the server's certificate chain
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace zelp::tls::testing_peer
