/*
 * Drives the log connection as a state machine that reaches the machine only through port_. Init
 * waits for the network, Backoff waits for deadline_ and then connects, Connecting polls the
 * socket, and Connected drains waiting lines. A failed connection leads back to Backoff, and a
 * halt leads to Finished from any state. socket_ names an open socket only in Connecting and
 * Connected.
 */
#include "kernel/logging/exporter.h"

#include "kernel/logging/log_line.h"

namespace kernel::logging {

void Exporter::run() {
  while (step()) {
  }
}

void Exporter::back_off(uint64_t deadline, uint32_t attempt) {
  state_ = State::Backoff;
  deadline_ = deadline;
  attempt_ = attempt;
}

void Exporter::drop_socket(uint64_t deadline, uint32_t attempt) {
  port_.close(socket_);
  back_off(deadline, attempt);
}

bool Exporter::step() {
  if (state_ == State::Finished) return false;
  // Checked before each step, so the waits below are kept short to notice a halt soon.
  if (port_.halted()) {
    if (state_ == State::Connecting || state_ == State::Connected) port_.close(socket_);
    state_ = State::Finished;
    return false;
  }
  switch (state_) {
    case State::Init:
      if (!port_.network_up()) port_.bring_up_network();
      if (port_.network_up()) {
        // A deadline of 0 has already passed, so the next step connects at once.
        back_off(0, 0);
      } else {
        port_.sleep_ms(kNetworkRetryMs);
      }
      break;
    case State::Backoff: {
      const uint64_t now = port_.uptime_ms();
      if (now < deadline_) {
        const uint64_t wait = deadline_ - now;
        port_.sleep_ms(wait < kBackoffSliceMs ? wait : kBackoffSliceMs);
        break;
      }
      if (port_.connect(&socket_) < 0) {
        // Attempt 0 waits 1000 << 0 = 1000 ms. From attempt 4 on the shift stays at 4, giving
        // 16000 ms, while attempt_ keeps counting.
        const uint32_t shift = attempt_ < kBackoffMaxShift ? attempt_ : kBackoffMaxShift;
        back_off(port_.uptime_ms() + (kBackoffBaseMs << shift), attempt_ + 1);
      } else {
        state_ = State::Connecting;
      }
      break;
    }
    case State::Connecting:
      switch (port_.state(socket_)) {
        case ExportSocketState::Open:
          state_ = State::Connected;
          break;
        case ExportSocketState::Closed:
          // Attempt 1 makes an immediate connect failure after this wait cost 2000 ms.
          drop_socket(port_.uptime_ms() + kBackoffBaseMs, 1);
          break;
        case ExportSocketState::Opening:
          port_.sleep_ms(kConnectPollMs);
          break;
      }
      break;
    case State::Connected:
      pass();
      break;
    case State::Finished:
      break;
  }
  return state_ != State::Finished;
}

// Sends what the ring holds, oldest first; the line being sent when the
// connection fails is not put back.
void Exporter::pass() {
  char line[kLineLimit];
  size_t length = 0;
  uint32_t sent = 0;
  while (port_.take_line(line, &length)) {
    if (!send_all(socket_, line, length) || !send_all(socket_, "\n", 1)) {
      drop_socket(port_.uptime_ms() + kBackoffBaseMs, 1);
      return;
    }
    if (++sent % kLinesPerYield == 0) port_.yield();
  }
  // Only a pass that found nothing sleeps; after sending, the next step looks for new lines
  // straight away.
  if (sent == 0) port_.sleep_ms(kIdlePassMs);
}

bool Exporter::send_all(uint64_t socket, const char* bytes, size_t length) {
  const uint64_t start = port_.uptime_ms();
  size_t done = 0;
  while (done < length) {
    // The limit covers the whole call, and partial progress does not restart it.
    if (port_.uptime_ms() - start > kSendLimitMs) return false;
    const int64_t n = port_.send(socket, bytes + done, length - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == -11) {
      // A full buffer is the one result worth retrying; 0 counts as a lost connection.
      port_.yield();
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace kernel::logging
