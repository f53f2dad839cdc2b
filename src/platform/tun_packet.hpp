#pragma once
// One whole IP packet as the TUN device delivers or takes it (no link-layer header): an immutable,
// reference-counted buffer, so a packet handed from the reader thread to the packet loop and on to
// several tasks is never copied again. Control block and bytes are one allocation.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "base/bytes.hpp"

namespace zelp::platform {

class TunPacket {
  public:
    // An IPv4 total length cannot say more; the device never delivers more, and writers rely on it.
    static constexpr std::size_t kMaxSize = 65535;

    TunPacket() = default;  // empty; only a placeholder for moved-from and default-built values

    // A copy of `bytes`; nothing when they are longer than kMaxSize.
    static std::optional<TunPacket> copy_of(base::ByteView bytes) {
        return build(bytes.size(), [bytes](std::span<std::uint8_t> out) {
            if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
        });
    }

    // A packet of `size` bytes that `fill` writes once, before anyone else can see them; nothing when
    // `size` is above kMaxSize. Builders write straight into the packet this way.
    template <class Fill>
    static std::optional<TunPacket> build(std::size_t size, Fill&& fill) {
        if (size > kMaxSize) return std::nullopt;
        auto bytes = std::make_shared_for_overwrite<std::uint8_t[]>(size == 0 ? 1 : size);
        fill(std::span<std::uint8_t>(bytes.get(), size));
        return TunPacket(std::move(bytes), static_cast<std::uint16_t>(size));
    }

    // A TCP packet whose payload the kernel cuts into segments of this many bytes on its way in (one
    // write instead of one per segment); 0 for a packet that goes in as it is. Set by the builder
    // before the packet is shared.
    std::uint16_t segment_size() const { return segment_size_; }
    void set_segment_size(std::uint16_t size) { segment_size_ = size; }

    const std::uint8_t* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    base::ByteView view() const { return {bytes_.get(), size_}; }

  private:
    TunPacket(std::shared_ptr<std::uint8_t[]> bytes, std::uint16_t size)
        : bytes_(std::move(bytes)), size_(size) {}

    std::shared_ptr<const std::uint8_t[]> bytes_;  // shared by every holder, never written after build
    std::uint16_t size_ = 0;                       // bytes in the packet
    std::uint16_t segment_size_ = 0;               // see segment_size()
};

}  // namespace zelp::platform
