/*
 * Drives the client handshake record by record, then carries application data through TlsStream.
 * Reads fill rx_ in bulk, decrypt each record in place and hand out plaintext as views into rx_.
 * Post-handshake messages are reassembled across records: tickets are dropped, and a KeyUpdate
 * turns the read keys at once and is answered before the next write. Writes seal up to sixteen
 * records into one buffer for a single system call.
 */
#include "tls/tls_stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstring>

#include "base/conn_error.hpp"
#include "base/os_error.hpp"

namespace zelp::tls {

namespace {

// The completion comes back as an (error, value) tuple, so socket errors are values rather than
// exceptions.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

StreamError stream_error(StreamError::Kind kind, std::string text) {
    return StreamError{kind, std::move(text)};
}

constexpr std::uint8_t kNewSessionTicket = 4;
constexpr std::uint8_t kKeyUpdate = 24;
constexpr std::uint8_t kAlertCloseNotify = 0;
// A session ticket is at most 2^16 bytes of ticket and 2^16 of extensions; nothing legitimate after
// the handshake is longer.
constexpr std::size_t kMaxPostHandshakeMessage = 4 + 4 + 4 + 256 + 2 + 65535 + 2 + 65535;

// Gives the next application traffic secret as RFC 8446 section 7.2 defines it: Expand-Label with
// "traffic upd", an empty context and the hash length.
crypto::SecretBytes next_traffic_secret(crypto::HashAlg hash, const crypto::SecretBytes& secret) {
    return expand_label(hash, secret, "traffic upd", {}, crypto::hash_length(hash));
}

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, EstablishedKeys keys)
    : socket_(std::move(socket)), keys_(std::move(keys)) {
    rx_.resize(kReceiveBuffer);
    // Allocated with new[] and no initialiser, so the bytes stay uninitialised. It holds sixteen
    // full records plus room for one owed KeyUpdate record.
    write_buffer_.reset(new std::uint8_t[kWriteBuffer]);
}

asio::awaitable<tl::expected<bool, StreamError>> TlsStream::buffer_at_least(std::size_t n) {
    while (rx_end_ - rx_start_ < n) {
        // Data is compacted only when the tail after rx_start_ is too short for n bytes. Since rx_
        // holds four largest records, every n a record needs then fits. The move also shifts bytes
        // an earlier read_view returned, which is why such views last only until the next read.
        if (rx_.size() - rx_start_ < n) {
            std::memmove(rx_.data(), rx_.data() + rx_start_, rx_end_ - rx_start_);
            rx_end_ -= rx_start_;
            rx_start_ = 0;
        }
        auto [ec, got] = co_await socket_.async_read_some(
            asio::buffer(rx_.data() + rx_end_, rx_.size() - rx_end_), kTuple);
        // EOF is a false result rather than an error, so the caller decides whether it came
        // between records or inside one.
        if (ec == asio::error::eof) co_return false;
        if (ec)
            co_return tl::unexpected(
                StreamError{StreamError::Kind::Io, base::os_error_text(ec), base::errno_of(ec)});
        rx_end_ += got;
    }
    co_return true;
}

asio::awaitable<tl::expected<bool, StreamError>> TlsStream::read_record() {
    for (;;) {
        auto have_header = co_await buffer_at_least(kRecordHeaderSize);
        if (!have_header) co_return tl::unexpected(std::move(have_header.error()));
        if (!*have_header) {
            // No buffered bytes at EOF means the peer stopped at a record boundary; a partial
            // header counts as truncation.
            if (rx_end_ == rx_start_) co_return false;  // end of data between records
            co_return tl::unexpected(stream_error(StreamError::Kind::Truncated, "TLS record truncated"));
        }
        const std::uint8_t* header = rx_.data() + rx_start_;
        std::uint8_t type = header[0];
        std::size_t length = static_cast<std::size_t>(header[3] << 8 | header[4]);
        // Checked before the body is buffered, which bounds the record to kRecordHeaderSize +
        // kMaxCiphertext and so always fits rx_.
        if (length > kMaxCiphertext) {
            co_return tl::unexpected(stream_error(StreamError::Kind::TooLarge, "TLS record too large"));
        }
        auto have_body = co_await buffer_at_least(kRecordHeaderSize + length);
        if (!have_body) co_return tl::unexpected(std::move(have_body.error()));
        if (!*have_body)
            co_return tl::unexpected(stream_error(StreamError::Kind::Truncated, "TLS record truncated"));
        // Taken afresh after the second buffer_at_least, which may have moved the bytes to the
        // front of rx_.
        std::uint8_t* record = rx_.data() + rx_start_;
        // Advancing first means a record is never parsed twice. Its bytes stay in rx_ until a
        // later compaction, which keeps plaintext_ valid meanwhile.
        rx_start_ += kRecordHeaderSize + length;

        switch (type) {
            case kContentChangeCipherSpec:
                // Plaintext ChangeCipherSpec records are ignored; they carry nothing to decrypt.
                continue;
            case kContentAlert:
                co_return tl::unexpected(stream_error(StreamError::Kind::Alert, "TLS Alert received"));
            case kContentApplicationData:
                break;
            default:
                co_return tl::unexpected(
                    stream_error(StreamError::Kind::UnexpectedType,
                                 fmt::format("unexpected TLS content type {} in application phase", type)));
        }
        bool empty_inner = false;
        auto opened =
            keys_.read->open(std::span<const std::uint8_t, kRecordHeaderSize>(record, kRecordHeaderSize),
                             std::span<std::uint8_t>(record + kRecordHeaderSize, length), &empty_inner);
        if (!opened) {
            if (empty_inner) continue;  // padding only: nothing to deliver
            co_return tl::unexpected(stream_error(StreamError::Kind::Decrypt, "AEAD decrypt failed"));
        }
        switch (opened->inner_type) {
            case kContentApplicationData:
                // Application data while a handshake message is still partial would mean that
                // message spans records of different types, so it is refused.
                if (!post_handshake_.empty()) {
                    co_return tl::unexpected(
                        stream_error(StreamError::Kind::UnexpectedType,
                                     "post-handshake message cut off by application data"));
                }
                plaintext_ = opened->content;
                co_return true;
            case kContentHandshake:
                if (auto st = handle_post_handshake(opened->content); !st)
                    co_return tl::unexpected(std::move(st.error()));
                continue;
            case kContentAlert:
                // Encrypted, as every alert is now: close_notify ends the data, anything else is fatal.
                if (opened->content.size() == 2 && opened->content[1] == kAlertCloseNotify) {
                    closed_ = true;
                    co_return false;
                }
                co_return tl::unexpected(stream_error(StreamError::Kind::Alert, "TLS Alert received"));
            default:
                break;
        }
        co_return tl::unexpected(stream_error(
            StreamError::Kind::UnexpectedType,
            fmt::format("unexpected TLS content type {} in application phase", opened->inner_type)));
    }
}

tl::expected<void, StreamError> TlsStream::handle_post_handshake(std::span<const std::uint8_t> fragment) {
    auto unexpected = [](std::string text) {
        return tl::unexpected(stream_error(StreamError::Kind::UnexpectedType, std::move(text)));
    };
    post_handshake_.insert(post_handshake_.end(), fragment.begin(), fragment.end());
    std::size_t at = 0;
    while (post_handshake_.size() - at >= 4) {
        const std::uint8_t* m = post_handshake_.data() + at;
        std::size_t length =
            static_cast<std::size_t>(m[1]) << 16 | static_cast<std::size_t>(m[2]) << 8 | m[3];
        // This is checked on the header alone, before the body arrives, so no declared length can
        // make post_handshake_ grow past this bound.
        if (4 + length > kMaxPostHandshakeMessage) return unexpected("post-handshake message too large");
        // An incomplete message waits. For example, a 10-byte fragment declaring length 20 is kept
        // whole until later records bring the other 14 bytes.
        if (post_handshake_.size() - at < 4 + length) break;
        at += 4 + length;
        if (m[0] == kNewSessionTicket) continue;  // no resumption: tickets are dropped
        if (m[0] != kKeyUpdate) return unexpected(fmt::format("unexpected post-handshake message {}", m[0]));
        // A KeyUpdate changes the keys: it must end its record (RFC 8446 section 5.1).
        if (length != 1 || m[4] > 1 || at != post_handshake_.size()) return unexpected("malformed KeyUpdate");
        handle_key_update(m[4] == 1);
    }
    // Handled messages are dropped and any partial one is left at the front for the next fragment.
    post_handshake_.erase(post_handshake_.begin(), post_handshake_.begin() + static_cast<std::ptrdiff_t>(at));
    return {};
}

void TlsStream::handle_key_update(bool update_requested) {
    // The read side turns at once because the records that follow the KeyUpdate use the new keys.
    // The new RecordProtection starts its sequence at zero.
    keys_.read_secret = next_traffic_secret(keys_.hash, keys_.read_secret);
    keys_.read = std::make_unique<RecordProtection>(
        keys_.aead, derive_traffic_keys(keys_.hash, keys_.aead, keys_.read_secret));
    // Answered lazily: the writer sends its own KeyUpdate before its next data (RFC 8446 section 4.6.3).
    if (update_requested) key_update_owed_ = true;
}

void TlsStream::send_owed_key_update() {
    key_update_owed_ = false;
    // The reply carries update_not_requested (0), so the peer does not answer it with a KeyUpdate
    // of its own.
    const std::uint8_t not_requested[] = {kKeyUpdate, 0, 0, 1, 0};
    const base::ByteView piece[] = {not_requested};
    PieceReader from(piece);
    // Sealed under the old write keys at write_length_, which write_pieces has just reset to 0.
    // The keys change only afterwards, so the peer reads the KeyUpdate before switching.
    keys_.write->seal(kContentHandshake, from, sizeof not_requested, write_buffer_.get() + write_length_);
    write_length_ += sealed_record_size(sizeof not_requested);
    keys_.write_secret = next_traffic_secret(keys_.hash, keys_.write_secret);
    keys_.write = std::make_unique<RecordProtection>(
        keys_.aead, derive_traffic_keys(keys_.hash, keys_.aead, keys_.write_secret));
}

asio::awaitable<tl::expected<base::ByteView, StreamError>> TlsStream::read_view(std::size_t max) {
    // This loops because a record may yield no application data, such as one carrying only a
    // session ticket.
    while (plaintext_.empty()) {
        if (closed_) co_return base::ByteView{};
        auto more = co_await read_record();
        if (!more) co_return tl::unexpected(std::move(more.error()));
        if (!*more) co_return base::ByteView{};
    }
    // One record can be handed out over several calls: 5,000 bytes of plaintext read with max
    // 4,096 give 4,096, then 904.
    std::size_t n = std::min(max, plaintext_.size());
    base::ByteView out(plaintext_.data(), n);
    plaintext_ = plaintext_.subspan(n);
    co_return out;
}

asio::awaitable<tl::expected<std::size_t, StreamError>> TlsStream::read_some(std::span<std::uint8_t> out) {
    auto view = co_await read_view(out.size());
    if (!view) co_return tl::unexpected(std::move(view.error()));
    if (!view->empty()) std::memcpy(out.data(), view->data(), view->size());  // empty: no buffer at all
    co_return view->size();
}

asio::awaitable<tl::expected<void, StreamError>> TlsStream::write(base::ByteView data) {
    const base::ByteView piece[] = {data};
    co_return co_await write_pieces(std::span<const base::ByteView>(piece));
}

asio::awaitable<tl::expected<void, StreamError>> TlsStream::write_pieces(
    std::span<const base::ByteView> pieces) {
    PieceReader from(pieces);
    while (from.remaining() > 0) {
        // Each burst starts at the front of write_buffer_. An owed KeyUpdate goes first so that
        // the data after it is sealed under the new keys.
        write_length_ = 0;
        if (key_update_owed_) send_owed_key_update();
        // Each record is as full as it can be: 40,000 bytes become records of 16,384, 16,384 and
        // 7,232 in one write call.
        for (std::size_t i = 0; i < kRecordsPerWrite && from.remaining() > 0; ++i) {
            std::size_t n = std::min(from.remaining(), kMaxPlaintext);
            keys_.write->seal(kContentApplicationData, from, n, write_buffer_.get() + write_length_);
            write_length_ += sealed_record_size(n);
        }
        auto [ec, written] =
            co_await asio::async_write(socket_, asio::buffer(write_buffer_.get(), write_length_), kTuple);
        if (ec)
            co_return tl::unexpected(
                StreamError{StreamError::Kind::Io, base::os_error_text(ec), base::errno_of(ec)});
    }
    co_return tl::expected<void, StreamError>{};
}

asio::awaitable<tl::expected<std::unique_ptr<TlsStream>, HandshakeError>> run_handshake(
    asio::ip::tcp::socket socket, HandshakeConfig config) {
    // Refused before anything is sent: a certificate check with no name to check would pass any name.
    if (config.trust.mode != TrustMode::None && config.server_name.empty()) {
        co_return tl::unexpected(HandshakeError::certificate(std::string(kNoServerNameReason)));
    }
    // The ClientHello is written, then the loop reads one record exactly, lets the handshake
    // consume it and sends what it produced. It stops on a failure or when the handshake is done.
    ClientHandshake handshake(std::move(config));
    base::Bytes hello = handshake.start();
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(hello), kTuple);
    if (wec) co_return tl::unexpected(HandshakeError::io(base::os_error_text(wec), base::errno_of(wec)));

