/*
 * Runs the exporter step by step against a scripted port and compares what it did with exact times
 * and texts. Messages pass through the real JSON builder and ring, the exporter takes them out,
 * and the port gathers the bytes it accepts in one string that is split again at the newlines.
 * Because time is simulated, long waits cost nothing and the expected times can be exact.
 */
#include "kernel/logging/exporter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/logging/log_line.h"

namespace kernel::logging::tests::exporter_test {
namespace {

// A machine whose clock moves only when the exporter sleeps, with the real
// ring and a collector the test scripts.
class FakePort final : public ExporterPort {
 public:
  enum class Collector { Absent, Refuses, Accepts };

  // A halt_at of 0 means no halt, so a test cannot ask for one at time 0.
  bool halted() override { return halt_at != 0 && now >= halt_at; }
  bool network_up() override { return up; }
  void bring_up_network() override {
    ++bring_ups;
    if (bring_ups >= up_after_tries) up = true;
  }
  int32_t connect(uint64_t* socket) override {
    attempts.push_back(now);
    // Fails before a socket exists: nothing is stored through the pointer and no close is due,
    // which the halt test counts on.
    if (collector == Collector::Absent) return -23;
    *socket = ++last_socket;
    open = true;
    opening_polls = 0;
    return 0;
  }
  ExportSocketState state(uint64_t) override {
    if (collector == Collector::Refuses) return ExportSocketState::Closed;
    // Two polls answer Opening and the third Open, so with 10 ms between polls a connection stands
    // 20 ms after its attempt.
    return ++opening_polls > 2 ? ExportSocketState::Open : ExportSocketState::Opening;
  }
  int64_t send(uint64_t, const char* bytes, size_t length) override {
    if (full_sends > 0) {
      --full_sends;
      now += 1;  // time passes while the buffer stays full
      return -11;
    }
    if (breaks_after_lines >= 0 && lines_received() >= static_cast<size_t>(breaks_after_lines)) {
      // Breaks a single time: going back to -1 lets the next connection send the rest.
      breaks_after_lines = -1;
      return -104;
    }
    // Accepts at most max_send bytes, which leaves the remainder for the caller to send again.
    const size_t n = length > max_send ? max_send : length;
    received.append(bytes, n);
    return static_cast<int64_t>(n);
  }
  void close(uint64_t) override {
    open = false;
    ++closes;
  }
  uint64_t uptime_ms() override { return now; }
  void sleep_ms(uint64_t ms) override { now += ms; }
  void yield() override { ++yields; }
  bool take_line(char* out, size_t* length) override { return ring.take(out, length); }

