/*
 * Drives TCP socket objects through their calls, with both ends of a connection in one network
 * stack. The fixture installs a simulated clock, a fake device and a descriptor table, then brings
 * the network up; sockets made by open() live in that table and are used through plain pointers.
 * Blocking calls move the simulated time themselves, while after non-blocking calls a test must
 * run settle() for packets and timers to make progress. Everything runs on one thread, so a test
 * must not block on something only its own later lines would do.
 */
#include "kernel/net/tcp_socket_object.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/clock/clock.h"
#include "kernel/fd/event_fd.h"
#include "kernel/fd/fd_table.h"
#include "kernel/net/net_state.h"
#include "kernel/net/sockaddr.h"
#include "kernel/net/tcp_socket.h"
#include "kernel/net/tests/frames.h"

namespace kernel::net::tests::tcp_socket_object_test {
namespace {

using namespace kernel::net::testing;

const Ipv4Address kUs = ip(10, 0, 2, 15);
constexpr uint16_t kPort = 7000;

// The machine: a TSC at 1 GHz that moves only when a blocking call waits
// (a millisecond a round) or the test lets time pass; the network comes up
// at once with a static address and talks to itself through the device's
// loopback queue.
uint64_t* the_tsc = nullptr;

// A 16-byte socket address as callers see it, with the port big-endian in bytes 2-3 (7000 is 0x1b,
// 0x58) and the address from byte 4. The length goes in as the room offered and can be changed by
// the call. Bytes start at zero so that a test can tell when nothing was written.
struct Record {
  uint8_t bytes[16] = {};
  uint32_t length = 16;
  [[nodiscard]] uint16_t port() const { return static_cast<uint16_t>(bytes[2] << 8 | bytes[3]); }
  [[nodiscard]] Ipv4Address address() const { return Ipv4Address::load(bytes + 4); }
};

Record sockaddr_of(Ipv4Address a, uint16_t port) {
  Record r;
  // The address is passed in network order but the port in host order.
  write_sockaddr(r.bytes, &r.length, a.to_network(), port);
  return r;
}

class TcpObjectTest : public ::testing::Test {
 protected:
  // The clock, machine, descriptor table and static configuration are all in place before init(),
  // which needs them to bring the network up. The state replaced here is kept for TearDown to put
  // back.
  void SetUp() override {
    saved_clock_ = clock::state;
    clock::state = clock::ClockState{1'000'000'000, 0, 0};
    the_tsc = &tsc_;
    NetMachine m;
    m.read_tsc = [] { return *the_tsc; };
    // A constant instead of real randomness keeps runs repeatable.
    m.random = [] { return uint64_t{0x1234567890abcdef}; };
    // A million ticks at 1 GHz is one millisecond. Without this step time would stand still inside
    // a blocking call.
    m.wait = [] { *the_tsc += 1'000'000; };
    m.print = [](const char*, size_t) {};
    m.open_device = [](MacAddress* mac) -> Device* {
      *mac = kOurMac;
      return new FakeDevice;
    };
    set_machine(m);
    reset_for_tests();
    socket::tcp_reset_for_tests();
    previous_ = fd::install_fd_table(table_.get());
    publish_static_config(StaticConfig{true, Ipv4Cidr{kUs, 24}, ip(10, 0, 2, 2), ip(10, 0, 2, 3)});
    init();
    ASSERT_TRUE(net_state().up());
  }
  // The objects go first, while the stack, the machine and the clock are still there for the
  // connections they let go. Only then is the global state reset and the saved clock restored.
  void TearDown() override {
    table_.reset();  // drops every object, which lets its connection go
    fd::install_fd_table(previous_);
    socket::tcp_reset_for_tests();
    reset_for_tests();
    set_machine(NetMachine{});
    clock::state = saved_clock_;
  }

  // A new socket's object (its descriptor keeps it).
  TcpSocketObject* open() {
    int32_t fd = TcpSocketObject::create();
    EXPECT_GE(fd, 3);
    return object(fd);
  }
  TcpSocketObject* object(int32_t fd) {
    fd::ObjectRef ref = table_->get(fd);
    // The reference taken here ends with the function, so the pointer is good only while the table
    // still holds the descriptor. The cast is unchecked: the descriptor must belong to a TCP
    // socket.
    return static_cast<TcpSocketObject*>(ref.get());
  }
  TcpSocketObject* listening(uint16_t port = kPort, int32_t backlog = 4) {
    TcpSocketObject* l = open();
    // Bound to the default address rather than to kUs; connections to kUs still reach it.
    Record r = sockaddr_of(Ipv4Address{}, port);
    EXPECT_EQ(l->bind(r.bytes, 16), 0);
    EXPECT_EQ(l->listen(backlog), 0);
    return l;
  }
  // Lets time pass with a poll every millisecond.
  void settle(int ms = 5) {
    for (int i = 0; i < ms; ++i) {
      tsc_ += 1'000'000;
      // The guard lasts for a single round, so it is never held when a test goes on to call a
      // socket object.
      NetGuard s;
      poll_now(*s);
    }
  }
  // A connected pair over the loopback: the client and the accepted end.
  std::pair<TcpSocketObject*, TcpSocketObject*> pair() {
    TcpSocketObject* l = listening();
    TcpSocketObject* c = open();
    Record to = sockaddr_of(kUs, kPort);
    // Connect returns before anyone has called accept: the stack finishes the handshake and the
    // connection waits in the listener's backlog. That is what lets one thread play both sides.
    EXPECT_EQ(c->connect(to.bytes, 16), 0);
    Record from;
    int32_t fd = l->accept(from.bytes, &from.length);
    EXPECT_GE(fd, 3);
    EXPECT_EQ(from.address(), kUs);
    return {c, object(fd)};
  }
  std::string read_some(TcpSocketObject* o, size_t max = 1 << 16) {
    std::string out(max, '\0');
    int64_t n = o->read(out.data(), max);
    EXPECT_GE(n, 0);
    // A failed read is reported above and then becomes an empty string, which also stops the loop
    // in read_to_end.
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }
  std::string read_to_end(TcpSocketObject* o) {
    std::string all;
    // An empty read means the end of the stream, so this returns only once the peer has closed or
    // shut down its writing side. On a connection left open it would keep waiting.
    for (std::string piece; !(piece = read_some(o)).empty();) all += piece;
    return all;
  }
  void write_all(TcpSocketObject* o, const std::string& text) {
    for (size_t at = 0; at < text.size();) {
      int64_t n = o->write(text.data() + at, text.size() - at);
      // A write may take only part of the text, hence the loop. Stopping on zero or an error
      // prevents an endless loop, but the assertion leaves only this helper, not the calling test.
      ASSERT_GT(n, 0);
      at += static_cast<size_t>(n);
    }
  }

  uint64_t tsc_ = 0;
  clock::ClockState saved_clock_;
  std::unique_ptr<fd::FdTable> table_ = std::make_unique<fd::FdTable>();
  fd::FdTable* previous_ = nullptr;
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 509);
  return s;
}

TEST_F(TcpObjectTest, EchoOverTheLoopback) {
  auto [client, server] = pair();
  write_all(client, "hello");
  EXPECT_EQ(read_some(server), "hello");
  write_all(server, "world");
  EXPECT_EQ(read_some(client), "world");
  // The endpoints, as the kernel's records.
  Record mine, peer, theirs;
  ASSERT_EQ(client->getsockname(mine.bytes, &mine.length), 0);
  ASSERT_EQ(server->getpeername(peer.bytes, &peer.length), 0);
  ASSERT_EQ(client->getpeername(theirs.bytes, &theirs.length), 0);
  EXPECT_EQ(mine.bytes[0], 16);
  EXPECT_EQ(mine.bytes[1], kAddressFamilyInet);
  EXPECT_EQ(mine.address(), kUs);
  // An unbound client gets its port from the ephemeral range, which starts at 49152.
  EXPECT_GE(mine.port(), 49152);
  EXPECT_EQ(peer.port(), mine.port());
  EXPECT_EQ(theirs.port(), kPort);
  // A large transfer each way, the reader draining as the writer fills.
  const std::string text = pattern(300'000);
  std::string got;
  size_t sent = 0;
  // Non-blocking calls are needed here: a blocking write that ran out of buffer would wait for
  // room that only the reads further down can make. Either side may answer EAGAIN in a round. With
  // at most 8192 bytes read per round, 300,000 bytes take at least 37 rounds.
  while (got.size() < text.size()) {
    if (sent < text.size()) {
      int64_t n = client->write_nonblocking(text.data() + sent, text.size() - sent);
      if (n > 0)
        sent += static_cast<size_t>(n);
      else
        ASSERT_EQ(n, -fd::kEAGAIN);
    }
    std::string piece(8192, '\0');
    int64_t n = server->read_nonblocking(piece.data(), piece.size());
    if (n > 0)
      got.append(piece.data(), static_cast<size_t>(n));
    else
      ASSERT_EQ(n, -fd::kEAGAIN);
    settle(1);
  }
  // Compared as a boolean so that a failure does not print both long strings.
  EXPECT_TRUE(got == text);
}

TEST_F(TcpObjectTest, CloseSendsEverythingWrittenBeforeTheEnd) {
  auto [client, server] = pair();
  const std::string text = pattern(60'000);
  write_all(server, text);
  EXPECT_EQ(server->close(), 0);
  EXPECT_TRUE(read_to_end(client) == text);
  // Closing the object does not remove its descriptor, so it can still be called. It then reports
  // only a hang-up, even when asked for input, and a read fails even for zero bytes.
  EXPECT_EQ(server->poll(fd::kPOLLIN), fd::kPOLLHUP);
  EXPECT_EQ(server->read(nullptr, 0), -fd::kENOTCONN);
}

TEST_F(TcpObjectTest, ShutdownForWritingHalfCloses) {
  auto [client, server] = pair();
  write_all(client, "request");
  // Shutdown(1) ends the writing side only. The client can no longer send, but the server still
  // reads the request up to its end and answers; the hang-up shows once both directions are
  // finished.
  ASSERT_EQ(client->shutdown(1), 0);
  EXPECT_EQ(client->write("x", 1), -fd::kEPIPE);
  EXPECT_EQ(read_to_end(server), "request");
  write_all(server, "answer");
  ASSERT_EQ(server->close(), 0);
  EXPECT_EQ(read_to_end(client), "answer");
  EXPECT_NE(client->poll(fd::kPOLLIN) & fd::kPOLLHUP, 0);
}

TEST_F(TcpObjectTest, AClosedPortRefuses) {
  TcpSocketObject* c = open();
  Record to = sockaddr_of(kUs, 9);
  EXPECT_EQ(c->connect(to.bytes, 16), -fd::kECONNREFUSED);
  EXPECT_EQ(c->state(), TcpObjectState::New);  // it may try again
  // Non-blocking: in progress, then the error shows in poll and SO_ERROR.
  EXPECT_EQ(c->connect_nonblocking(to.bytes, 16), -fd::kEINPROGRESS);
  // No time has passed since the first call, so the attempt is still under way and a second one is
  // not started.
  EXPECT_EQ(c->connect_nonblocking(to.bytes, 16), -fd::kEALREADY);
  settle();
  int16_t ready = c->poll(fd::kPOLLOUT);
  EXPECT_NE(ready & fd::kPOLLERR, 0);
  // Failure also reports writability, so a caller waiting only for the connect to finish wakes up.
  EXPECT_NE(ready & fd::kPOLLOUT, 0);
  EXPECT_EQ(c->take_error(), fd::kECONNREFUSED);
  // Taking the error clears it. Its value is the positive code, unlike the negative results of the
  // calls.
  EXPECT_EQ(c->take_error(), 0);
}

TEST_F(TcpObjectTest, NonBlockingConnectAndAccept) {
  TcpSocketObject* l = listening();
  Record from;
  EXPECT_EQ(l->accept_nonblocking(from.bytes, &from.length), -fd::kEAGAIN);
  EXPECT_EQ(l->poll(fd::kPOLLIN), 0);
  uint64_t listener_events = l->event_sequence();
  TcpSocketObject* c = open();
  Record to = sockaddr_of(kUs, kPort);
  EXPECT_EQ(c->connect_nonblocking(to.bytes, 16), -fd::kEINPROGRESS);
  EXPECT_EQ(c->poll(fd::kPOLLOUT), 0);
  settle();
  // Connected means writable, but nothing has arrived, so input is not reported although it was
  // asked for.
  EXPECT_EQ(c->poll(fd::kPOLLOUT | fd::kPOLLIN), fd::kPOLLOUT);
  EXPECT_EQ(c->connect_nonblocking(to.bytes, 16), -fd::kEISCONN);
  EXPECT_EQ(c->take_error(), 0);
  EXPECT_EQ(l->poll(fd::kPOLLIN), fd::kPOLLIN);
  // Edge-triggered waits see the sequence move with each arrival.
  EXPECT_NE(l->event_sequence(), listener_events);
  int32_t fd = l->accept_nonblocking(from.bytes, &from.length);
  ASSERT_GE(fd, 3);
  TcpSocketObject* server = object(fd);
  EXPECT_EQ(server->state(), TcpObjectState::Connected);
  EXPECT_EQ(l->accept_nonblocking(from.bytes, &from.length), -fd::kEAGAIN);
  uint64_t before = server->event_sequence();
  EXPECT_EQ(c->write_nonblocking("x", 1), 1);
  settle(1);
  uint64_t after = server->event_sequence();
  EXPECT_NE(after, before);
  // The first byte is still unread, so the socket was readable already and poll alone would show
  // no change. The sequence must move again for the second byte.
  EXPECT_EQ(c->write_nonblocking("y", 1), 1);
  settle(1);
  EXPECT_NE(server->event_sequence(), after);
  EXPECT_EQ(server->poll(fd::kPOLLIN), fd::kPOLLIN);
}

// One object is taken from new to bound, listening and closed, and each stage refuses the calls
// that do not fit it. The order of the lines matters, since a successful bind or listen changes
// what the later lines expect.
TEST_F(TcpObjectTest, CallsInTheWrongStateAreRefused) {
  TcpSocketObject* o = open();
  Record any = sockaddr_of(Ipv4Address{}, 8000);
  Record r;
  char b[4];
  EXPECT_EQ(o->listen(4), -fd::kEINVAL);  // not bound
  EXPECT_EQ(o->getsockname(r.bytes, &r.length), -fd::kEINVAL);
  EXPECT_EQ(o->getpeername(r.bytes, &r.length), -fd::kENOTCONN);
  EXPECT_EQ(o->read(b, 4), -fd::kENOTCONN);
  EXPECT_EQ(o->write(b, 4), -fd::kENOTCONN);
  EXPECT_EQ(o->shutdown(1), -fd::kENOTCONN);
  EXPECT_EQ(o->accept(r.bytes, &r.length), -fd::kEINVAL);
  EXPECT_EQ(o->bind(any.bytes, 7), -fd::kEINVAL);
  EXPECT_EQ(o->bind(nullptr, 16), -fd::kEINVAL);
  EXPECT_EQ(o->bind(any.bytes, 16), 0);
  EXPECT_EQ(o->bind(any.bytes, 16), -fd::kEINVAL);
  ASSERT_EQ(o->getsockname(r.bytes, &r.length), 0);
  EXPECT_EQ(r.port(), 8000);
  EXPECT_EQ(r.address(), Ipv4Address{});
  // A short length leaves the record alone and still succeeds.
  Record small;
  small.length = 8;
  EXPECT_EQ(o->getsockname(small.bytes, &small.length), 0);
  EXPECT_EQ(small.length, 8u);
  EXPECT_EQ(small.bytes[0], 0);
  EXPECT_EQ(o->listen(0), 0);
  Record to = sockaddr_of(kUs, 8000);
  EXPECT_EQ(o->connect(to.bytes, 16), -fd::kEISCONN);
  // Bound to port 0, a listener gets a free ephemeral port.
  TcpSocketObject* any_port = open();
  Record zero = sockaddr_of(Ipv4Address{}, 0);
  EXPECT_EQ(any_port->bind(zero.bytes, 16), 0);
  EXPECT_EQ(any_port->listen(4), 0);
  Record chosen;
  ASSERT_EQ(any_port->getsockname(chosen.bytes, &chosen.length), 0);
  EXPECT_GE(chosen.port(), 49152);
  // Another listener on the port is refused by the stack.
  TcpSocketObject* other = open();
  EXPECT_EQ(other->bind(any.bytes, 16), 0);
  // Binding to a port already in use succeeds; the conflict comes out only when the second socket
  // starts to listen.
  EXPECT_EQ(other->listen(4), -fd::kEADDRINUSE);
  fd::StatRecord st;
  EXPECT_EQ(o->fstat(&st), 0);
  EXPECT_EQ(st.mode, kSocketMode);
  EXPECT_EQ(st.size, 0);
  EXPECT_EQ(o->close(), 0);
  // A repeated close succeeds and changes nothing, while other calls such as listen now fail.
  EXPECT_EQ(o->close(), 0);
  EXPECT_EQ(o->poll(fd::kPOLLIN), fd::kPOLLHUP);
  EXPECT_EQ(o->listen(4), -fd::kEBADF);
}

TEST_F(TcpObjectTest, OptionsAreKept) {
  auto [client, server] = pair();
  EXPECT_EQ(client->get_nodelay().value, false);
  EXPECT_EQ(client->set_nodelay(true), 0);
  EXPECT_EQ(client->get_nodelay().value, true);
  EXPECT_EQ(client->set_keepalive(true), 0);
  EXPECT_EQ(client->get_keepalive().value, true);
  EXPECT_EQ(server->set_reuseaddr(true), 0);
  EXPECT_EQ(server->get_reuseaddr().value, true);
  write_all(client, "a");
  write_all(client, "b");
  // TCP keeps no boundaries between writes, so a single read returns both bytes. Both must have
  // arrived by then.
  EXPECT_EQ(read_some(server), "ab");
}

// With no descriptor free, an accepted connection is let go rather than
// left in the stack without an owner: the peer sees its end.
TEST_F(TcpObjectTest, AcceptWithoutAFreeDescriptorLeavesNothingBehind) {
  TcpSocketObject* l = listening();
  TcpSocketObject* c = open();
  Record to = sockaddr_of(kUs, kPort);
  ASSERT_EQ(c->connect(to.bytes, 16), 0);
  std::vector<int32_t> filler;
  // Fills the table until insert returns a negative value. The listener and the client were opened
  // before this, as they need descriptors of their own.
  for (int32_t fd; (fd = table_->insert(new fd::EventFdObject(0))) >= 0;) filler.push_back(fd);
  Record from;
  EXPECT_EQ(l->accept(from.bytes, &from.length), -fd::kEMFILE);
  EXPECT_EQ(read_to_end(c), "");
  for (int32_t fd : filler) EXPECT_EQ(table_->close(fd), 0);
}

TEST_F(TcpObjectTest, ManyConnectionsAtOnceAllGetAccepted) {
  // The backlog of 128 leaves room for all 100 clients, which connect before the first accept.
  TcpSocketObject* l = listening(kPort, 128);
  std::vector<TcpSocketObject*> clients;
  Record to = sockaddr_of(kUs, kPort);
  for (int i = 0; i < 100; ++i) {
    clients.push_back(open());
    EXPECT_EQ(clients.back()->connect_nonblocking(to.bytes, 16), -fd::kEINPROGRESS);
  }
  settle(20);
  for (int i = 0; i < 100; ++i) {
    Record from;
    int32_t fd = l->accept_nonblocking(from.bytes, &from.length);
    ASSERT_GE(fd, 3) << i;
    write_all(object(fd), "x");
    // This closes the connection but not the descriptor, so the table ends up holding 201 sockets:
    // the listener, 100 clients and 100 accepted ends.
    ASSERT_EQ(object(fd)->close(), 0);
  }
  for (TcpSocketObject* c : clients) EXPECT_EQ(read_to_end(c), "x");
}

}  // namespace
}  // namespace kernel::net::tests::tcp_socket_object_test
