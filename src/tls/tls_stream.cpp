#include "tls/tls_stream.hpp"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/os_error.hpp"

namespace zelp::tls {

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

StreamError stream_error(StreamError::Kind kind, std::string text) { return StreamError{kind, std::move(text)}; }

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, EstablishedKeys keys)
    : socket_(std::move(socket)), keys_(std::move(keys)) {
    rx_.resize(kReceiveBuffer);
    write_buffer_.reserve(4 * (kRecordHeaderSize + kMaxPlaintext + 1 + crypto::kAeadTagSize));
}

asio::awaitable<tl::expected<bool, StreamError>> TlsStream::buffer_at_least(std::size_t n) {
    while (rx_end_ - rx_start_ < n) {
        if (rx_.size() - rx_start_ < n) {
            std::memmove(rx_.data(), rx_.data() + rx_start_, rx_end_ - rx_start_);
            rx_end_ -= rx_start_;
            rx_start_ = 0;
        }
        auto [ec, got] = co_await socket_.async_read_some(asio::buffer(rx_.data() + rx_end_, rx_.size() - rx_end_), kTuple);
        if (ec == asio::error::eof) co_return false;
        if (ec) co_return tl::unexpected(stream_error(StreamError::Kind::Io, base::os_error_text(ec)));
        rx_end_ += got;
    }
    co_return true;
}

asio::awaitable<tl::expected<bool, StreamError>> TlsStream::read_record() {
    for (;;) {
        auto have_header = co_await buffer_at_least(kRecordHeaderSize);
        if (!have_header) co_return tl::unexpected(std::move(have_header.error()));
        if (!*have_header) {
            if (rx_end_ == rx_start_) co_return false;  // end of data between records
            co_return tl::unexpected(stream_error(StreamError::Kind::Truncated, "TLS record truncated"));
        }
        const std::uint8_t* header = rx_.data() + rx_start_;
        std::uint8_t type = header[0];
        std::size_t length = static_cast<std::size_t>(header[3] << 8 | header[4]);
        if (length > kMaxCiphertext) {
            co_return tl::unexpected(stream_error(StreamError::Kind::TooLarge, "TLS record too large"));
        }
        auto have_body = co_await buffer_at_least(kRecordHeaderSize + length);
        if (!have_body) co_return tl::unexpected(std::move(have_body.error()));
        if (!*have_body) co_return tl::unexpected(stream_error(StreamError::Kind::Truncated, "TLS record truncated"));
        std::uint8_t* record = rx_.data() + rx_start_;
        rx_start_ += kRecordHeaderSize + length;

        switch (type) {
            case kContentChangeCipherSpec: continue;
            case kContentAlert:
                co_return tl::unexpected(stream_error(StreamError::Kind::Alert, "TLS Alert received"));
            case kContentApplicationData: break;
            default:
                co_return tl::unexpected(stream_error(StreamError::Kind::UnexpectedType,
                                                      fmt::format("unexpected TLS content type {} in application phase", type)));
        }
        bool empty_inner = false;
        auto opened = keys_.read->open(std::span<const std::uint8_t, kRecordHeaderSize>(record, kRecordHeaderSize),
                                       std::span<std::uint8_t>(record + kRecordHeaderSize, length),
                                       &empty_inner);
        if (!opened) {
            if (empty_inner) continue;  // padding only: nothing to deliver
            co_return tl::unexpected(stream_error(StreamError::Kind::Decrypt, "AEAD decrypt failed"));
        }
        if (opened->inner_type != kContentApplicationData) continue;  // post-handshake messages are dropped
        plaintext_ = opened->content;
        co_return true;
    }
}

asio::awaitable<tl::expected<std::size_t, StreamError>> TlsStream::read_some(std::span<std::uint8_t> out) {
    while (plaintext_.empty()) {
        auto more = co_await read_record();
        if (!more) co_return tl::unexpected(std::move(more.error()));
        if (!*more) co_return std::size_t{0};
    }
    std::size_t n = std::min(out.size(), plaintext_.size());
    std::memcpy(out.data(), plaintext_.data(), n);
    plaintext_ = plaintext_.subspan(n);
    co_return n;
}

asio::awaitable<tl::expected<void, StreamError>> TlsStream::write(base::ByteView data) {
    // Up to four records are sealed into one buffer and written with one call: a whole cloak record
    // (at most 65,539 bytes) then costs one system call, not four.
    constexpr std::size_t kRecordsPerWrite = 4;
    while (!data.empty()) {
        write_buffer_.clear();
        for (std::size_t i = 0; i < kRecordsPerWrite && !data.empty(); ++i) {
            std::size_t n = std::min(data.size(), kMaxPlaintext);
            keys_.write->seal(kContentApplicationData, data.subspan(0, n), write_buffer_);
            data = data.subspan(n);
        }
        auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(write_buffer_), kTuple);
        if (ec) co_return tl::unexpected(stream_error(StreamError::Kind::Io, base::os_error_text(ec)));
    }
    co_return tl::expected<void, StreamError>{};
}

asio::awaitable<tl::expected<std::unique_ptr<TlsStream>, HandshakeError>> run_handshake(asio::ip::tcp::socket socket,
                                                                                        HandshakeConfig config) {
    ClientHandshake handshake(std::move(config));
    base::Bytes hello = handshake.start();
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(hello), kTuple);
    if (wec) co_return tl::unexpected(HandshakeError::io(base::os_error_text(wec)));

    base::Bytes record;
    record.reserve(kRecordHeaderSize + kMaxCiphertext);
    for (;;) {
        record.resize(kRecordHeaderSize);
        auto [ec, got] = co_await asio::async_read(socket, asio::buffer(record), kTuple);
        if (ec == asio::error::eof) co_return tl::unexpected(HandshakeError::io("early eof"));
        if (ec) co_return tl::unexpected(HandshakeError::io(base::os_error_text(ec)));
        std::size_t length = static_cast<std::size_t>(record[3] << 8 | record[4]);
        if (length > kMaxCiphertext) co_return tl::unexpected(HandshakeError::io(fmt::format("TLS record too large: {}", length)));
        record.resize(kRecordHeaderSize + length);
        auto [bec, bgot] =
            co_await asio::async_read(socket, asio::buffer(record.data() + kRecordHeaderSize, length), kTuple);
        if (bec == asio::error::eof) co_return tl::unexpected(HandshakeError::io("early eof"));
        if (bec) co_return tl::unexpected(HandshakeError::io(base::os_error_text(bec)));

        auto step = handshake.handle_record(std::span<const std::uint8_t, kRecordHeaderSize>(record.data(), kRecordHeaderSize),
                                            std::span<std::uint8_t>(record.data() + kRecordHeaderSize, length));
        if (!step) co_return tl::unexpected(std::move(step.error()));
        if (!step->to_send.empty()) {
            auto [sec, sn] = co_await asio::async_write(socket, asio::buffer(step->to_send), kTuple);
            if (sec) co_return tl::unexpected(HandshakeError::io(base::os_error_text(sec)));
        }
        if (step->after_send) co_return tl::unexpected(std::move(*step->after_send));
        if (step->done) co_return std::make_unique<TlsStream>(std::move(socket), handshake.take_keys());
    }
}

}  // namespace zelp::tls
