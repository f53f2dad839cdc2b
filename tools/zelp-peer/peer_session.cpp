/*
 * Serves one client connection of the reference server. After the TLS handshake it checks an
 * authentication record, sends a Caps control frame on stream 0, then reads framed records in a
 * loop and dispatches control frames, stream opens and stream data. Each TCP stream gets a relay
 * that connects to the target and copies its bytes back as frames; each UDP association gets a
 * dual-stack socket and a relay that wraps every received datagram. Relays run on pooled
 * RelayWorkers threads and share the stream map, each PeerStream and send_frame with the read
 * loop. When the client goes away, run resets every stream and waits for the relays to finish.
 */
#include "peer_session.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/diag.hpp"
#include "base/os_error.hpp"
#include "cloak/auth_check.hpp"
#include "cloak/auth_record.hpp"
#include "cloak/cloak_record.hpp"
#include "cloak/protocol_constants.hpp"
#include "mux/zelp_frame.hpp"
#include "tqrdx/control_frame.hpp"
#include "tqrdx/datagram.hpp"
#include "tqrdx/stream_open.hpp"

namespace zelp::peer {

namespace {

constexpr std::uint64_t kMaxClockSkewSeconds = 120;
// Receive timeout for the TLS handshake and the authentication record; run clears it once the
// client is authenticated.
constexpr int kHandshakeTimeoutSeconds = 10;
// Caps flag bit that makes relay_tcp send an empty data frame once the target has accepted the
// connection.
constexpr std::uint32_t kCapConnectConfirm = 0x20;
constexpr std::size_t kRelayChunk = mux::kMaxFramePayload - mux::kFrameHeaderSize;  // one record's worth

// SO_RCVTIMEO makes blocking reads on the socket fail after that many seconds, and 0 turns the
// limit off. A failing setsockopt is ignored.
void set_receive_timeout(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Formats the client's address for log lines as a.b.c.d:port for IPv4 and [v6]:port for any other
// family, or unknown when getpeername fails.
std::string peer_name(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "unknown";
    char host[INET6_ADDRSTRLEN] = {};
    std::uint16_t port = 0;
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        port = ntohs(a->sin_port);
        return fmt::format("{}:{}", host, port);
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
}

// Addresses of a stream or datagram target (IPv4, IPv6 or a name to look up).
std::vector<sockaddr_storage> resolve(const tqrdx::TargetAddr& target, int socktype) {
    // IP targets give one address without a lookup; a name goes through getaddrinfo, filtered by
    // socktype, and may give several. A failed lookup returns an empty list, which callers treat
    // as unreachable: relay_tcp resets the stream and a datagram is dropped.
    std::vector<sockaddr_storage> out;
    if (target.kind == tqrdx::TargetAddr::Kind::Ipv4) {
        sockaddr_storage ss{};
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(target.port);
        std::memcpy(&a->sin_addr, target.ip.data(), 4);
        out.push_back(ss);
    } else if (target.kind == tqrdx::TargetAddr::Kind::Ipv6) {
        sockaddr_storage ss{};
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(target.port);
        std::memcpy(&a->sin6_addr, target.ip.data(), 16);
        out.push_back(ss);
    } else {
        addrinfo hints{};
        hints.ai_socktype = socktype;
        addrinfo* list = nullptr;
        std::string port = std::to_string(target.port);
        if (::getaddrinfo(target.domain.c_str(), port.c_str(), &hints, &list) != 0) return out;
        for (addrinfo* ai = list; ai; ai = ai->ai_next) {
            sockaddr_storage ss{};
            std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
            out.push_back(ss);
        }
        ::freeaddrinfo(list);
    }
    return out;
}

// Any family other than AF_INET is sized as IPv6.
socklen_t addr_len(const sockaddr_storage& ss) {
    return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Turns a sender address from the dual-stack UDP socket into a target. An IPv4-mapped address
// (::ffff:a.b.c.d) is reported as plain IPv4 built from its last four bytes, matching the IPv4
// targets that to_v6 mapped on the way out.
tqrdx::TargetAddr target_from(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        base::IpAddr::V4Bytes b;
        std::memcpy(b.data(), &a->sin_addr, 4);
        return tqrdx::TargetAddr::from_ip(base::IpAddr::v4(b), ntohs(a->sin_port));
    }
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    base::IpAddr::V6Bytes b;
    std::memcpy(b.data(), &a->sin6_addr, 16);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
        return tqrdx::TargetAddr::from_ip(base::IpAddr::v4({b[12], b[13], b[14], b[15]}),
                                          ntohs(a->sin6_port));
    }
    return tqrdx::TargetAddr::from_ip(base::IpAddr::v6(b), ntohs(a->sin6_port));
}

// IPv4 destinations as mapped addresses, so one dual-stack UDP socket serves both families.
sockaddr_storage to_v6(const sockaddr_storage& ss) {
    if (ss.ss_family != AF_INET) return ss;
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    sockaddr_storage out{};
    auto* b = reinterpret_cast<sockaddr_in6*>(&out);
    b->sin6_family = AF_INET6;
    b->sin6_port = a->sin_port;
    b->sin6_addr.s6_addr[10] = 0xff;
    b->sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&b->sin6_addr.s6_addr[12], &a->sin_addr, 4);
    return out;
}

// Threads that run stream relays, kept after a relay ends and reused for the next one: starting a
// thread (stack mapping, clone) for every stream would cost each new stream more than its connect.
class RelayWorkers {
  public:
    // One pool for the whole process, created on first use.
    static RelayWorkers& instance() {
        static RelayWorkers* workers = new RelayWorkers();  // never destroyed: detached threads use it
        return *workers;
    }
    // Throws when no thread can be started; the job is then not kept.
    void run(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        // After the push, the queue holds this job plus size() − 1 older ones, and a waiting
        // worker is woken only if idle workers outnumber those older jobs. For example, 2 idle
        // with 1 older job gives 2 > 1, so a worker is notified; 1 idle with 1 older job starts a
        // new thread.
        if (idle_ > jobs_.size() - 1) {
            ready_.notify_one();
            return;
        }
        try {
            std::thread([this] { work(); }).detach();
        } catch (...) {
            // Takes back the job just pushed, so it does not run later for a caller that has seen
            // the failure; start_relay then undoes its count.
            jobs_.pop_back();
            throw;
        }
    }

