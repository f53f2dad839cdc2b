/*
 * Opens and runs one client connection to a Zelp server. connect_transport makes the TCP
 * connection, runs the TLS handshake asking for a 32-byte exporter value, sends the authentication
 * record masked with that value, and wraps the session in a CloakTransport. Writes send every
 * record header and frame part as one piece list; reads parse the header, then pull exactly the
 * frame and padding bytes. The header and piece vectors are reused members, so writes must not
 * overlap.
 */
#include "cloak/cloak_transport.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "base/endpoint.hpp"
#include "base/os_error.hpp"
#include "cloak/auth_record.hpp"
#include "cloak/cloak_record.hpp"
#include "cloak/protocol_constants.hpp"

namespace zelp::cloak {

namespace {

using asio::ip::tcp;
// Completion token that hands back the error code in a tuple instead of throwing, so connect
// failures become TransportError values.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A failed handshake as the transport reports it: "TLS: {}", and an I/O failure keeps its kind.
TransportError handshake_failure(const tls::HandshakeError& e) {
    // Only an I/O failure with a nonzero OS code gets a kind from errno; any other failure carries
    // just its display text.
    if (e.kind() == tls::HandshakeError::Kind::Io && e.os_code() != 0) {
        return TransportError::tls(e.display(), base::conn_error_kind_of_errno(e.os_code()), e.os_code());
    }
    return TransportError::tls(e.display());
}
constexpr int kKeepAliveIdleSeconds = 25;

// Keep-alive probes after 25 s of silence, so that a dead path is noticed while the pool holds the
// connection. Failures are ignored: the connection works without them.
void tune_socket(tcp::socket& socket) {
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    // TCP_KEEPIDLE takes seconds as an int; its result is not checked, like the options above.
    int idle = kKeepAliveIdleSeconds;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
}

}  // namespace

CloakTransport::CloakTransport(std::unique_ptr<ByteStream> stream, base::SocketAddr peer, TlsMode mode)
    : stream_(std::move(stream)), peer_(peer), mode_(mode) {}

asio::awaitable<tl::expected<void, TransportError>> CloakTransport::write_record(base::ByteView frame) {
    co_return co_await write_record(frame, {});
}

asio::awaitable<tl::expected<void, TransportError>> CloakTransport::write_record(base::ByteView head,
                                                                                 base::ByteView body) {
    const FramePieces frame[] = {FramePieces(head, body)};
    co_return co_await write_records(std::span<const FramePieces>(frame));
}

asio::awaitable<tl::expected<void, TransportError>> CloakTransport::write_records(
    std::span<const FramePieces> frames) {
    // Headers first, all of them: the piece list points into write_headers_, which must not move.
    write_headers_.resize(frames.size());
    // Every header is encoded before any piece is sent, so a frame over 65,535 bytes fails the
    // call with nothing written.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto header = encode_cloak_header(frames[i].head.size() + frames[i].body.size());
        if (!header) co_return tl::unexpected(TransportError::record(header.error()));
        write_headers_[i] = *header;
    }
    write_pieces_.clear();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Three pieces per frame (header, head, body), so two frames make six pieces in one write.
        write_pieces_.emplace_back(write_headers_[i]);
        write_pieces_.push_back(frames[i].head);
        write_pieces_.push_back(frames[i].body);
    }
    auto written = co_await stream_->write_pieces(write_pieces_);
    if (!written) co_return tl::unexpected(TransportError::io(written.error()));
    co_return tl::expected<void, TransportError>{};
}

asio::awaitable<tl::expected<void, TransportError>> CloakTransport::read_exact(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // Asks for no more than is still missing, so bytes of the next record stay in the stream.
        auto view = co_await stream_->read_view(out.size() - done);
        if (!view) co_return tl::unexpected(TransportError::io(view.error()));
        // An empty view means end of stream; a record cut short is reported as an I/O error.
        if (view->empty()) co_return tl::unexpected(TransportError::io("unexpected end of file"));
        std::memcpy(out.data() + done, view->data(), view->size());
        done += view->size();
    }
    co_return tl::expected<void, TransportError>{};
}

asio::awaitable<tl::expected<void, TransportError>> CloakTransport::append_exact(std::size_t n,
                                                                                 base::Bytes* out) {
    while (n > 0) {
        auto view = co_await stream_->read_view(n);
        if (!view) co_return tl::unexpected(TransportError::io(view.error()));
        if (view->empty()) co_return tl::unexpected(TransportError::io("unexpected end of file"));
        // The view is valid only until the next read, so its bytes are appended before looping.
        if (out != nullptr) out->insert(out->end(), view->begin(), view->end());
        n -= view->size();
    }
    co_return tl::expected<void, TransportError>{};
}

