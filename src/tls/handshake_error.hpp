#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelp::tls {

// Why a handshake (or the record layer after it) failed. display() is the text carried into the
// transport's "TLS: {}".
class HandshakeError {
  public:
    enum class Kind {
        Io,                      // "shroud TLS I/O: {}"
        Parse,                   // "ServerHello parse: {}"
        UnsupportedCipherSuite,  // value: the suite
        UnsupportedGroup,        // value: the group
        DecryptFailed,
        BadServerFinished,
        Alert,  // value: level, value2: description
        RealityMissing,
        RealityWrong,
        Certificate,  // text: the verifier's reason
    };

    static HandshakeError io(std::string text, int os_code = 0) {
        HandshakeError e(Kind::Io, std::move(text));
        e.os_code_ = os_code;
        return e;
    }
    static HandshakeError parse(std::string text) { return {Kind::Parse, std::move(text)}; }
    static HandshakeError certificate(std::string text) { return {Kind::Certificate, std::move(text)}; }
    static HandshakeError alert(std::uint8_t level, std::uint8_t description) {
        HandshakeError e(Kind::Alert, {});
        e.value_ = level;
        e.value2_ = description;
        return e;
    }
    static HandshakeError with_value(Kind kind, std::uint16_t value) {
        HandshakeError e(kind, {});
        e.value_ = value;
        return e;
    }
    static HandshakeError of(Kind kind) { return {kind, {}}; }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    int os_code() const { return os_code_; }  // Io from the system: its errno
    std::string display() const;
    std::string_view debug_name() const;

  private:
    HandshakeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;                 // what failed
    std::string text_;          // I/O, parse and certificate reasons
    std::uint16_t value_ = 0;   // suite, group or alert level
    std::uint16_t value2_ = 0;  // alert description
    int os_code_ = 0;           // Io from the system: its errno
};

}  // namespace zelp::tls
