#pragma once

// PullStream: the answer to a PULL whose records are written while they are
// made, for the connection loop (bolt_connection_loop.h) to drive.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "server/bolt/wire/bolt_response.h"

namespace server::bolt::session {

// Records that a PULL writes while they are being made (a large result sent
// straight to the socket, never whole in memory). The loop calls fill() on
// the blocking pool, one call at a time, each maybe on another thread, and
// writes what it appended before the next call. Destroying the stream gives
// back what it holds (a reader slot): the loop drops it as soon as it is
// finished or the connection ends, before its next request.
class PullStream {
 public:
  virtual ~PullStream() = default;
  // Appends chunked messages to `out` (RECORDs, and after the last one the
  // final SUCCESS or FAILURE) until `out` holds a buffer's worth or the
  // answer is complete; true once it is.
  [[nodiscard]] virtual bool fill(std::vector<uint8_t>& out) = 0;
  // The latest instant at which the client must have taken the bytes of
  // each fill; past it the loop gives up and closes the connection, so a
  // client that stops reading holds nothing beyond the stream's time limit.
  // None: the idle timeout bounds each write.
  [[nodiscard]] virtual std::optional<std::chrono::steady_clock::time_point> deadline() const = 0;
};

struct PullReply {
  std::vector<wire::BoltResponse> responses;
  std::unique_ptr<PullStream> stream;
};

}  // namespace server::bolt::session