asio::awaitable<tl::expected<base::Bytes, TransportError>> CloakTransport::read_record() {
    base::Bytes frame;
    // An empty head sends the whole frame into the tail.
    auto length = co_await read_record({}, frame);
    if (!length) co_return tl::unexpected(std::move(length.error()));
    co_return frame;
}

asio::awaitable<tl::expected<std::size_t, TransportError>> CloakTransport::read_record(
    std::span<std::uint8_t> head, base::Bytes& tail) {
    std::array<std::uint8_t, kCloakHeaderSize> header;
    if (auto st = co_await read_exact(header); !st) co_return tl::unexpected(std::move(st.error()));
    auto parsed = parse_cloak_header(header);
    if (!parsed) co_return tl::unexpected(TransportError::record(parsed.error()));
    std::size_t frame_length = parsed->frame_length;
    // A frame shorter than head fills only its first frame_length bytes; the rest of head is left
    // as it was.
    std::size_t head_length = std::min(head.size(), frame_length);
    if (auto st = co_await read_exact(head.first(head_length)); !st)
        co_return tl::unexpected(std::move(st.error()));
    // Appended straight from the decrypted record: no zero fill, no second copy.
    tail.clear();
    // The tail gets frame_length - head_length bytes; e.g. a 100-byte frame with a 16-byte head
    // leaves 84 here.
    tail.reserve(frame_length - head_length);
    if (auto st = co_await append_exact(frame_length - head_length, &tail); !st)
        co_return tl::unexpected(std::move(st.error()));
    // Padding is read and discarded so the next read starts at a record header.
    if (auto st = co_await append_exact(parsed->padding_length, nullptr); !st)
        co_return tl::unexpected(std::move(st.error()));
    // The caller needs this length to know how much of head was filled.
    co_return frame_length;
}

asio::awaitable<tl::expected<std::unique_ptr<CloakTransport>, TransportError>> connect_transport(
    base::SocketAddr server, TransportParams params) {
    // The TCP connection, with Nagle off.
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(base::to_endpoint<tcp>(server), kTuple);
    if (ec) co_return tl::unexpected(TransportError::io(base::ConnError::from_os(ec)));
    std::error_code opt_ec;
    // Unlike tune_socket, a failure to disable Nagle here aborts the connection.
    socket.set_option(tcp::no_delay(true), opt_ec);
    if (opt_ec) co_return tl::unexpected(TransportError::io(base::ConnError::from_os(opt_ec)));
    // The peer is read now because the socket is moved into the handshake below.
    auto peer = socket.remote_endpoint(opt_ec);
    if (opt_ec) co_return tl::unexpected(TransportError::io(base::ConnError::from_os(opt_ec)));
    tune_socket(socket);

    // The handshake, asking for the exporter value of the authentication mask.
    tls::HandshakeConfig config;
    config.server_name = params.server_name;
    config.trust = params.trust;
    // Reality mode is on exactly when a server key is supplied.
    config.reality = params.reality_key.has_value();
    if (params.reality_key) config.reality_public_key = *params.reality_key;
    config.exporter_label = std::string(kUuidMaskExporterLabel);
    config.exporter_context = base::Bytes(kUuidMaskExporterContext.begin(), kUuidMaskExporterContext.end());
    // 32 bytes, the mask width apply_auth_mask takes; the length is checked again after the
    // handshake.
    config.exporter_length = 32;
    auto stream = co_await tls::run_handshake(std::move(socket), std::move(config));
    if (!stream) co_return tl::unexpected(handshake_failure(stream.error()));

    // The mask.
    const crypto::SecretBytes& mask = (*stream)->exporter();
    // Separate messages for an absent value and for a wrong length.
    if (mask.empty()) co_return tl::unexpected(TransportError::tls("missing exported keying material"));
    if (mask.size() != 32)
        co_return tl::unexpected(TransportError::tls("exported keying material must be exactly 32 bytes"));

    // The masked authentication record, one TLS record of 26 bytes.
    AuthRecordBytes auth = encode_auth_record(params.uuid, unix_seconds_now());
    // The size check above makes this fixed-extent span valid.
    apply_auth_mask(auth, std::span<const std::uint8_t, 32>(mask.data(), 32));
    auto sent = co_await (*stream)->write(auth);
    (*stream)->drop_exporter();  // its only use is over
    // The exporter is dropped before the write result is checked, so it is gone on success and
    // failure alike.
    if (!sent) co_return tl::unexpected(TransportError::io(tls_stream_failure(sent.error())));

    // The TLS session moves into the byte stream; the transport keeps the peer seen on the socket
    // and the mode for status output.
    co_return std::make_unique<CloakTransport>(make_tls_byte_stream(std::move(*stream)),
                                               base::from_endpoint(peer), params.mode);
}

}  // namespace zelp::cloak
