/*
 * Asks the kernel's socket diagnostics over a netlink socket for the sockets of one protocol bound
 * to one local address and port. `build_request` lays out one dump request in a fixed buffer, with
 * a filter program so the kernel sends only matching entries. `sockets_bound_to` sends it, then
 * reads replies until the done message, turning each entry into a `DiagSocket` through `local_of`.
 * Any send, read, error or interrupted-dump reply makes the whole answer nothing rather than a
 * partial list.
 */
#include "platform/sock_diag.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/file.hpp"

namespace zelp::platform {

namespace {

// The dump request carries a filter program that keeps only sockets bound to `local`, so the kernel
// sends a handful of entries however many sockets the system has. Layout: netlink header, request,
// attribute header, one S_COND operation, its host condition, the address.
struct Request {
    // 128 bytes holds the largest request: for IPv6, 16 header + 56 request + 4 attribute header +
    // 28 program = 104 (IPv4: 92).
    alignas(nlmsghdr) std::uint8_t bytes[128];
    std::size_t size = 0;
};

// The family of `local` picks both the dump's family and the filter's address length, so a v4
// address never asks for v6 sockets.
Request build_request(std::uint8_t protocol, const base::SocketAddr& local) {
    bool v4 = local.ip().is_v4();
    std::size_t addr_len = v4 ? 4 : 16;
    // One operation (4 bytes), one host condition (8) and the address: 16 bytes for IPv4, 28 for
    // IPv6.
    std::size_t program_len = sizeof(inet_diag_bc_op) + sizeof(inet_diag_hostcond) + addr_len;
    constexpr std::size_t kReqAt = NLMSG_HDRLEN;
    constexpr std::size_t kAttrAt = kReqAt + NLMSG_ALIGN(sizeof(inet_diag_req_v2));
    constexpr std::size_t kProgramAt = kAttrAt + RTA_LENGTH(0);

    Request r;
    std::memset(r.bytes, 0, sizeof r.bytes);
    // The message ends at the program's end; nothing follows the attribute.
    r.size = kProgramAt + program_len;

    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(r.size);
    header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // A single request per socket, so the sequence number is never checked on the replies.
    header.nlmsg_seq = 1;
    std::memcpy(r.bytes, &header, sizeof header);

    inet_diag_req_v2 req{};
    req.sdiag_family = v4 ? AF_INET : AF_INET6;
    req.sdiag_protocol = protocol;
    req.idiag_states = ~0u;  // every state
    std::memcpy(r.bytes + kReqAt, &req, sizeof req);

    rtattr attr{};
    attr.rta_type = INET_DIAG_REQ_BYTECODE;
    attr.rta_len = static_cast<unsigned short>(RTA_LENGTH(program_len));
    std::memcpy(r.bytes + kAttrAt, &attr, sizeof attr);

    inet_diag_bc_op op{};
    op.code = INET_DIAG_BC_S_COND;
    // The jump offsets count from this operation: `program_len` lands exactly at the end (match),
    // four past it lands outside (no match).
    op.yes = static_cast<unsigned char>(program_len);      // accept: run off the end
    op.no = static_cast<unsigned short>(program_len + 4);  // reject
    std::memcpy(r.bytes + kProgramAt, &op, sizeof op);

    inet_diag_hostcond cond{};
    cond.family = v4 ? AF_INET : AF_INET6;
    // A full-length prefix makes the condition an exact address match: 32 or 128 bits.
    cond.prefix_len = static_cast<std::uint8_t>(addr_len * 8);
    cond.port = local.port();
    std::memcpy(r.bytes + kProgramAt + sizeof op, &cond, sizeof cond);
    std::memcpy(r.bytes + kProgramAt + sizeof op + sizeof cond, local.ip().bytes().data(), addr_len);
    return r;
}

// Only the source address and port are read; the family picks how many bytes of `idiag_src` are
// real.
base::SocketAddr local_of(const inet_diag_msg& m) {
    std::uint16_t port = ntohs(m.id.idiag_sport);
    if (m.idiag_family == AF_INET) {
        base::IpAddr::V4Bytes b;
        std::memcpy(b.data(), m.id.idiag_src, 4);
        return {base::IpAddr::v4(b), port};
    }
    base::IpAddr::V6Bytes b;
    std::memcpy(b.data(), m.id.idiag_src, 16);
    return {base::IpAddr::v6(b), port};
}

}  // namespace

std::optional<std::vector<DiagSocket>> sockets_bound_to(std::uint8_t protocol,
                                                        const base::SocketAddr& local) {
    // The descriptor closes on every return path through `UniqueFd`.
    base::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) return std::nullopt;

    Request request = build_request(protocol, local);
    std::size_t length = request.size;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent =
            ::sendto(fd.get(), request.bytes, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    // A short send counts as failure, since the kernel must see the whole message.
    if (sent != static_cast<ssize_t>(length)) return std::nullopt;

    std::vector<DiagSocket> found;
    // One dump reply may span many datagrams; each `recv` takes one, and the loop ends only at
    // NLMSG_DONE or a failure.
    alignas(nlmsghdr) std::uint8_t buf[16384];
    for (;;) {
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        const auto total = static_cast<std::size_t>(n);
        for (std::size_t at = 0; at + sizeof(nlmsghdr) <= total;) {
            nlmsghdr h;
            std::memcpy(&h, buf + at, sizeof h);
            // A length shorter than a header or running past the bytes read would make the walk
            // read outside the buffer.
            if (h.nlmsg_len < sizeof h || h.nlmsg_len > total - at) return std::nullopt;  // a torn reply
            const std::uint8_t* body = buf + at + NLMSG_HDRLEN;
            // `at` advances by the aligned length before the checks below, so `continue` moves to
            // the next message.
            const std::size_t body_len = h.nlmsg_len - std::min<std::size_t>(h.nlmsg_len, NLMSG_HDRLEN);
            at += NLMSG_ALIGN(h.nlmsg_len);
            // A dump the kernel saw change under it may have skipped entries.
            if (h.nlmsg_flags & NLM_F_DUMP_INTR) return std::nullopt;
            if (h.nlmsg_type == NLMSG_DONE) {
                int status = 0;
                // The done message may carry a status; a negative one is a kernel error for the
                // dump.
                if (body_len >= sizeof status) std::memcpy(&status, body, sizeof status);
                if (status < 0) return std::nullopt;
                return found;
            }
            if (h.nlmsg_type == NLMSG_ERROR) return std::nullopt;
            // Other message types, or bodies too short for an entry, are skipped rather than
            // failing the dump.
            if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || body_len < sizeof(inet_diag_msg)) continue;
            inet_diag_msg m;
            std::memcpy(&m, body, sizeof m);
            if (m.idiag_family != AF_INET && m.idiag_family != AF_INET6) continue;
            DiagSocket s{local_of(m), m.idiag_uid, m.idiag_inode};
            // The kernel's filter already did this; checked again so that a filter the kernel ignored
            // or read differently can never attribute another socket.
            if (s.local.ip() == local.ip() && s.local.port() == local.port()) found.push_back(s);
        }
    }
}

}  // namespace zelp::platform