  // As the console's logger queues a message.
  void log(const std::string& text) {
    char line[kLineLimit];
    // The wall time is fixed because these tests look at the message text, not at ts.
    const size_t n = build_json_line(line, 1'700'000'000'000, now, Level::Info, text.data(), text.size());
    ring.append(line, n);
  }
  [[nodiscard]] size_t lines_received() const {
    size_t n = 0;
    for (char c : received) n += c == '\n';
    return n;
  }
  // A last piece without its newline is not returned, so a half-sent line does not count as
  // received.
  [[nodiscard]] std::vector<std::string> lines() const {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < received.size(); ++i) {
      if (received[i] == '\n') {
        out.push_back(received.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }

  uint64_t now = 0;
  uint64_t halt_at = 0;
  bool up = true;
  int up_after_tries = 1;
  int bring_ups = 0;
  Collector collector = Collector::Accepts;
  std::vector<uint64_t> attempts;
  uint64_t last_socket = 0;
  bool open = false;
  int opening_polls = 0;
  int full_sends = 0;
  int breaks_after_lines = -1;
  size_t max_send = 1 << 20;
  int closes = 0;
  int yields = 0;
  std::string received;
  ExportRing ring;
};

// Steps until the clock passes `until` (the exporter always sleeps or
// finishes eventually) or the exporter ends.
void run_until(Exporter& exporter, FakePort& port, uint64_t until) {
  // The step limit ends the loop should the clock stop moving. A sleep is added whole, so now may
  // end beyond until.
  for (int i = 0; i < 1'000'000 && port.now < until; ++i) {
    if (!exporter.step()) return;
  }
}

TEST(Exporter, ConnectAttemptsBackOff) {
  struct Case {
    const char* what;
    FakePort::Collector collector;
    std::vector<uint64_t> attempts;  // ms of uptime
  } cases[] = {
      // No socket can be made: 1, 2, 4, 8, then 16 s apart.
      {"fails at once", FakePort::Collector::Absent, {0, 1000, 3000, 7000, 15000, 31000, 47000, 63000}},
      // Refused after the connect started: one second after each refusal.
      {"refuses", FakePort::Collector::Refuses, {0, 1000, 2000, 3000, 4000, 5000, 6000, 7000}},
  };
  for (const Case& c : cases) {
    FakePort port;
    port.collector = c.collector;
    Exporter exporter(port);
    // One past the last expected attempt: the loop stops as soon as now reaches until, so with
    // 63000 itself the attempt due then would not run.
    run_until(exporter, port, c.attempts.back() + 1);
    // Comparing the whole list also catches an attempt too many.
    EXPECT_EQ(port.attempts, c.attempts) << c.what;
    EXPECT_EQ(exporter.state(), Exporter::State::Backoff) << c.what;
  }
}

TEST(Exporter, WaitsForTheNetworkBeforeConnecting) {
  FakePort port;
  port.up = false;
  port.up_after_tries = 4;
  Exporter exporter(port);
  run_until(exporter, port, 3 * Exporter::kNetworkRetryMs + 1);
  // Tries at 0, 100, 200 and 300 ms; the fourth one brings the network up.
  EXPECT_EQ(port.bring_ups, 4);
  ASSERT_EQ(port.attempts.size(), 1u);
  EXPECT_EQ(port.attempts[0], 3 * Exporter::kNetworkRetryMs);  // three waits of 100 ms
}

TEST(Exporter, SendsEveryLineOldestFirstWithNewlines) {
  FakePort port;
  port.max_send = 7;  // lines go out in several pieces
  for (int i = 0; i < 40; ++i) port.log("line " + std::to_string(i) + "\n");
  Exporter exporter(port);
  run_until(exporter, port, 200);
  const std::vector<std::string> lines = port.lines();
  ASSERT_EQ(lines.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_NE(lines[i].find("\"msg\":\"line " + std::to_string(i) + "\""), std::string::npos) << lines[i];
  }
  // 40 lines hold two full groups of 16, hence two yields at least.
  EXPECT_GE(port.yields, 2);  // after every 16 lines
  EXPECT_EQ(exporter.state(), Exporter::State::Connected);
  // Lines logged later go out on a later pass.
  port.log("later\n");
  // Counted from the present time, since the first run has already used up its 200 ms.
  run_until(exporter, port, port.now + 100);
  EXPECT_EQ(port.lines().size(), 41u);
}

TEST(Exporter, ACollectorThatClosesLosesTheLineInFlightAndIsRetriedASecondLater) {
  FakePort port;
  for (int i = 0; i < 5; ++i) port.log("before " + std::to_string(i) + "\n");
  port.breaks_after_lines = 2;  // the third line's send fails
  Exporter exporter(port);
  // The connection stands at 20 ms and the third line fails while the clock still shows 20, so
  // stopping at 21 leaves the exporter in its first back-off.
  run_until(exporter, port, 21);
  ASSERT_EQ(port.attempts.size(), 1u);
  EXPECT_EQ(exporter.state(), Exporter::State::Backoff);
  EXPECT_EQ(exporter.deadline(), port.attempts[0] + 20 + 1000);  // connected after two 10 ms polls
  EXPECT_EQ(port.closes, 1);
  run_until(exporter, port, 2000);
  ASSERT_EQ(port.attempts.size(), 2u);
  // The retry falls at 0 + 20 + 1000 = 1020 ms, and the deadline must still read so after the
  // reconnect.
  EXPECT_EQ(port.attempts[1], exporter.deadline());
  const std::vector<std::string> lines = port.lines();
  ASSERT_EQ(lines.size(), 4u);  // "before 2" is lost
  const char* sent[] = {"before 0", "before 1", "before 3", "before 4"};
  for (size_t i = 0; i < 4; ++i) EXPECT_NE(lines[i].find(sent[i]), std::string::npos) << lines[i];
}

TEST(Exporter, AfterReconnectingTheRingsNewest256AreSent) {
  FakePort port;
  port.collector = FakePort::Collector::Absent;
  Exporter exporter(port);
  // The attempt at 0 fails and the next is due at 1000, so the 300 messages are queued while there
  // is no connection.
  run_until(exporter, port, 500);
  for (int i = 1; i <= 300; ++i) port.log("message " + std::to_string(i) + "\n");
  port.collector = FakePort::Collector::Accepts;
  run_until(exporter, port, 2000);
  const std::vector<std::string> lines = port.lines();
  ASSERT_EQ(lines.size(), 256u);
  // The ring overwrote 300 - 256 = 44 messages, numbers 1 to 44, which makes 45 the oldest left.
  EXPECT_NE(lines.front().find("\"msg\":\"message 45\""), std::string::npos) << lines.front();
  EXPECT_NE(lines.back().find("\"msg\":\"message 300\""), std::string::npos) << lines.back();
  EXPECT_EQ(port.ring.dropped(), 44u);
}

TEST(Exporter, SendAllRetriesAFullBufferForFiveSecondsAtMost) {
  // Tests both sides of the limit: after 5000 full answers the clock shows 5000 and the next send
  // is still tried; one more full answer goes past the five seconds.
  struct Case {
    int full_sends;  // -11 answers, each 1 ms apart
    bool sent;
  } cases[] = {{0, true}, {100, true}, {5000, true}, {5001, false}, {9000, false}};
  for (const Case& c : cases) {
    FakePort port;
    port.full_sends = c.full_sends;
    Exporter exporter(port);
    // Called without connecting first; the fake ignores the socket number, so 1 is as good as
    // another.
    EXPECT_EQ(exporter.send_all(1, "abc", 3), c.sent) << c.full_sends;
    EXPECT_EQ(port.received, c.sent ? "abc" : "") << c.full_sends;
  }
}

TEST(Exporter, HaltClosesTheSocketAndEnds) {
  struct Case {
    uint64_t halt_at;
    FakePort::Collector collector;
    int closes;
  } cases[] = {
      {5, FakePort::Collector::Accepts, 1},    // while connecting
      {500, FakePort::Collector::Accepts, 1},  // while connected
      {500, FakePort::Collector::Absent, 0},   // while backing off: no socket
  };
  for (const Case& c : cases) {
    FakePort port;
    port.collector = c.collector;
    port.halt_at = c.halt_at;
    Exporter exporter(port);
    // With a halt at 5 ms the socket exists but is still opening, as Open comes at 20 ms, and it
    // has to be closed all the same.
    exporter.run();
    EXPECT_EQ(exporter.state(), Exporter::State::Finished) << c.halt_at;
    EXPECT_EQ(port.closes, c.closes) << c.halt_at;
    // A finished exporter stays finished: a further step must again report the end.
    EXPECT_FALSE(exporter.step());
  }
}

}  // namespace
}  // namespace kernel::logging::tests::exporter_test
