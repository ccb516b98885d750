#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kernel/net/tcp/table.h"
#include "kernel/net/tcp/tests/scripted_peer.h"

namespace kernel::net::tcp::tests::link_test {
namespace {

constexpr uint32_t kClient = 0x0A000002;
constexpr uint32_t kServer = 0x0A000003;
constexpr uint16_t kEchoPort = 7;

// How the link between the two tables treats a frame.
struct Shape {
  const char* name;
  uint32_t loss_per_mille;
  uint32_t duplicate_per_mille;
  uint32_t reorder_per_mille;  // held back by up to 3 extra delays
  uint64_t delay;              // one way, microseconds
};

// Frames in flight between two tables, each delivered at its time.
class Link final : public Transmitter {
 public:
  Link(const Shape& shape, uint32_t seed) : shape_(shape), random_(seed) {}

  bool transmit(uint32_t source, uint32_t destination, const uint8_t* bytes, uint32_t length) override {
    ++sent;
    if (chance(shape_.loss_per_mille)) return true;
    uint64_t at = now + shape_.delay;
    if (chance(shape_.reorder_per_mille)) at += shape_.delay * (1 + random_() % 3);
    frames_.push_back({at, source, destination, std::vector<uint8_t>(bytes, bytes + length)});
    if (chance(shape_.duplicate_per_mille)) frames_.push_back(frames_.back());
    return true;
  }

  // Hands every frame that is due to the table that owns its destination.
  void deliver(Table& client, Table& server) {
    std::vector<Frame> due;
    for (size_t i = 0; i < frames_.size();) {
      if (frames_[i].at <= now) {
        due.push_back(std::move(frames_[i]));
        frames_[i] = std::move(frames_.back());
        frames_.pop_back();
        continue;
      }
      ++i;
    }
    for (Frame& f : due) {
      Table& to = f.destination == kServer ? server : client;
      to.deliver(f.bytes.data(), static_cast<uint32_t>(f.bytes.size()), f.source, f.destination, now, *this);
    }
  }

  uint64_t now = 1'000'000;
  uint64_t sent = 0;

 private:
  struct Frame {
    uint64_t at;
    uint32_t source, destination;
    std::vector<uint8_t> bytes;
  };
  bool chance(uint32_t per_mille) { return per_mille != 0 && random_() % 1000 < per_mille; }

  Shape shape_;
  std::mt19937 random_;
  std::vector<Frame> frames_;
};

// A client streams a text to an echo server over the shaped link, reading
// the echo as it goes, then closes; the server closes when it sees the
// end. Every byte must come back in order, and both sides must end cleanly.
TEST(LinkTest, EchoComesBackByteExactOverAShapedLink) {
  const Shape shapes[] = {
      {"clean", 0, 0, 0, 1000},
      {"delay only", 0, 0, 0, 25000},
      {"one percent loss", 10, 0, 0, 25'000},
      {"loss, reordering and duplicates", 10, 10, 50, 25'000},
      {"heavy loss", 100, 20, 100, 5'000},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Table client, server;
    client.set_local_address(kClient);
    client.seed(1);
    server.set_local_address(kServer);
    server.seed(2);
    Link link(shape, 42);
    uint64_t listener = 0, a = 0, b = 0;
    ASSERT_TRUE(server.add(listener));
    ASSERT_EQ(server.listen(listener, kEchoPort, 4), Status::Ok);
    ASSERT_TRUE(client.add(a));
    ASSERT_EQ(client.connect(a, Endpoint{kServer, kEchoPort}, link.now), Status::Ok);

    const std::string text = pattern(1 << 20, 3);
    std::string echoed;
    size_t written = 0;
    bool accepted = false, client_closed = false, server_closed = false;
    std::vector<uint8_t> buffer(8192);
    uint64_t start = link.now;
    while (link.now - start < 900'000'000) {
      link.now += 1000;
      link.deliver(client, server);
      client.poll(link.now, link);
      server.poll(link.now, link);
      if (!accepted && server.accept(listener, b)) accepted = true;
      Connection* ca = client.find(a);
      ASSERT_NE(ca, nullptr);
      ASSERT_EQ(ca->error(), Error::None);
      if (written < text.size() && ca->may_send())
        written += ca->send(reinterpret_cast<const uint8_t*>(text.data()) + written,
                            static_cast<uint32_t>(text.size() - written));
      if (written == text.size() && !client_closed) {
        ca->shutdown_write();
        client_closed = true;
      }
      for (uint32_t n; (n = ca->recv(buffer.data(), static_cast<uint32_t>(buffer.size()), link.now)) > 0;)
        echoed.append(reinterpret_cast<const char*>(buffer.data()), n);
      if (accepted && !server_closed) {
        Connection* cb = server.find(b);
        ASSERT_NE(cb, nullptr);
        // Echo what fits; what does not stays in the receive buffer.
        uint32_t room = cb->writable_bytes();
        uint32_t n = cb->recv(buffer.data(),
                              room < buffer.size() ? room : static_cast<uint32_t>(buffer.size()), link.now);
        ASSERT_EQ(cb->send(buffer.data(), n), n);
        if (n == 0 && cb->readable_bytes() == 0 && !cb->peer_may_send()) {
          server.remove(b, link.now);
          server_closed = true;
        }
      }
      if (server_closed && ca->state() == State::TimeWait) break;
    }

    EXPECT_TRUE(server_closed);
    EXPECT_EQ(client.find(a)->state(), State::TimeWait);
    EXPECT_TRUE(same_bytes(echoed, text));
    // Time passes: the client's TIME-WAIT ends, and the server keeps only
    // its listener.
    for (int i = 0; i < 70'000; ++i) {
      link.now += 1000;
      link.deliver(client, server);
      client.poll(link.now, link);
      server.poll(link.now, link);
    }
    EXPECT_EQ(client.find(a)->state(), State::Closed);
    EXPECT_EQ(server.count(), 1u);
    EXPECT_TRUE(client.port_counts_agree());
    EXPECT_TRUE(server.port_counts_agree());
  }
}

// Many connections open at once to one listener and all get through its
// queue, the SYNs that did not fit being sent again.
TEST(LinkTest, ManySimultaneousConnectsAllGetThrough) {
  struct Case {
    int32_t backlog;
    size_t connections;
  };
  for (Case k : {Case{128, 100}, Case{4, 12}}) {
    SCOPED_TRACE(k.backlog);
    Table client, server;
    client.set_local_address(kClient);
    client.seed(3);
    server.set_local_address(kServer);
    server.seed(4);
    Link link(Shape{"clean", 0, 0, 0, 1000}, 7);
    uint64_t listener = 0;
    ASSERT_TRUE(server.add(listener));
    ASSERT_EQ(server.listen(listener, kEchoPort, k.backlog), Status::Ok);
    std::vector<uint64_t> handles(k.connections);
    for (uint64_t& h : handles) {
      ASSERT_TRUE(client.add(h));
      ASSERT_EQ(client.connect(h, Endpoint{kServer, kEchoPort}, link.now), Status::Ok);
    }
    size_t accepted = 0;
    uint64_t start = link.now;
    while (accepted < handles.size() && link.now - start < 60'000'000) {
      link.now += 1000;
      link.deliver(client, server);
      client.poll(link.now, link);
      server.poll(link.now, link);
      for (uint64_t b; server.accept(listener, b);) {
        ++accepted;
        server.remove(b, link.now);
      }
    }
    EXPECT_EQ(accepted, handles.size());
    for (uint64_t h : handles) EXPECT_EQ(client.find(h)->error(), Error::None);
  }
}

}  // namespace
}  // namespace kernel::net::tcp::tests::link_test
