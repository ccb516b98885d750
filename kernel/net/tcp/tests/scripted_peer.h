#pragma once
// A table of TCP connections on one side and a peer scripted by the test
// on the other: the test sends the peer's segments by hand and reads what
// the table sent back, with a clock it moves itself.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/net/tcp/table.h"

namespace kernel::net::tcp::tests {

constexpr uint32_t kUs = 0x0A00020F;    // 10.0.2.15
constexpr uint32_t kPeer = 0x0A000202;  // 10.0.2.2
constexpr uint16_t kPeerPort = 40000;
constexpr uint16_t kListenPort = 7687;
constexpr uint32_t kPeerIss = 0xFFFFFF00;  // the peer's numbers wrap early in every test

// A segment the table sent, with its payload copied.
struct Sent {
  uint32_t destination = 0;
  uint16_t source_port = 0, destination_port = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0, mss = 0;
  std::string data;
  [[nodiscard]] bool has(uint8_t flag) const { return (flags & flag) != 0; }
};

// A text of n bytes that shows where any byte came from.
std::string pattern(size_t n, uint32_t salt = 0);

// Equal byte strings; else where they part (large texts print badly).
::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected);

class Wire final : public Transmitter {
 public:
  bool transmit(uint32_t source, uint32_t destination, const uint8_t* bytes, uint32_t length) override;
  std::vector<Sent> frames;
  bool refuse = false;  // the device has no room
};

class ScriptedPeer : public ::testing::Test {
 protected:
  void SetUp() override;
  // A fresh table and peer, for tests that run a table of cases.
  void restart();

  // What the table sent since the last look.
  std::vector<Sent> take();
  // Exactly one segment was sent; returns it.
  Sent one();
  // Sends a segment from the peer (port from_port) to the table (port_).
  void send(uint8_t flags, uint32_t seq, uint32_t ack, const std::string& data = "", uint16_t window = 65535,
            uint16_t mss = 0, uint16_t from_port = kPeerPort);
  // Sends the peer's next segment: its next sequence number, acknowledging
  // all the table sent.
  void peer(uint8_t flags, const std::string& data = "", uint16_t window = 65535);
  void poll() { table_.poll(now_, wire_); }
  // Moves the clock forward by us in steps (1 ms by default), polling at each.
  void run_for(uint64_t us, uint64_t step = 1000);
  Connection& c() { return *table_.find(handle_); }
  // The times (from now) at which handle_ sends anything but a RST while
  // the peer stays silent, until it closes or limit passes.
  std::vector<uint64_t> send_times(uint64_t limit);

  // Opens handle_ actively to the peer: its SYN is out.
  void open_syn_sent();
  // Opens handle_ actively to the peer, which answers with window and mss.
  void connect_established(uint16_t window = 65535, uint16_t mss = 1460);
  // Listens on kListenPort (listener_), lets the peer connect from
  // kPeerPort and accepts it into handle_.
  void accept_established(int32_t backlog = 4);
  // Brings handle_ into the state by the shortest exchange.
  void drive(State state);
  // Everything the connection lets its owner read now.
  std::string read_all();

  Table table_;
  Wire wire_;
  uint64_t now_ = 5'000'000;
  uint64_t handle_ = 0;
  uint64_t listener_ = 0;
  uint16_t port_ = 0;      // the table's port
  uint32_t us_nxt_ = 0;    // the table's next sequence number, as the peer knows it
  uint32_t peer_nxt_ = 0;  // the peer's next sequence number
};

}  // namespace kernel::net::tcp::tests
