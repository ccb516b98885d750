#pragma once

// A stand-in for the online service, run by a test on 127.0.0.1 with an
// ephemeral port: plain HTTP or TLS with a test certificate, answering each
// connection's one request with bytes the test scripts (a head, body pieces
// with pauses, a hang, an endless stream, a connection closed half-way).
// It runs on a thread of its own, like a service elsewhere, and records
// what it received.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "server/outbound/tests/test_pki.h"

namespace server::outbound::testing {

struct StubRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string sni;  // the server name the client sent over TLS, empty without one

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct StubAnswer {
  // The status line and the header fields, each ending in CRLF, then the
  // empty line: sent exactly as written.
  std::string head;
  std::vector<std::string> pieces;
  std::chrono::milliseconds before_head{0};
  std::chrono::milliseconds between_pieces{0};
  // Instead of `pieces`: asked for piece n (0, 1, ...) until it answers
  // false; one that never does makes an endless body.
  std::function<bool(size_t, std::string&)> source;
  // Never answer; the connection stays until the stub stops.
  bool hang = false;
  // After the last piece keep the connection open instead of closing it.
  bool hold_open = false;

  // `body` with its length and the extra header lines given.
  [[nodiscard]] static StubAnswer with_body(unsigned status, std::string body,
                                            std::string extra_headers = "");
  // A chunked body, one chunk per piece (empty pieces skipped), then its end.
  [[nodiscard]] static StubAnswer chunked(unsigned status, const std::vector<std::string>& pieces,
                                          std::string extra_headers = "");
};

class StubService {
 public:
  using Handler = std::function<StubAnswer(const StubRequest&)>;

  [[nodiscard]] static std::unique_ptr<StubService> plain(Handler handler);
  [[nodiscard]] static std::unique_ptr<StubService> tls(Handler handler, KeyPair certificate);
  // Accepts connections and never reads from them or answers.
  [[nodiscard]] static std::unique_ptr<StubService> mute();

  // Stops serving: every connection closes, pending answers included.
  ~StubService();

  [[nodiscard]] uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" (https for TLS) followed by `path`.
  [[nodiscard]] std::string url(std::string_view path = "") const;
  // The same with "localhost" as the host.
  [[nodiscard]] std::string url_by_name(std::string_view path = "") const;

  [[nodiscard]] std::vector<StubRequest> requests() const;
  // Body pieces written so far, over all connections.
  [[nodiscard]] size_t pieces_sent() const { return pieces_sent_.load(); }
  // Connections whose client went away while the stub still wrote.
  [[nodiscard]] size_t writes_failed() const { return writes_failed_.load(); }

  struct Impl;

 private:
  explicit StubService(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  bool tls_ = false;
  std::atomic<size_t> pieces_sent_{0};
  std::atomic<size_t> writes_failed_{0};
  mutable std::mutex mutex_;
  std::vector<StubRequest> requests_;
  friend struct Impl;
};

}  // namespace server::outbound::testing
