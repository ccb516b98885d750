#pragma once

// What bounds one HTTP connection in time and memory, so that slow, idle or
// half-open clients cannot hold the server's connections, memory or threads.
// The defaults are the server's; tests shorten the times.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace server::http {

struct ConnectionLimits {
  // From the moment a connection waits for a request (a new connection, or
  // a kept-alive one after its last answer) to that request's complete
  // head; on HTTP/2, how long a connection without open streams stays idle.
  std::chrono::milliseconds header_timeout{30'000};
  // The longest wait for the next piece of a request body.
  std::chrono::milliseconds body_timeout{60'000};
  // The longest wait for the client to take the next piece of an answer.
  std::chrono::milliseconds write_timeout{60'000};
  // The size of a request head (HTTP/1: request line and fields; HTTP/2:
  // the header list).
  uint32_t max_header_bytes = 16'384;
  // Connections served at once; further clients wait in the listen backlog
  // until one ends or an idle one yields its place (lib/connection_places.h).
  size_t max_connections = 1'024;
  // Connections of one client address served at once; past them the oldest
  // idle one of that address yields, else the client is refused.
  size_t max_connections_per_address = 512;
};

// After an answer that ends the connection while the client may still be
// sending, the server shuts its write side and reads and drops what comes
// for this long before the close: closing a socket with unread bytes resets
// the connection, and the reset can discard the answer (HTTP/1) or the
// GOAWAY (HTTP/2) before the client has read it. Only time bounds it: a
// client sending at full speed fills tens of MiB of socket buffers before it
// reads, and dropped bytes cost no memory.
inline constexpr std::chrono::milliseconds kLingerTime{1'000};

// HTTP/2 settings the server announces.
inline constexpr uint32_t kH2MaxConcurrentStreams = 200;
inline constexpr int32_t kH2WindowSize = 1'048'576;  // per stream and per connection
inline constexpr uint32_t kH2MaxFrameSize = 16'384;
inline constexpr size_t kH2SendBuffer = 409'600;  // per stream
// Streams reset by the server for errors (refused ones included) before
// the connection is ended.
inline constexpr uint32_t kH2MaxLocalResets = 1'024;
// Streams the client may reset within kH2ResetWindow; one more ends the
// connection with GOAWAY (ENHANCE_YOUR_CALM). Opening and resetting
// streams at once would otherwise start work the client never waits for.
inline constexpr size_t kH2MaxClientResets = 100;
inline constexpr std::chrono::seconds kH2ResetWindow{10};

}  // namespace server::http
