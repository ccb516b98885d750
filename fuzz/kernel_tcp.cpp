// The TCP connections of the kernel take any segments a peer sends, in any
// order and at any time, mixed with any calls of their owners: nothing
// crashes, every segment they send is well formed, and a connection that
// is let go is gone within its bounded linger.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kernel/net/tcp/table.h"

namespace {

using namespace kernel::net::tcp;

constexpr uint32_t kUs = 0x0A00020F;
constexpr uint32_t kPeer = 0x0A000202;
constexpr uint16_t kListenPort = 80;
constexpr uint16_t kPeerPort = 5000;

// Keeps the numbers of the last segment sent to each peer port, so that
// the input can name sequence numbers relative to them and reach the
// states past the handshake.
class Sink final : public Transmitter {
 public:
  bool transmit(uint32_t source, uint32_t destination, const uint8_t* bytes, uint32_t length) override {
    Segment s;
    if (!parse(bytes, length, source, destination, s) || destination != kPeer) abort();
    last_seq = s.seq + s.sequence_length();
    last_ack = s.ack;
    last_port = s.source_port;
    return !refuse;
  }
  uint32_t last_seq = 0, last_ack = 0;
  uint16_t last_port = 0;
  bool refuse = false;
};

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  [[nodiscard]] bool empty() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() << 8 | byte()); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) << 16 | u16(); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  Table table;
  table.set_local_address(kUs);
  table.seed(1);
  Sink sink;
  uint64_t now = 1'000'000;
  std::vector<uint64_t> handles;
  uint64_t listener = 0, active = 0;
  if (!table.add(listener) || table.listen(listener, kListenPort, 2) != Status::Ok) abort();
  if (!table.add(active) || table.connect(active, Endpoint{kPeer, kPeerPort}, now) != Status::Ok) abort();
  handles.push_back(active);
  table.poll(now, sink);
  uint16_t active_port = sink.last_port;
  uint8_t buffer[2048];
  for (int steps = 0; !in.empty() && steps < 2000; ++steps) {
    uint8_t op = in.byte();
    switch (op % 8) {
      case 0:
      case 1:
      case 2:
      case 3: {
        // A segment: flags, ports chosen among those in use, numbers
        // absolute or relative to the last ones sent, a payload.
        uint8_t how = in.byte();
        Segment s;
        s.source_address = kPeer;
        s.destination_address = (how & 0x40) != 0 ? kUs + 1 : kUs;
        s.source_port = (how & 1) != 0 ? static_cast<uint16_t>(kPeerPort + (how >> 1 & 3)) : in.u16();
        s.destination_port = (how & 8) != 0 ? kListenPort : ((how & 16) != 0 ? active_port : in.u16());
        s.flags = in.byte();
        bool relative = (how & 32) != 0;
        uint32_t seq = in.u32(), ack = in.u32();
        s.seq = relative ? sink.last_ack + static_cast<uint32_t>(static_cast<int16_t>(seq)) : seq;
        s.ack = relative ? sink.last_seq + static_cast<uint32_t>(static_cast<int16_t>(ack)) : ack;
        s.window = in.u16();
        s.mss = (how & 0x80) != 0 ? in.u16() : 0;
        uint32_t length = in.u16() % 1600;
        for (uint32_t i = 0; i < length; ++i) buffer[i] = static_cast<uint8_t>(i * 7 + op);
        s.payload = buffer;
        s.length = length;
        std::vector<uint8_t> frame(kMaxHeaderBytes + length);
        uint32_t n = build(s, frame.data(), static_cast<uint32_t>(frame.size()));
        if (n == 0) abort();
        if ((op & 4) != 0 && n > 0) frame[in.byte() % n] ^= in.byte();  // damaged: refused by the checksum
        table.deliver(frame.data(), n, kPeer, s.destination_address, now, sink);
        break;
      }
      case 4:
        now += uint64_t{1} << (in.byte() % 36);
        break;
      case 5: {
        if (handles.empty()) break;
        Connection* c = table.find(handles[in.byte() % handles.size()]);
        if (c == nullptr) break;
        uint32_t n = in.u16() % sizeof buffer;
        if ((op & 8) != 0) {
          (void)c->recv(buffer, n, now);
        } else {
          for (uint32_t i = 0; i < n; ++i) buffer[i] = static_cast<uint8_t>(i);
          (void)c->send(buffer, n);
        }
        break;
      }
      case 6: {
        uint64_t h = 0;
        if (handles.size() < 16 && table.accept(listener, h)) handles.push_back(h);
        break;
      }
      case 7: {
        if (handles.empty()) break;
        size_t which = in.byte() % handles.size();
        Connection* c = table.find(handles[which]);
        if (c == nullptr) break;
        switch (in.byte() % 6) {
          case 0:
            table.remove(handles[which], now);
            handles.erase(handles.begin() + static_cast<long>(which));
            break;
          case 1:
            c->shutdown_write();
            break;
          case 2:
            c->shutdown_read();
            break;
          case 3:
            c->set_nodelay((op & 8) != 0);
            break;
          case 4:
            c->set_keepalive((op & 8) != 0, now);
            break;
          default:
            sink.refuse = !sink.refuse;
            break;
        }
        break;
      }
    }
    table.poll(now, sink);
  }
  if (!table.port_counts_agree()) abort();
  // Let go of everything: within the linger and TIME-WAIT every connection
  // is gone.
  sink.refuse = false;
  for (uint64_t h : handles) table.remove(h, now);
  table.remove(listener, now);
  for (int i = 0; i < 200; ++i) {
    now += 1'000'000;
    table.poll(now, sink);
  }
  if (table.count() != 0 || !table.port_counts_agree()) abort();
  return 0;
}