  private:
    static constexpr auto kIdleLife = std::chrono::seconds(30);

    // A worker counts as idle only while it waits. It runs one job at a time with the lock
    // released, and it retires after kIdleLife without work.
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            bool got = ready_.wait_for(lock, kIdleLife, [this] { return !jobs_.empty(); });
            --idle_;
            if (!got) return;  // idle too long: the thread ends
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;  // handed over, not yet taken
    std::size_t idle_ = 0;                    // workers waiting for a job
};

// Shared by the session's map, the relay and the frame handlers; the destructor closes fd when the
// last holder drops it.
struct PeerStream {
    ~PeerStream() {
        if (fd >= 0) ::close(fd);
    }
    std::uint32_t id = 0;
    bool udp = false;
    std::uint32_t assoc_id = 0;  // UDP only
    int fd = -1;                 // target TCP socket or the association's UDP socket

    std::mutex mutex;                // guards the fields below
    bool connected = false;          // TCP: the target accepted
    base::Bytes pending;             // client bytes that arrived before the connect finished
    bool pending_fin = false;        // the client's FIN arrived before the connect finished
    bool client_fin = false;         // the client is done sending
    bool target_fin = false;         // the target is done sending (FIN forwarded)
    // Atomic so that relays can test it between reads without taking mutex.
    std::atomic<bool> reset{false};  // the client reset the stream: say nothing more
};

class Session {
  public:
    Session(int fd, const PeerOptions& options, const TlsContext& context)
        : tls_(context, fd), options_(options), name_(peer_name(fd)), fd_(fd) {}

    void run();

  private:
    bool authenticate();
    bool send_frame(std::uint32_t id, std::uint8_t flags, base::ByteView payload = {});
    bool read_frame(mux::FrameHeader& header, base::Bytes& payload);
    void on_control(const base::Bytes& payload);
    void on_open(std::uint32_t id, const base::Bytes& payload);
    void on_stream_frame(std::uint32_t id, std::uint8_t flags, base::Bytes& payload);
    void relay_tcp(std::shared_ptr<PeerStream> stream, tqrdx::StreamOpen open);
    void relay_udp(std::shared_ptr<PeerStream> stream);
    std::shared_ptr<PeerStream> find(std::uint32_t id);
    void forget(std::uint32_t id);

