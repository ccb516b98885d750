#pragma once
// The log exporter's loop: the lines of the export ring, each with a
// newline, over one TCP connection to the collector of "LOG=", reconnecting
// with back-off (1, 2, 4, 8, then 16 s after connects that fail at once; 1 s
// after a connection that was refused later or broke). What it needs of the
// machine comes through ExporterPort, so that the host tests drive it with
// a clock and a collector of their own.

#include <cstddef>
#include <cstdint>

namespace kernel::logging {

// A socket's progress as the exporter sees it.
enum class ExportSocketState : uint8_t { Opening, Open, Closed };

class ExporterPort {
 public:
  // The system halts: the exporter lets its socket go and ends.
  [[nodiscard]] virtual bool halted() = 0;
  // Whether the network is up (under the network lock).
  [[nodiscard]] virtual bool network_up() = 0;
  // One try at bringing the network up.
  virtual void bring_up_network() = 0;
  // A new TCP socket that starts connecting to the collector: 0 with
  // *socket, or a negative error (the socket, if one was made, already
  // closed and removed).
  [[nodiscard]] virtual int32_t connect(uint64_t* socket) = 0;
  [[nodiscard]] virtual ExportSocketState state(uint64_t socket) = 0;
  // A send that does not wait: the count sent, -11 when nothing fits now,
  // 0 or another negative error when the connection is gone.
  [[nodiscard]] virtual int64_t send(uint64_t socket, const char* bytes, size_t length) = 0;
  // Closes the socket and removes it from the socket set.
  virtual void close(uint64_t socket) = 0;
  [[nodiscard]] virtual uint64_t uptime_ms() = 0;
  virtual void sleep_ms(uint64_t ms) = 0;
  virtual void yield() = 0;
  // The oldest waiting line (without newline, at most 510 bytes) into out;
  // false when none waits.
  [[nodiscard]] virtual bool take_line(char* out, size_t* length) = 0;

 protected:
  ~ExporterPort() = default;
};

class Exporter {
 public:
  enum class State : uint8_t { Init, Backoff, Connecting, Connected, Finished };

  static constexpr uint64_t kNetworkRetryMs = 100;
  static constexpr uint64_t kBackoffSliceMs = 500;
  static constexpr uint64_t kBackoffBaseMs = 1000;
  static constexpr uint32_t kBackoffMaxShift = 4;
  static constexpr uint64_t kConnectPollMs = 10;
  static constexpr uint64_t kIdlePassMs = 50;
  static constexpr uint64_t kSendLimitMs = 5000;
  static constexpr uint32_t kLinesPerYield = 16;

  explicit Exporter(ExporterPort& port) : port_(port) {}

  // Runs until the system halts.
  void run();
  // One step of the state machine (a pass, when connected); false once
  // finished.
  bool step();

  [[nodiscard]] State state() const { return state_; }
  [[nodiscard]] uint32_t attempt() const { return attempt_; }
  [[nodiscard]] uint64_t deadline() const { return deadline_; }

  // Sends every byte within 5 seconds, yielding while the socket's buffer is
  // full; false when the time runs out or the connection fails.
  [[nodiscard]] bool send_all(uint64_t socket, const char* bytes, size_t length);

 private:
  void back_off(uint64_t deadline, uint32_t attempt);
  void drop_socket(uint64_t deadline, uint32_t attempt);
  void pass();

  ExporterPort& port_;
  State state_ = State::Init;
  uint64_t deadline_ = 0;
  uint32_t attempt_ = 0;
  uint64_t socket_ = 0;
};

}  // namespace kernel::logging
