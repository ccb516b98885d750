#pragma once

// IoError: a failed read, write, accept or bind on a socket or file, as the
// server reports it. It keeps the system's error code (errno, or 0 when the
// failure has none, such as an end of stream in the middle of a value) with
// its text, and a kind that callers test instead of comparing codes.

#include <cstdint>
#include <string>
#include <system_error>

#include <boost/system/error_code.hpp>

namespace server {

class IoError {
 public:
  // What went wrong, as a caller reacts to it. Stable order.
  enum class Kind : uint8_t {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    BrokenPipe,
    WouldBlock,
    InvalidInput,
    TimedOut,
    Interrupted,
    WriteZero,      // a write that wrote nothing
    UnexpectedEof,  // the stream ended before the bytes needed
    Other,
  };

  // From a positive (or negative) errno value, with the system's text.
  [[nodiscard]] static IoError from_errno(int errno_value);
  // From an error code of the standard library or Asio; a system-category
  // code keeps its errno and kind, any other only its text.
  [[nodiscard]] static IoError from_error_code(const std::error_code& ec);
  [[nodiscard]] static IoError from_error_code(const boost::system::error_code& ec);
  // A failure without a system code.
  [[nodiscard]] static IoError custom(Kind kind, std::string message);

  [[nodiscard]] Kind kind() const { return kind_; }
  // The errno value, 0 for a failure without one.
  [[nodiscard]] int code() const { return code_; }
  [[nodiscard]] const std::string& text() const { return message_; }

  // "Connection reset by peer (os error 104)", or the text alone without a code.
  [[nodiscard]] std::string message() const;
  // "Os { code: 104, kind: ConnectionReset, message: \"Connection reset by peer\" }"
  // or "Custom { kind: UnexpectedEof, message: \"...\" }"; the pretty form puts
  // each field on its own line, indented by four spaces past `indent`.
  [[nodiscard]] std::string debug_string(bool pretty = false, int indent = 0) const;

 private:
  IoError(Kind kind, int code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}

  Kind kind_;
  int code_;
  std::string message_;
};

[[nodiscard]] const char* kind_name(IoError::Kind kind);

}  // namespace server