    TlsChannel tls_;
    const PeerOptions& options_;
    std::string name_;  // the client's address, for log lines
    int fd_;
    std::mutex streams_mutex_;
    std::unordered_map<std::uint32_t, std::shared_ptr<PeerStream>> streams_;
    std::atomic<std::uint32_t> next_assoc_{1};
    // Relays of this session still running; the session waits for them when it ends.
    void start_relay(std::function<void()> relay);
    std::mutex relays_mutex_;
    std::condition_variable relays_done_;
    std::size_t relays_running_ = 0;
};

// The auth record arrives masked with 32 bytes from this TLS session's keying-material exporter. A
// fixed-size record is read, unmasked and possibly extended by padding. It is then verified
// against the allowed UUIDs, the current Unix time and kMaxClockSkewSeconds.
bool Session::authenticate() {
    std::array<std::uint8_t, 32> mask;
    if (!tls_.export_keying_material(cloak::kUuidMaskExporterLabel, cloak::kUuidMaskExporterContext, mask)) {
        base::diag::line(fmt::format("zelp-peer: exporter failed for {}", name_));
        return false;
    }
    base::Bytes record(cloak::kAuthRecordSize);
    if (!tls_.read_exact(record.data(), record.size())) {
        base::diag::line(fmt::format("zelp-peer: refused {}: {}", name_,
                                     cloak::AuthError{cloak::AuthError::Kind::EmptyRecord}.debug_string()));
        return false;
    }
    cloak::apply_auth_mask(record, mask);
    // When the unmasked first byte is 0x01, the byte at offset 25 gives how many padding bytes
    // follow the fixed record; those bytes are read and appended before verification.
    std::size_t padding = record[25];
    if (record[0] == 0x01 && padding > 0) {
        record.resize(cloak::kAuthRecordSize + padding);
        // If the padding cannot be read, the record goes back to its fixed size and verification
        // alone decides.
        if (!tls_.read_exact(record.data() + cloak::kAuthRecordSize, padding))
            record.resize(cloak::kAuthRecordSize);
    }
    auto ok =
        cloak::verify_auth_record(record, options_.uuids, cloak::unix_seconds_now(), kMaxClockSkewSeconds);
    if (!ok) {
        base::diag::line(fmt::format("zelp-peer: refused {}: {}", name_, ok.error().debug_string()));
        return false;
    }
    return true;
}

// The mux header and payload go out as one cloak record in one TLS write. Returns false when the
// record cannot be encoded or the write fails; both the read loop and the relay threads call this
// method.
bool Session::send_frame(std::uint32_t id, std::uint8_t flags, base::ByteView payload) {
    auto header = mux::encode_frame_header({id, flags, static_cast<std::uint32_t>(payload.size())});
    base::Bytes record;
    record.reserve(cloak::kCloakHeaderSize + header.size() + payload.size());
    if (!cloak::encode_cloak_record(header, payload, record)) return false;
    return tls_.write(record);
}

// Reads in four steps: the fixed cloak header, which gives the frame and padding lengths; the mux
// header; the payload; and finally the padding, which is discarded. Any short read or bad header
// returns false, which ends run's read loop.
bool Session::read_frame(mux::FrameHeader& header, base::Bytes& payload) {
    std::array<std::uint8_t, cloak::kCloakHeaderSize> cloak_header;
    if (!tls_.read_exact(cloak_header.data(), cloak_header.size())) return false;
    auto parsed = cloak::parse_cloak_header(cloak_header);
    if (!parsed) {
        base::diag::line(fmt::format("zelp-peer: {}: {}", name_, parsed.error().display()));
        return false;
    }
    std::size_t frame_length = parsed->frame_length;
    std::array<std::uint8_t, mux::kFrameHeaderSize> head;
    // A frame shorter than a mux header reads only frame_length bytes, and decode_frame_header
    // receives both those bytes and frame_length to judge it.
    std::size_t head_length = std::min(frame_length, head.size());
    if (!tls_.read_exact(head.data(), head_length)) return false;
    auto h = mux::decode_frame_header(base::ByteView(head).first(head_length), frame_length);
    if (!h) {
        base::diag::line(fmt::format("zelp-peer: {}: {}", name_, h.error().display()));
        return false;
    }
    header = *h;
    payload.resize(h->length);
    if (!tls_.read_exact(payload.data(), payload.size())) return false;
    std::uint8_t padding[256];
    // Padding is drained in 256-byte pieces; for example, 600 bytes of padding are read as 256,
    // 256 and 88.
    for (std::size_t left = parsed->padding_length; left > 0;) {
        std::size_t n = std::min(left, sizeof padding);
        if (!tls_.read_exact(padding, n)) return false;
        left -= n;
    }
    return true;
}

// Order matters: the handshake and authentication run under the receive timeout, the timeout is
// then removed, and Caps goes out on stream 0 before any frame is read. The test switches in
// PeerOptions stop the session right after authentication or keep it reading without replying.
void Session::run() {
    set_receive_timeout(fd_, kHandshakeTimeoutSeconds);
    if (auto error = tls_.handshake()) {
        base::diag::line(fmt::format("zelp-peer: TLS handshake with {} failed: {}", name_, *error));
        return;
    }
    if (!authenticate()) return;
    set_receive_timeout(fd_, 0);
    if (options_.close_before_caps) return;
    if (options_.silent_after_auth) {
        std::uint8_t sink[4096];
        // Reads and drops one byte at a time until the client closes or the connection fails.
        while (tls_.read_exact(sink, 1)) {
        }
        return;
    }
    // The caps version, flags and stream limit come from the options; the remaining two fields are
    // fixed.
    tqrdx::Caps caps{options_.caps_version, options_.caps_flags, options_.max_streams, 0, 1};
    if (!send_frame(0, mux::kFlagData, encode_control(caps).value())) return;

    mux::FrameHeader header;
    base::Bytes payload;
    // A failure here (no thread for a relay) still ends every stream and waits for the running relays
    // below before it leaves: they use this session.
    std::exception_ptr failure;
    try {
        while (read_frame(header, payload)) {
            // Stream 0 carries control frames; on any other id, an OPEN flag sends the frame to
            // on_open whatever other flags it has.
            if (header.stream_id == 0) {
                if ((header.flags & mux::kFlagData) && !payload.empty()) on_control(payload);
            } else if (header.flags & mux::kFlagOpen) {
                on_open(header.stream_id, payload);
            } else {
                on_stream_frame(header.stream_id, header.flags, payload);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The client is gone: end every stream, then wait for the relays.
    std::unordered_map<std::uint32_t, std::shared_ptr<PeerStream>> streams;
    {
        std::lock_guard lock(streams_mutex_);
        // Works on a copy, so each stream's mutex is taken without holding streams_mutex_, which
        // relays take in forget.
        streams = streams_;
    }
    for (auto& [id, s] : streams) {
        std::lock_guard stream_lock(s->mutex);
        // Setting reset stops relays from sending more, and the shutdown wakes a relay blocked in
        // recv or recvfrom so it can see the flag.
        s->reset = true;
        ::shutdown(s->fd, SHUT_RDWR);
    }
    tls_.close();
    {
        std::unique_lock lock(relays_mutex_);
        // Relays use this session's members, so the Session must not be destroyed before the count
        // reaches zero.
        relays_done_.wait(lock, [this] { return relays_running_ == 0; });
    }
    // A relay-start failure is rethrown only after cleanup, so that serve_connection can log it.
    if (failure) std::rethrow_exception(failure);
}

// The count rises before the job is queued, so run cannot see zero while a relay is queued but not
// yet started. If no worker can take the job, the count is undone and the exception reaches run's
// loop.
void Session::start_relay(std::function<void()> relay) {
    {
        std::lock_guard lock(relays_mutex_);
        ++relays_running_;
    }
    try {
        RelayWorkers::instance().run([this, relay = std::move(relay)]() mutable {
            relay();
            relay = nullptr;  // what the relay holds goes before the session may end
            std::lock_guard lock(relays_mutex_);
            if (--relays_running_ == 0) relays_done_.notify_all();
        });
    } catch (...) {
        std::lock_guard lock(relays_mutex_);
        --relays_running_;
        throw;
    }
}

// Undecodable control frames and any kind other than a heartbeat ping are ignored. A ping is
// answered with a pong carrying the same value unless no_pong is set.
void Session::on_control(const base::Bytes& payload) {
    auto frame = tqrdx::decode_control(payload);
    if (!frame) return;
    if (auto* ping = std::get_if<tqrdx::HeartbeatPing>(&*frame); ping && !options_.no_pong) {
        send_frame(0, mux::kFlagData, encode_control(tqrdx::HeartbeatPong{ping->value}).value());
    }
}

std::shared_ptr<PeerStream> Session::find(std::uint32_t id) {
    std::lock_guard lock(streams_mutex_);
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
}

void Session::forget(std::uint32_t id) {
    std::lock_guard lock(streams_mutex_);
    streams_.erase(id);
}

// Refuses an open that does not decode, that would exceed max_streams, or that reuses a live id.
// RST goes out only when the id is not already live, so a duplicate open does not reset the stream
// that owns the id.
void Session::on_open(std::uint32_t id, const base::Bytes& payload) {
    auto open = tqrdx::decode_stream_open(payload);
    auto stream = std::make_shared<PeerStream>();
    stream->id = id;
    {
        std::lock_guard lock(streams_mutex_);
        if (!open || streams_.size() >= options_.max_streams || streams_.contains(id)) {
            if (!streams_.contains(id)) send_frame(id, mux::kFlagRst);
            return;
        }
        streams_.emplace(id, stream);
    }
    // Command 1 is relayed over TCP; any other command is set up as a UDP association.
    if (open->command == 1) {
        start_relay([this, stream, o = std::move(*open)]() mutable { relay_tcp(stream, std::move(o)); });
        return;
    }
    // A UDP association is ready at once: its socket exists before the next frame is read.
    stream->udp = true;
    // An IPv6 socket with IPV6_V6ONLY off also reaches IPv4 targets through mapped addresses (see
    // to_v6).
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    // Without a socket, the client gets RST and the stream is removed from the map.
    if (fd < 0) {
        send_frame(id, mux::kFlagRst);
        forget(id);
        return;
    }
    stream->fd = fd;
    stream->assoc_id = next_assoc_++;
    send_frame(id, mux::kFlagData, encode_control(tqrdx::UdpAssocReady{stream->assoc_id}).value());
    start_relay([this, stream] { relay_udp(stream); });
}

// Frames for an unknown or already forgotten id are dropped. RST ends handling of the frame;
// otherwise data and then FIN are handled, and one frame may carry both.
void Session::on_stream_frame(std::uint32_t id, std::uint8_t flags, base::Bytes& payload) {
    std::shared_ptr<PeerStream> s = find(id);
    if (!s) return;
    if (flags & mux::kFlagRst) {
        {
            std::lock_guard lock(s->mutex);
            // Set under the stream mutex, so relay_tcp, which stores its socket under the same
            // mutex, either sees reset later or has already stored the fd for this shutdown.
            s->reset = true;
            ::shutdown(s->fd, SHUT_RDWR);
        }
        forget(id);
        return;
    }
    if ((flags & mux::kFlagData) && !payload.empty()) {
        if (s->udp) {
            auto d = tqrdx::decode_datagram(payload);
            if (!d) return;
            // Each datagram is resolved afresh and sent to the first address only; undecodable or
            // unresolvable datagrams are dropped.
            auto addrs = resolve(d->remote, SOCK_DGRAM);
            if (addrs.empty()) return;
            sockaddr_storage to = to_v6(addrs.front());
            ::sendto(s->fd, d->payload.data(), d->payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     addr_len(to));
        } else {
            std::unique_lock lock(s->mutex);
            // Before the connect finishes, data waits in pending. relay_tcp sends it under this
            // same mutex while setting connected, so client bytes keep their order.
            if (!s->connected) {
                s->pending.insert(s->pending.end(), payload.begin(), payload.end());
            } else {
                lock.unlock();
                base::ByteView rest(payload);
                // Sends until the payload is gone, retrying on EINTR and continuing after partial
                // writes; any other failure drops the rest.
                while (!rest.empty()) {
                    ssize_t n = ::send(s->fd, rest.data(), rest.size(), MSG_NOSIGNAL);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) break;
                    rest = rest.subspan(static_cast<std::size_t>(n));
                }
            }
        }
    }
    if (flags & mux::kFlagFin) {
        // For a UDP association, FIN ends it at once, and the shutdown wakes relay_udp.
        if (s->udp) {
            ::shutdown(s->fd, SHUT_RDWR);
            forget(id);
            return;
        }
        // The stream leaves the map only when both sides have finished. relay_tcp makes the same
        // check from the target's side, so whichever side finishes second forgets the stream.
        bool done;
        {
            std::lock_guard lock(s->mutex);
            s->client_fin = true;
            if (s->connected) {
                ::shutdown(s->fd, SHUT_WR);
            } else {
                s->pending_fin = true;
            }
            done = s->target_fin;
        }
        if (done) forget(id);
    }
}

// Runs on a worker thread. It connects to the first resolved address that accepts, hands the
// socket to the stream, then copies target bytes to the client as data frames of at most
// kRelayChunk bytes until either side ends.
void Session::relay_tcp(std::shared_ptr<PeerStream> s, tqrdx::StreamOpen open) {
    int fd = -1;
    for (const sockaddr_storage& addr : resolve(open.target, SOCK_STREAM)) {
        fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len(addr)) == 0) break;
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        // If no address connected, RST is sent unless the client already reset the stream, and the
        // stream then leaves the map.
        if (!s->reset) send_frame(s->id, mux::kFlagRst);
        forget(s->id);
        return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The open's initial data goes out before anything in pending, matching the order in which the
    // client sent it.
    if (!open.initial_data.empty())
        ::send(fd, open.initial_data.data(), open.initial_data.size(), MSG_NOSIGNAL);
    {
        std::lock_guard lock(s->mutex);
        s->fd = fd;
        s->connected = true;
        if (!s->pending.empty()) ::send(fd, s->pending.data(), s->pending.size(), MSG_NOSIGNAL);
        s->pending.clear();
        if (s->pending_fin) ::shutdown(fd, SHUT_WR);
        // A reset that arrived during the connect found no socket to shut down, so it is applied
        // here.
        if (s->reset) ::shutdown(fd, SHUT_RDWR);
    }
    // The connect confirmation: the stream's first data message, empty when the target has said nothing.
    if ((options_.caps_flags & kCapConnectConfirm) && !s->reset) send_frame(s->id, mux::kFlagData);
    base::Bytes buf(kRelayChunk);
    for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // After a reset nothing more is sent, not even FIN or RST.
        if (s->reset) break;
        // Target EOF becomes FIN; the stream leaves the map only if the client has also sent FIN.
        if (n == 0) {
            send_frame(s->id, mux::kFlagFin);
            bool done;
            {
                std::lock_guard lock(s->mutex);
                s->target_fin = true;
                done = s->client_fin;
            }
            if (done) forget(s->id);
            break;
        }
        // A read error resets the stream towards the client.
        if (n < 0) {
            send_frame(s->id, mux::kFlagRst);
            forget(s->id);
            break;
        }
        if (!send_frame(s->id, mux::kFlagData, base::ByteView(buf.data(), static_cast<std::size_t>(n))))
            break;
    }
}

// Runs on a worker thread. Each datagram received on the association's socket goes to the client
// as one data frame carrying the association id and the sender's address. The loop ends on a read
// failure, on a zero return such as after the shutdown from FIN, RST or session end, or once reset
// is set.
void Session::relay_udp(std::shared_ptr<PeerStream> s) {
    int fd = s->fd;
    base::Bytes buf(tqrdx::kMaxDatagramPayload);
    for (;;) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || s->reset) break;
        tqrdx::Datagram d{s->assoc_id, target_from(from), base::Bytes(buf.begin(), buf.begin() + n)};
        auto encoded = tqrdx::encode_datagram(d);
        if (!encoded || !send_frame(s->id, mux::kFlagData, *encoded)) break;
    }
}

}  // namespace

// Entry point for one accepted connection. A std::exception from the Session, including one that
// run rethrows after cleanup, is logged and ends only this connection.
void serve_connection(int fd, const PeerOptions& options, const TlsContext& context) {
    try {
        Session session(fd, options, context);
        session.run();
    } catch (const std::exception& e) {
        base::diag::line(fmt::format("zelp-peer: connection failed: {}", e.what()));
    }
}

}  // namespace zelp::peer
