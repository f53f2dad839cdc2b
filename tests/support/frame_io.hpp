#pragma once
// The server side of a multiplexed stream in tests: read the next frame the client sent, or send one,
// over the cloak transport the test holds.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "base/bytes.hpp"
#include "cloak/cloak_transport.hpp"
#include "mux/zelp_frame.hpp"
#include "support/run_coroutine.hpp"

namespace testing_support {

inline asio::awaitable<zelp::mux::ZelpFrame> next_frame(zelp::cloak::CloakTransport& server) {
    auto record = co_await server.read_record();
    require(record.has_value(), "server read");
    auto frame = zelp::mux::decode_frame(*record);
    require(frame.has_value(), "server decode");
    co_return std::move(*frame);
}

inline asio::awaitable<void> send_frame(zelp::cloak::CloakTransport& server, std::uint32_t id,
                                        std::uint8_t flags, std::string_view payload = {}) {
    zelp::base::Bytes frame;
    require(zelp::mux::encode_frame(id, flags, zelp::base::as_bytes(payload), frame).has_value(), "encode");
    auto st = co_await server.write_record(frame);
    require(st.has_value(), "server write");
}

}  // namespace testing_support
