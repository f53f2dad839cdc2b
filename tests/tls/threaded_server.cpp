/*
 * Runs a libssl TLS 1.3 server on a loopback TCP socket in its own thread. The constructor binds
 * and listens, then the thread accepts one connection, completes the handshake and hands the SSL,
 * the socket and the captured server application secret to the test's script.
 */
#include "tls/threaded_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/hex.hpp"

namespace zelp::tls::testing_peer {

ThreadedTlsServer::ThreadedTlsServer(Script script, testing_pki::Chain chain) : chain_(std::move(chain)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero, so the system picks one; getsockname reads it back into port_.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The script is moved into the thread, and serve handles a single client.
    thread_ = std::thread([this, script = std::move(script)] { serve(script); });
}

// Joins first; the thread blocks in accept until a client connects.
ThreadedTlsServer::~ThreadedTlsServer() {
    join();
    ::close(listen_fd_);
}

void ThreadedTlsServer::join() {
    if (thread_.joinable()) thread_.join();
}

// Stores the hex SERVER_TRAFFIC_SECRET_0 into the Bytes held at ex_data index 0, or empty bytes
// when the hex is unreadable.
void ThreadedTlsServer::keylog(const SSL* ssl, const char* line) {
    std::string_view l(line);
    constexpr std::string_view kPrefix = "SERVER_TRAFFIC_SECRET_0 ";
    if (!l.starts_with(kPrefix)) return;
    l.remove_prefix(kPrefix.size());
    l.remove_prefix(l.find(' ') + 1);
    *static_cast<base::Bytes*>(SSL_get_ex_data(ssl, 0)) = base::from_hex(l).value_or(base::Bytes{});
}

void ThreadedTlsServer::serve(const Script& script) {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
    SSL_CTX_set_num_tickets(ctx, 0);  // nothing before the test's own records
    SSL_CTX_set_keylog_callback(ctx, &ThreadedTlsServer::keylog);
    SSL_CTX_use_certificate(ctx, chain_.leaf.get());
    SSL_CTX_use_PrivateKey(ctx, chain_.leaf_key.get());
    SSL_CTX_add1_chain_cert(ctx, chain_.intermediate.get());
    SSL* ssl = SSL_new(ctx);
    base::Bytes app_secret;
    SSL_set_ex_data(ssl, 0, &app_secret);
    SSL_set_fd(ssl, fd);
    // The script runs only after a successful accept, by which point app_secret has been filled.
    if (SSL_accept(ssl) == 1) script(ssl, fd, app_secret);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
}

}  // namespace zelp::tls::testing_peer
