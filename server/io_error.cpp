/*
 * Turns errno values and library error codes into an IoError and renders one as text. Both
 * from_error_code overloads hand a system or generic code to from_errno, which picks the kind and
 * fetches the system's text; codes of other categories and custom failures carry code 0. That 0
 * steers both renderings: message leaves the number out, and debug_string writes the Custom form
 * instead of Os.
 */
#include "server/io_error.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "core/format/debug_text.h"
#include "core/platform/syscalls.h"
#include "core/util/assert.h"

namespace server {

static IoError::Kind kind_of_errno(int code) {
  using K = IoError::Kind;
  switch (code) {
    case ENOENT:
      return K::NotFound;
    case EACCES:
    case EPERM:
      return K::PermissionDenied;
    case ECONNREFUSED:
      return K::ConnectionRefused;
    case ECONNRESET:
      return K::ConnectionReset;
    case ECONNABORTED:
      return K::ConnectionAborted;
    case ENOTCONN:
      return K::NotConnected;
    case EADDRINUSE:
      return K::AddrInUse;
    case EADDRNOTAVAIL:
      return K::AddrNotAvailable;
    case EPIPE:
      return K::BrokenPipe;
    case EAGAIN:
      return K::WouldBlock;
    case EINVAL:
      return K::InvalidInput;
    case ETIMEDOUT:
      return K::TimedOut;
    case EINTR:
      return K::Interrupted;
    // WriteZero and UnexpectedEof match no errno here, so an IoError gets them only through
    // custom.
    default:
      return K::Other;
  }
}

IoError IoError::from_errno(int errno_value) {
  // Either sign works: -104 and 104 both give code 104, on Linux ConnectionReset.
  const int code = std::abs(errno_value);
  return IoError(kind_of_errno(code), code, core::platform::syscalls::error_text(code));
}

IoError IoError::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  return IoError(Kind::Other, 0, ec.message());
}

IoError IoError::from_error_code(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return from_errno(ec.value());
  }
  // A value of another category is not an errno, so it is dropped rather than shown as an os
  // error. Asio's end of stream ends up here, as Other.
  return IoError(Kind::Other, 0, ec.message());
}

IoError IoError::custom(Kind kind, std::string message) { return IoError(kind, 0, std::move(message)); }

std::string IoError::message() const {
  if (code_ == 0) return message_;
  return fmt::format("{} (os error {})", message_, code_);
}

std::string IoError::debug_string(bool pretty, int indent) const {
  const std::string quoted = core::format::debug_string(message_);
  if (!pretty) {
    if (code_ == 0) return fmt::format("Custom {{ kind: {}, message: {} }}", kind_name(kind_), quoted);
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code_, kind_name(kind_), quoted);
  }
  // With indent 4 the fields start after 8 spaces and the closing brace after 4. The opening line
  // gets no padding, as it continues whatever the caller has written.
  const std::string pad(static_cast<size_t>(indent) + 4, ' ');
  const std::string close(static_cast<size_t>(indent), ' ');
  if (code_ == 0) {
    return fmt::format("Custom {{\n{0}kind: {1},\n{0}message: {2},\n{3}}}", pad, kind_name(kind_), quoted,
                       close);
  }
  return fmt::format("Os {{\n{0}code: {1},\n{0}kind: {2},\n{0}message: {3},\n{4}}}", pad, code_,
                     kind_name(kind_), quoted, close);
}

const char* kind_name(IoError::Kind kind) {
  using K = IoError::Kind;
  switch (kind) {
    case K::NotFound:
      return "NotFound";
    case K::PermissionDenied:
      return "PermissionDenied";
    case K::ConnectionRefused:
      return "ConnectionRefused";
    case K::ConnectionReset:
      return "ConnectionReset";
    case K::ConnectionAborted:
      return "ConnectionAborted";
    case K::NotConnected:
      return "NotConnected";
    case K::AddrInUse:
      return "AddrInUse";
    case K::AddrNotAvailable:
      return "AddrNotAvailable";
    case K::BrokenPipe:
      return "BrokenPipe";
    case K::WouldBlock:
      return "WouldBlock";
    case K::InvalidInput:
      return "InvalidInput";
    case K::TimedOut:
      return "TimedOut";
    case K::Interrupted:
      return "Interrupted";
    case K::WriteZero:
      return "WriteZero";
    case K::UnexpectedEof:
      return "UnexpectedEof";
    case K::Other:
      return "Other";
  }
  // The switch has no default, so a compiler that checks enum switches can point out a Kind added
  // without a name.
  VERIFY_NOT_REACHED();
}

}  // namespace server
