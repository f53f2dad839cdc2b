#pragma once
// The stream multiplexer of one cloak connection. A dispatcher owns the transport: one reader coroutine
// (records in, frames to the core, its outcomes carried out) and one writer coroutine (the outgoing
// queue out), awaited with the keep-alive by one task on the connection's strand, so no partly read or
// written record is ever cancelled. Everyone else talks to them through queues. The protocol state
// (streams, ids, accounting) is MuxCore's.
//
// Flow control is receive-side byte accounting: at most 1 MiB per stream and 16 MiB per connection may
// be delivered but unread; beyond that the reader stops reading records (TCP backpressure does the rest)
// until a read or a dropped stream makes room.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <tl/expected.hpp>

#include "base/bytes.hpp"
#include "base/ip_addr.hpp"
#include "cloak/cloak_transport.hpp"
#include "mux/delivery_queue.hpp"
#include "mux/mux_core.hpp"
#include "mux/mux_error.hpp"

namespace zelp::mux {

inline constexpr std::size_t kOutgoingQueueFrames = 64;
inline constexpr std::size_t kControlQueueMessages = 16;
inline constexpr std::size_t kInboundQueueStreams = 16;
// The largest stream write: a frame must fit one cloak record (65,535 bytes) with its 9-byte header.
inline constexpr std::size_t kMaxStreamWrite = 65'526;

struct MuxOptions {
    std::chrono::steady_clock::duration keepalive_period = std::chrono::seconds(15);  // empty control frame
    // Unused: a reader stalled on a byte limit is woken when room is made. Kept for existing initialisers.
    std::chrono::steady_clock::duration accounting_retry = std::chrono::milliseconds(2);
    std::chrono::steady_clock::duration flush_deadline =
        std::chrono::seconds(10);       // queued frames after the last handle
    std::uint32_t first_stream_id = 1;  // odd; tests start near the end of the id space
};

namespace detail {
struct Shared;
struct StreamState;
}  // namespace detail

class MuxStream;

// The connection handle. The dispatcher ends when the transport fails, a frame is malformed, or the
// last handle (this object, held by shared_ptr, and every MuxStream) is gone; frames queued by then
// are still written, within MuxOptions::flush_deadline.
class MuxConnection : public std::enable_shared_from_this<MuxConnection> {
  public:
    static std::shared_ptr<MuxConnection> start(std::unique_ptr<cloak::CloakTransport> transport,
                                                std::uint16_t stream_limit, MuxOptions options = {});
    explicit MuxConnection(std::shared_ptr<detail::Shared> shared);
    ~MuxConnection();
    MuxConnection(const MuxConnection&) = delete;
    MuxConnection& operator=(const MuxConnection&) = delete;

    // Registers a stream under the next free odd id and queues its OPEN frame carrying `open_payload`.
    // When the ids are used up (the counter saturated on an id in use) the connection is retired and the
    // open fails with TooManyStreams.
    asio::awaitable<tl::expected<MuxStream, MuxError>> open_mux_stream(base::ByteView open_payload);
    // One control message on stream 0 (waits for room in the outgoing queue).
    asio::awaitable<tl::expected<void, MuxError>> send_control(base::ByteView message);
    // The next control message from the server; nothing once the connection has ended. One consumer.
    asio::awaitable<std::optional<base::Bytes>> recv_control();
    // A stream the server opened, or nothing once the connection has ended.
    asio::awaitable<std::optional<MuxStream>> accept_stream();
    // Returns when the dispatcher has ended.
    asio::awaitable<void> wait_closed();

    // False once the dispatcher ended or the connection was retired.
    bool alive() const;
    // For a connection found dead (an unanswered heartbeat): clears the alive flag at once and ends the
    // connection, so its streams read a reset and their writes fail with Closed now, not when TCP gives
    // up minutes later. An open that races with it fails with Closed. The end reason is Closed.
    void retire();
    std::uint32_t active_streams() const;
    std::uint16_t stream_limit() const;
    // Why the dispatcher ended; nothing while running or after a normal end (all handles dropped).
    std::optional<MuxError> end_reason() const;
    const base::SocketAddr& peer() const;
    cloak::TlsMode mode() const;

  private:
    friend class MuxStream;
    std::shared_ptr<detail::Shared> shared_;
};

class MuxStream {
  public:
    MuxStream(std::shared_ptr<MuxConnection> connection, std::uint32_t id,
              std::shared_ptr<detail::StreamState> state);
    MuxStream(MuxStream&&) noexcept;
    MuxStream& operator=(MuxStream&&) noexcept;
    // Without a FIN sent, tries to queue an RST without waiting; then leaves the stream table.
    ~MuxStream();

    std::uint32_t id() const { return id_; }
    const std::shared_ptr<MuxConnection>& connection() const { return connection_; }

    // The next message, end of stream, or reset. After the end or a reset, reads repeat it (anything the
    // server sent after its FIN is never handed out).
    asio::awaitable<StreamRead> read();
    // One DATA frame; an empty write does nothing. At most kMaxStreamWrite bytes.
    asio::awaitable<tl::expected<void, MuxError>> write(base::ByteView data);
    asio::awaitable<tl::expected<void, MuxError>> write(base::Bytes&& data);
    // Queues one DATA frame only if that needs no wait: true when queued (`data` is then taken); false
    // leaves `data` as it was, for write() to wait or report why. Several messages queued this way
    // leave together, in one burst.
    bool try_write(base::Bytes& data);
    // Queues one FIN, only the first time it is queued (a failed or cancelled attempt can be repeated, and
    // the drop then sends RST).
    asio::awaitable<tl::expected<void, MuxError>> shutdown();

    // Ends the stream abortively: queues an RST even after our FIN (the server then drops its side at
    // once instead of waiting for an end) and leaves the stream table. No read or write may follow it.
    void reset();

  private:
    void release();

    std::shared_ptr<MuxConnection> connection_;  // keeps the dispatcher running
    std::uint32_t id_ = 0;                       // odd for streams we opened
    std::shared_ptr<detail::StreamState>
        state_;              // receive queue and byte counter, shared with the dispatcher
    bool fin_sent_ = false;  // FIN queued: no RST on drop
};

}  // namespace zelp::mux