    base::Bytes record;
    record.reserve(kRecordHeaderSize + kMaxCiphertext);
    for (;;) {
        record.resize(kRecordHeaderSize);
        auto [ec, got] = co_await asio::async_read(socket, asio::buffer(record), kTuple);
        if (ec == asio::error::eof) co_return tl::unexpected(HandshakeError::io("early eof"));
        if (ec) co_return tl::unexpected(HandshakeError::io(base::os_error_text(ec), base::errno_of(ec)));
        // Only the length is taken from the header here, and it is bounded before the body is
        // read, so `record` never outgrows its reservation.
        std::size_t length = static_cast<std::size_t>(record[3] << 8 | record[4]);
        if (length > kMaxCiphertext)
            co_return tl::unexpected(HandshakeError::io(fmt::format("TLS record too large: {}", length)));
        record.resize(kRecordHeaderSize + length);
        auto [bec, bgot] = co_await asio::async_read(
            socket, asio::buffer(record.data() + kRecordHeaderSize, length), kTuple);
        if (bec == asio::error::eof) co_return tl::unexpected(HandshakeError::io("early eof"));
        if (bec) co_return tl::unexpected(HandshakeError::io(base::os_error_text(bec), base::errno_of(bec)));

        auto step = handshake.handle_record(
            std::span<const std::uint8_t, kRecordHeaderSize>(record.data(), kRecordHeaderSize),
            std::span<std::uint8_t>(record.data() + kRecordHeaderSize, length));
        if (!step) co_return tl::unexpected(std::move(step.error()));
        // Output is sent before after_send is checked, so a message the handshake queued together
        // with a failure still reaches the peer before the error is returned.
        if (!step->to_send.empty()) {
            auto [sec, sn] = co_await asio::async_write(socket, asio::buffer(step->to_send), kTuple);
            if (sec)
                co_return tl::unexpected(HandshakeError::io(base::os_error_text(sec), base::errno_of(sec)));
        }
        if (step->after_send) co_return tl::unexpected(std::move(*step->after_send));
        // The socket and the keys move into the stream; `handshake` is not used after take_keys.
        if (step->done) co_return std::make_unique<TlsStream>(std::move(socket), handshake.take_keys());
    }
}

}  // namespace zelp::tls
