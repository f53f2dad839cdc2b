/*
 * Provides the default scratch-buffer read and single-piece write on top of the abstract stream,
 * and a TLS-backed stream that forwards each call to the TLS session and converts its errors
 * through tls_stream_failure. The TLS stream overrides read_view, so it hands out the session's
 * own buffer instead of copying into the scratch buffer.
 */
#include "cloak/byte_stream.hpp"

#include <algorithm>

#include "tls/tls_stream.hpp"

namespace zelp::cloak {

asio::awaitable<tl::expected<base::ByteView, base::ConnError>> ByteStream::read_view(std::size_t max) {
    // At most 64 KiB per call; the scratch buffer is reused, so the returned view is overwritten
    // by the next read.
    read_scratch_.resize(std::min<std::size_t>(max, 65536));
    auto n = co_await read_some(read_scratch_);
    if (!n) co_return tl::unexpected(std::move(n.error()));
    co_return base::ByteView(read_scratch_.data(), *n);
}

asio::awaitable<tl::expected<void, base::ConnError>> ByteStream::write(base::ByteView data) {
    // The one-element array lives in the coroutine frame, so the piece stays valid for the whole
    // awaited write.
    const base::ByteView piece[] = {data};
    co_return co_await write_pieces(std::span<const base::ByteView>(piece));
}

namespace {

class TlsByteStream final : public ByteStream {
  public:
    explicit TlsByteStream(std::unique_ptr<tls::TlsStream> tls) : tls_(std::move(tls)) {}

    asio::awaitable<tl::expected<std::size_t, base::ConnError>> read_some(
        std::span<std::uint8_t> out) override {
        auto n = co_await tls_->read_some(out);
        if (!n) co_return tl::unexpected(tls_stream_failure(n.error()));
        co_return *n;
    }
    asio::awaitable<tl::expected<base::ByteView, base::ConnError>> read_view(std::size_t max) override {
        auto view = co_await tls_->read_view(max);
        if (!view) co_return tl::unexpected(tls_stream_failure(view.error()));
        co_return *view;
    }
    asio::awaitable<tl::expected<void, base::ConnError>> write_pieces(
        std::span<const base::ByteView> pieces) override {
        auto st = co_await tls_->write_pieces(pieces);
        if (!st) co_return tl::unexpected(tls_stream_failure(st.error()));
        co_return tl::expected<void, base::ConnError>{};
    }
    void close() override {
        // Errors are dropped so that close still runs when shutdown fails.
        std::error_code ignored;
        tls_->socket().shutdown(asio::socket_base::shutdown_both, ignored);
        tls_->socket().close(ignored);
    }
    asio::any_io_executor executor() override { return tls_->socket().get_executor(); }
    tls::TlsStream* tls() override { return tls_.get(); }

  private:
    std::unique_ptr<tls::TlsStream> tls_;
};

}  // namespace

base::ConnError tls_stream_failure(const tls::StreamError& e) {
    if (e.kind == tls::StreamError::Kind::Io) {
        return base::ConnError(
            e.os_code != 0 ? base::conn_error_kind_of_errno(e.os_code) : base::ConnErrorKind::Io, e.text,
            e.os_code);
    }
    return base::ConnError::protocol(e.text);
}

std::unique_ptr<ByteStream> make_tls_byte_stream(std::unique_ptr<tls::TlsStream> tls) {
    return std::make_unique<TlsByteStream>(std::move(tls));
}

}  // namespace zelp::cloak
