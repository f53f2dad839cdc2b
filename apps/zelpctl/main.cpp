// zelpctl: one request to the running client's control socket, one reply, printed for people or
// scripts. Arguments and replies are handled in the library beside this file; this is the socket.

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <vector>

#include "base/file.hpp"
#include "control/frame.hpp"
#include "platform/control_listener.hpp"
#include "zelpctl/command_line.hpp"
#include "zelpctl/outcome.hpp"

namespace {

using namespace zelp::zelpctl;
using Clock = std::chrono::steady_clock;

tl::unexpected<ExchangeError> failure(ExchangeFailure kind, int error = 0) {
    return tl::unexpected(ExchangeError{kind, std::error_code(error, std::generic_category())});
}

// Reads exactly `size` bytes before `deadline`. `got` tells how far it came, so the caller can tell
// a connection closed before the reply from one closed inside it.
tl::expected<void, ExchangeError> read_exact(int fd, char* data, std::size_t size, Clock::time_point deadline,
                                             std::size_t& got) {
    got = 0;
    while (got < size) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return failure(ExchangeFailure::TimedOut);
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return failure(ExchangeFailure::Io, errno);
        if (ready == 0) return failure(ExchangeFailure::TimedOut);
        const ssize_t n = ::read(fd, data + got, size - got);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0 && errno == ECONNRESET) return failure(ExchangeFailure::ClosedWithoutReply, errno);
        if (n < 0) return failure(ExchangeFailure::Io, errno);
        if (n == 0) return failure(ExchangeFailure::ClosedWithoutReply);
        got += static_cast<std::size_t>(n);
    }
    return {};
}

tl::expected<void, ExchangeError> send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A peer we may not talk to is closed before it reads a byte.
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET))
            return failure(ExchangeFailure::ClosedWithoutReply, errno);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return failure(ExchangeFailure::TimedOut);
        if (n < 0) return failure(ExchangeFailure::Io, errno);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Connects, sends the framed request and returns the reply body.
tl::expected<std::string, ExchangeError> exchange(const Options& options,
                                                  const zelp::platform::AbstractAddress& address) {
    const auto deadline = Clock::now() + std::chrono::seconds(options.timeout_seconds);
    zelp::base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return failure(ExchangeFailure::Io, errno);
    // Bounds connect (a full listen queue makes it wait) and the send.
    timeval limit{options.timeout_seconds, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.addr), address.length) != 0) {
        const int error = errno;
        if (error == ECONNREFUSED || error == ENOENT) return failure(ExchangeFailure::NotRunning, error);
        if (error == EAGAIN || error == EINPROGRESS) return failure(ExchangeFailure::TimedOut);
        return failure(ExchangeFailure::Io, error);
    }
    // Anyone in this network namespace can take the name first: talk only to our own user's or root's
    // process, as the client itself answers only those.
    ucred server{};
    socklen_t server_len = sizeof server;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &server, &server_len) != 0) {
        return failure(ExchangeFailure::Io, errno);
    }
    if (!zelp::platform::control_peer_allowed(server.uid, ::geteuid()))
        return failure(ExchangeFailure::NotOurServer);
    if (auto sent = send_all(fd.get(), zelp::control::encode_frame(request_body(options.command))); !sent) {
        return tl::unexpected(sent.error());
    }

    std::array<std::uint8_t, 4> prefix{};
    std::size_t got = 0;
    if (auto read =
            read_exact(fd.get(), reinterpret_cast<char*>(prefix.data()), prefix.size(), deadline, got);
        !read) {
        if (read.error().failure == ExchangeFailure::ClosedWithoutReply && got > 0) {
            return failure(ExchangeFailure::CutShort);
        }
        return tl::unexpected(read.error());
    }
    const std::uint32_t length = zelp::control::decode_frame_length(prefix);
    if (length > kMaxReplyLength) return failure(ExchangeFailure::TooLong);
    std::string body(length, '\0');
    if (auto read = read_exact(fd.get(), body.data(), body.size(), deadline, got); !read) {
        if (read.error().failure == ExchangeFailure::ClosedWithoutReply)
            return failure(ExchangeFailure::CutShort);
        return tl::unexpected(read.error());
    }
    return body;
}

void print(std::FILE* stream, const std::string& text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    auto options = parse_arguments(args);
    if (!options) {
        std::fprintf(stderr, "zelpctl: %s\n%s", options.error().c_str(), usage().c_str());
        return kExitUsage;
    }
    if (options->help) {
        print(stdout, usage());
        return kExitDone;
    }
    auto address = zelp::platform::abstract_address(options->socket_name);
    if (!address) {
        std::fprintf(stderr, "zelpctl: the socket name is too long: %s\n", options->socket_name.c_str());
        return kExitUsage;
    }

    auto reply = exchange(*options, *address);
    const Outcome outcome =
        reply ? describe_reply(*options, *reply) : describe_failure(*options, reply.error());
    print(stdout, outcome.out);
    print(stderr, outcome.err);
    return outcome.exit_code;
}
