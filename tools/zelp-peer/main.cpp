// zelp-peer: the reference Zelp server for tests, benchmarks and the demo. One thread per connection;
// a client's failure ends its own connection only.

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "base/diag.hpp"
#include "base/endpoint.hpp"
#include "base/hex.hpp"
#include "base/os_error.hpp"
#include "crypto/x25519.hpp"
#include "peer_options.hpp"
#include "peer_session.hpp"
#include "peer_tls.hpp"
#include "platform/process.hpp"

using namespace zelp;

namespace {

// Logs the message with the tool's prefix and returns exit status 2, the same status main uses for
// bad options.
int fail(const std::string& message) {
    base::diag::line("zelp-peer: " + message);
    return 2;
}

// Reads errno, so it must run right after the failing call, before anything else can change errno.
std::string os_error_now() {
    return base::os_error_text(std::error_code(errno, std::system_category()));
}

}  // namespace

// SIGPIPE is ignored first, so a write to a connection the client has closed fails with an error
// in that connection's thread instead of ending the whole process.
int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    platform::tune_allocator();
    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto options = peer::parse_peer_options(args);
    if (!options) {
        base::diag::line("zelp-peer: " + options.error());
        base::diag::line(std::string(peer::kUsage));
        return 2;
    }
    // One TLS context is built from the options and shared by every connection.
    auto context = peer::TlsContext::create(*options);
    if (!context) return fail(context.error());

    auto endpoint = base::to_endpoint<asio::ip::tcp>(options->listen);
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket: " + os_error_now());
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
        return fail(fmt::format("bind {}: {}", options->listen.to_string(), os_error_now()));
    }
    if (::listen(fd, 512) != 0) return fail("listen: " + os_error_now());
    // Asks the kernel for the address actually bound, so the log line shows the real port, such as
    // one the kernel picked.
    asio::ip::tcp::endpoint bound;
    socklen_t len = static_cast<socklen_t>(bound.capacity());
    ::getsockname(fd, bound.data(), &len);
    bound.resize(len);

    base::diag::line(fmt::format("zelp-peer listening on {}", base::from_endpoint(bound).to_string()));
    // With a reality private key, the matching X25519 public key is derived and logged in hex.
    if (options->reality_private) {
        auto pub = crypto::x25519_public_from_private(*options->reality_private);
        base::diag::line(fmt::format("zelp-peer reality public key {}", base::to_hex(pub)));
    }

    // References to main's locals, which the detached connection threads use while main keeps
    // running.
    const peer::PeerOptions& opts = *options;
    const peer::TlsContext& ctx = **context;
    for (;;) {
        int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // An interrupted call, or a connection aborted before it was taken, is retried rather
            // than ending the listener.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) {
                ::usleep(10000);  // out of descriptors: let connections finish
                continue;
            }
            // Any other accept error ends the server with status 2.
            return fail("accept: " + os_error_now());
        }
        // Frames go out as written, as on the client's side.
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The thread takes the client descriptor; main keeps no handle to it and does not wait for
        // it.
        std::thread([client, &opts, &ctx] { peer::serve_connection(client, opts, ctx); }).detach();
    }
}
