#pragma once
// The transport counter set: 29 named unsigned 64-bit counters that only grow. One set per process, created
// at start-up and shared with its owners, which add to their own counters; the status report reads them all
// in this fixed order.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelp::base {

enum class Counter : std::size_t {
    RealityHandshakesOk,
    RealityHandshakesFailed,
    RealityReplaysRejected,
    PqHandshakesOk,
    PqHandshakesFailed,
    EchHandshakesOk,
    EchFallbacksToReality,
    FastpathTriggered,
    FastpathSkippedNonTls,
    ShapingReprofiles,
    QuicHandshakesOk,
    QuicHandshakesFailed,
    RekeyEvents,
    CoverTrafficBytes,
    KeyRotations,
    PmtuBlackholesDetected,
    PmtuMssClampApplied,
    ReconnectAttempts,
    ReconnectSuccess,
    ReconnectFailed,
    ResumeAttempts,
    ResumeSuccess,
    ResumeFailed,
    TunUdpFlowsOpened,
    TunUdpRepliesSent,
    TunUdpRepliesDropped,
    TunUdpIngressDropped,
    DataBytesSent,
    DataBytesReceived,
};

inline constexpr std::size_t kCounterCount = 29;

// Serialisation names, in enum order.
inline constexpr std::array<std::string_view, kCounterCount> kCounterNames = {
    "reality_handshakes_ok",
    "reality_handshakes_failed",
    "reality_replays_rejected",
    "pq_handshakes_ok",
    "pq_handshakes_failed",
    "ech_handshakes_ok",
    "ech_fallbacks_to_reality",
    "fastpath_triggered",
    "fastpath_skipped_non_tls",
    "shaping_reprofiles",
    "quic_handshakes_ok",
    "quic_handshakes_failed",
    "rekey_events",
    "cover_traffic_bytes",
    "key_rotations",
    "pmtu_blackholes_detected",
    "pmtu_mss_clamp_applied",
    "reconnect_attempts",
    "reconnect_success",
    "reconnect_failed",
    "resume_attempts",
    "resume_success",
    "resume_failed",
    "tun_udp_flows_opened",
    "tun_udp_replies_sent",
    "tun_udp_replies_dropped",
    "tun_udp_ingress_dropped",
    "data_bytes_sent",
    "data_bytes_received",
};

class TransportCounters {
  public:
    void add(Counter c, std::uint64_t n = 1) {
        cells_[static_cast<std::size_t>(c)].value.fetch_add(n, std::memory_order_relaxed);
    }
    std::uint64_t get(Counter c) const {
        return cells_[static_cast<std::size_t>(c)].value.load(std::memory_order_relaxed);
    }
    // All values, in serialisation order.
    std::array<std::uint64_t, kCounterCount> snapshot() const;

  private:
    // Each counter on its own cache line: the byte counters are bumped from every relay at once.
    struct alignas(64) Cell {
        std::atomic<std::uint64_t> value{0};
    };
    std::array<Cell, kCounterCount> cells_{};
};

}  // namespace zelp::base
