#include "cloak/byte_stream.hpp"

#include "tls/tls_stream.hpp"

namespace zelp::cloak {

namespace {

class TlsByteStream final : public ByteStream {
public:
    explicit TlsByteStream(std::unique_ptr<tls::TlsStream> tls) : tls_(std::move(tls)) {}

    asio::awaitable<tl::expected<std::size_t, std::string>> read_some(std::span<std::uint8_t> out) override {
        auto n = co_await tls_->read_some(out);
        if (!n) co_return tl::unexpected(n.error().display());
        co_return *n;
    }
    asio::awaitable<tl::expected<void, std::string>> write(base::ByteView data) override {
        auto st = co_await tls_->write(data);
        if (!st) co_return tl::unexpected(st.error().display());
        co_return tl::expected<void, std::string>{};
    }
    void close() override {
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

std::unique_ptr<ByteStream> make_tls_byte_stream(std::unique_ptr<tls::TlsStream> tls) {
    return std::make_unique<TlsByteStream>(std::move(tls));
}

}  // namespace zelp::cloak
