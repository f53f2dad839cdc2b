#pragma once
// A TUN TCP connection's byte stream as its handler sees it: reads take the application's data from
// the connection task's chunks, writes hand chunks to the task for sending.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <system_error>

#include "base/bytes.hpp"
#include "base/channel.hpp"

namespace zelp::tun {

// Byte chunks between a connection task and its handler: the application's data in order one way
// (app_to_handler), the handler's writes the other way (handler_to_app). An item is (no error, chunk)
// for data, (asio::error::eof, empty) for the clean end of that direction, or
// (asio::error::connection_reset, empty) for its abortive end (the application reset, or the handler's
// far side did: the other end is reset too). The end is an item, not a close: closing a channel in
// Asio 1.22 drops what it still holds. A close (with a cancel, which wakes a sender waiting for room)
// means the receiving side has gone, or that a sender whose reset found no room gave up on what was
// queued.
class DataChannel : public base::Channel<void(std::error_code, base::Bytes)> {
  public:
    using base::Channel<void(std::error_code, base::Bytes)>::basic_concurrent_channel;

    // Bytes of data in the channel: added by the sender before it sends, taken off by the receiver
    // once it has a chunk. Only the application's data towards the handler is counted.
    std::atomic<std::size_t> queued_bytes = 0;
    // The sender offered a window of less than half the bound and wants to hear once the receiver
    // has taken the queue below half again: on_room, set before the flag is first raised, is then
    // called once (on the receiver's thread) and the flag lowered.
    std::atomic<bool> room_wanted = false;
    std::function<void()> on_room;
    // The sender ended cleanly but found the queue full: its end comes once what is queued has been
    // taken (set before the end item is tried, so a receiver that empties the queue sees it).
    std::atomic<bool> end_after_queue = false;
    // Chunks in the channel, counted like queued_bytes (the application's data towards the handler):
    // the window offered must also fit the chunk bound, or segments inside it would be refused.
    std::atomic<std::size_t> queued_chunks = 0;
};

// The application's data waiting for the handler, in chunks of one segment (or one run of segments,
// up to 64 KiB) each, and at most this many bytes of it. When either is full the connection task drops
// the segment unacknowledged, and the application sends it again later.
inline constexpr std::size_t kAppToHandlerChunks = 4096;
inline constexpr std::size_t kAppToHandlerBytes = 16 * 1024 * 1024;
// The handler's writes waiting for the connection task: a writer waits for room, so a fast upstream
// cannot queue more than this many chunks ahead of what the application acknowledges.
inline constexpr std::size_t kHandlerToAppChunks = 64;

// The connection's byte-stream face for its handler. Reads and writes may run at the same time (one
// reader, one writer); each alone is not safe to call concurrently.
class TunTcpStream {
  public:
    TunTcpStream() = default;
    // `app_to_handler`: the receiving side of the application's data; `handler_to_app`: the sending
    // side of the bytes for the application.
    TunTcpStream(std::shared_ptr<DataChannel> app_to_handler, std::shared_ptr<DataChannel> handler_to_app);
    TunTcpStream(TunTcpStream&& other) noexcept;
    TunTcpStream& operator=(TunTcpStream&& other) noexcept;
    TunTcpStream(const TunTcpStream&) = delete;
    TunTcpStream& operator=(const TunTcpStream&) = delete;
    // Ends both directions: the task discards (and still acknowledges) further data, and sends its FIN
    // once what was written has gone out (also when the queue is full: the FIN follows the last chunk).
    ~TunTcpStream();

    // Ends both directions abortively: the task resets the application's connection at once, dropping
    // what is still queued for it. For a relay that did not reach its end.
    void abort();
    // The application's data ended with a reset, not a FIN.
    bool was_reset() const { return reset_seen_; }

    // Fills `into` with the application's bytes in order: from the current chunk and then from chunks
    // already queued, waiting only when nothing is buffered. 0 at the end of the stream (the
    // application's FIN, or the task gone).
    asio::awaitable<std::size_t> read(std::span<std::uint8_t> into);
    // The same as one message of at most `max` bytes, empty at the end of the stream. A lone whole
    // chunk is handed over as it is, without a copy; several are gathered into one buffer.
    asio::awaitable<base::Bytes> read_message(std::size_t max);

    // Queues `chunk` as one piece for the application, waiting for room when the queue is full. Fails
    // with broken pipe when the task has gone or the write side was shut down. An empty chunk does nothing.
    asio::awaitable<std::error_code> write(base::Bytes chunk);
    asio::awaitable<std::error_code> write(base::ByteView bytes);

    // Ends the write side (the task sends its FIN after what was written); repeating it does nothing.
    // Fails with broken pipe when the task has gone.
    asio::awaitable<std::error_code> shutdown();

    // Writes are handed over as they are made: nothing to flush.
    static void flush() {}

    const std::shared_ptr<DataChannel>& app_to_handler() const { return app_to_handler_; }
    const std::shared_ptr<DataChannel>& handler_to_app() const { return handler_to_app_; }

  private:
    void taken(const base::Bytes& chunk);  // a chunk left the channel: its bytes no longer count
    std::size_t take_buffered(std::span<std::uint8_t> into);
    void gather_buffered(base::Bytes& out, std::size_t max);
    bool take_queued_chunk();
    void end();

    std::shared_ptr<DataChannel> app_to_handler_;  // receiving side: the application's data
    std::shared_ptr<DataChannel> handler_to_app_;  // sending side: bytes for the application
    base::Bytes current_;                          // the chunk being read
    std::size_t offset_ = 0;                       // bytes of `current_` already read
    bool read_ended_ = false;                      // the end of the application's data was seen
    bool write_ended_ = false;                     // the end item was queued
    bool reset_seen_ = false;                      // the application's data ended with a reset
};

}  // namespace zelp::tun
