// The conformance program: an ordinary static C++ program (C library,
// libstdc++, Asio) that prints the same lines wherever it runs correctly,
// on Linux and on the kernel. Each line states one thing the program
// relies on from the system; a "no" or a different errno shows a fault.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kernel/programs/shim/heap_shim.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char* yes(bool b) { return b ? "yes" : "no"; }

// Fixed names keep the output comparable between systems. An errno without a case here prints as
// "another error", so a check that expects a new one needs its case added.
const char* errno_name(int e) {
  switch (e) {
    case 0:
      return "no error";
    case ENOENT:
      return "ENOENT";
    case EBADF:
      return "EBADF";
    case EEXIST:
      return "EEXIST";
    case EISDIR:
      return "EISDIR";
    case ENOTEMPTY:
      return "ENOTEMPTY";
    case ESPIPE:
      return "ESPIPE";
    case EINVAL:
      return "EINVAL";
    case EAGAIN:
      return "EAGAIN";
    default:
      return "another error";
  }
}

// The errno a failing call left, or "no error" when it did not fail.
template <typename F>
const char* error_of(F call) {
  // Cleared first so that a call that fails without setting errno does not show the value of an
  // earlier failure.
  errno = 0;
  return call() < 0 ? errno_name(errno) : "no error";
}

// The count is 4 times 10000, so 40000 when the mutex excludes; lost increments would lower it.
// The joins come before the read, so the final value needs no lock.
void threads_and_mutexes() {
  std::mutex mutex;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        std::lock_guard<std::mutex> hold(mutex);
        ++counter;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::printf("threads: 4 threads counted %ld under a mutex\n", counter);
}

void conditions() {
  std::mutex mutex;
  std::condition_variable condition;
  std::unique_lock<std::mutex> lock(mutex);
  auto start = Clock::now();
  // Nobody notifies, so the wait has to report a timeout and also have lasted 30 ms on the steady
  // clock. Either test alone would let a wait pass that returns early or gives the wrong reason.
  bool notified = condition.wait_for(lock, milliseconds(30)) == std::cv_status::no_timeout;
  bool waited = Clock::now() - start >= milliseconds(30);
  std::printf("condition: an unnotified timed wait timed out after its limit: %s\n",
              yes(!notified && waited));

  auto wall_start = std::chrono::system_clock::now();
  // This deadline is an absolute time on the wall clock, unlike the relative wait above. A system
  // that compared it with its monotonic clock would end the wait at the wrong moment.
  bool until = condition.wait_until(lock, wall_start + milliseconds(20)) == std::cv_status::timeout;
  std::printf("condition: a wait until a wall-clock time ended after it: %s\n",
              yes(until && std::chrono::system_clock::now() - wall_start >= milliseconds(20)));
  // The waiter needs this mutex both to begin its wait and to return from it.
  lock.unlock();

  bool ready = false, woke = false;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> hold(mutex);
    // The predicate is tested before the first block, so a notification sent before the waiter
    // gets here is not lost. Spurious wakeups go back to waiting.
    woke = condition.wait_for(hold, std::chrono::seconds(10), [&] { return ready; });
  });
  // Gives the waiter time to block, so that the usual run tests a real wakeup. The result does not
  // depend on it.
  std::this_thread::sleep_for(milliseconds(10));
  auto notify_start = Clock::now();
  {
    // Setting the flag under the mutex closes the gap between the waiter's test of it and its
    // blocking.
    std::lock_guard<std::mutex> hold(mutex);
    ready = true;
  }
  condition.notify_all();
  waiter.join();
  // If the notification were lost, the wait would end after 10 s and still return true, because
  // ready is set by then. The elapsed time is what tells the two apart.
  std::printf("condition: a notified waiter woke well before its limit: %s\n",
              yes(woke && Clock::now() - notify_start < std::chrono::seconds(5)));
}

void sleeping() {
  auto start = Clock::now();
  std::this_thread::sleep_for(milliseconds(25));
  // Only the lower bound is checked, since a busy machine may sleep longer.
  std::printf("sleep_for: slept at least 25 ms: %s\n", yes(Clock::now() - start >= milliseconds(25)));
}

void asio_timers() {
  boost::asio::io_context context;
  // Keeps run() from returning while there is no work yet, as the threads start before the timers
  // exist.
  auto guard = boost::asio::make_work_guard(context);
  std::vector<std::thread> runners;
  for (int i = 0; i < 4; ++i) runners.emplace_back([&] { context.run(); });

  constexpr int kTimers = 40;
  std::atomic<int> fired{0}, early{0};
  std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
  auto start = Clock::now();
  for (int i = 0; i < kTimers; ++i) {
    // Out of order: expiries 0, 37, 74 … ms modulo 80.
    auto expiry = start + milliseconds((i * 37) % 80);
    // The vector keeps the timers alive to the end of the function; destroying one would cancel
    // its wait.
    timers.push_back(std::make_unique<boost::asio::steady_timer>(context, expiry));
    // The expiry is captured by value because it changes with each turn of the loop. The counters
    // are captured by reference and outlive the handlers, since the runners are joined before the
    // function returns.
    timers.back()->async_wait([&, expiry](const boost::system::error_code& error) {
      // A wait that ends with an error counts as early too. This counter is raised before fired,
      // so once fired reaches 40 the early count is final.
      if (error || Clock::now() < expiry) early.fetch_add(1);
      fired.fetch_add(1);
    });
  }
  std::atomic<int> posted{0};
  for (int i = 0; i < 1000; ++i) boost::asio::post(context, [&] { posted.fetch_add(1); });
  while (fired.load() < kTimers || posted.load() < 1000) std::this_thread::sleep_for(milliseconds(5));
  // Dropped only after both counts are complete; run() then returns on each thread when the work
  // runs out.
  guard.reset();
  for (std::thread& t : runners) t.join();
  std::printf("asio: %d timers on 4 threads, none before its expiry: %s\n", fired.load(),
              yes(early.load() == 0));
  std::printf("asio: 1000 posted handlers ran: %s\n", yes(posted.load() == 1000));
}

// An echo session: reads and writes back until the client's end of
// stream, then closes.
class EchoSession : public std::enable_shared_from_this<EchoSession> {
 public:
  explicit EchoSession(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  // Kept apart from the constructor because shared_from_this needs a shared_ptr that already owns
  // the object.
  void start() { read(); }

 private:
  void read() {
    // Each pending handler holds a reference to the session. When a handler returns without
    // starting another operation, the last reference goes and the socket closes with it.
    auto self = shared_from_this();
    socket_.async_read_some(boost::asio::buffer(buffer_), [self](boost::system::error_code ec, size_t n) {
      if (ec) return;  // the end of the stream, or a failure: the socket closes with the session
      // The next read waits for this write because both use the one buffer. async_write continues
      // until all n bytes are sent or an error occurs, even when the socket takes fewer at a time.
      boost::asio::async_write(self->socket_, boost::asio::buffer(self->buffer_, n),
                               [self](boost::system::error_code wec, size_t) {
                                 if (!wec) self->read();
                               });
    });
  }
  boost::asio::ip::tcp::socket socket_;
  std::array<char, 16384> buffer_;
};

// Each handler starts the next accept, so one is pending at a time and an error ends the chain.
// The acceptor is held by reference and must outlive the handlers.
void accept_sessions(boost::asio::ip::tcp::acceptor& acceptor) {
  acceptor.async_accept([&acceptor](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
    if (ec) return;
    socket.set_option(boost::asio::ip::tcp::no_delay(true));
    std::make_shared<EchoSession>(std::move(socket))->start();
    accept_sessions(acceptor);
  });
}

// TCP through Asio over the loopback: an echo server on a port the system
// picks, clients that send a stream and read it back while they send, a
// half close, the socket options, and a refused connect.
void asio_tcp() {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context context;
  tcp::acceptor acceptor(context);
  acceptor.open(tcp::v4());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor.listen();
  // Binding to port 0 let the system choose, so the actual number is read back here.
  tcp::endpoint server(asio::ip::address_v4::loopback(), acceptor.local_endpoint().port());
  // Must come before the workers start: run() returns at once when the context has no work.
  accept_sessions(acceptor);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { context.run(); });

  constexpr int kClients = 4;
  constexpr size_t kBytes = 256 << 10;
  std::atomic<int> intact{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // The index is copied because the loop changes it while the threads start.
    clients.emplace_back([&, c] {
      asio::io_context own;
      tcp::socket socket(own);
      boost::system::error_code ec;
      socket.connect(server, ec);
      if (ec) return;
      std::string sent(kBytes, '\0');
      // Byte i is (31 * i + c) modulo 256, a pattern that repeats only every 256 bytes and differs
      // between clients at the same position. Mixed-up streams and most shifts therefore fail the
      // comparison.
      for (size_t i = 0; i < kBytes; ++i) sent[i] = static_cast<char>(i * 31 + c);
      std::string got;
      got.reserve(kBytes);
      // Writes while the outer thread reads. If all 256 KiB went out before any reading, the
      // socket buffers could fill in both directions, and the client and the echo server would
      // each wait for the other to read.
      std::thread writer([&] {
        asio::write(socket, asio::buffer(sent), ec);
        // The half close gives the server its end of stream while the receiving direction stays
        // open. The server then drops the session, which in turn ends the read loop below.
        socket.shutdown(tcp::socket::shutdown_send);
      });
      std::array<char, 8192> piece;
      for (;;) {
        boost::system::error_code rec;
        size_t n = socket.read_some(asio::buffer(piece), rec);
        got.append(piece.data(), n);
        // The end of the stream arrives as an error code as well, so the comparison with what was
        // sent decides whether it came at the right place.
        if (rec) break;
      }
      writer.join();
      if (got == sent) intact.fetch_add(1);
    });
  }
  for (std::thread& t : clients) t.join();
  std::printf("tcp: %d clients each sent 256 KiB through an Asio echo server and read it back intact: %s\n",
              kClients, yes(intact.load() == kClients));

  asio::io_context own;
  tcp::socket probe(own);
  probe.connect(server);
  probe.set_option(tcp::no_delay(true));
  probe.set_option(asio::socket_base::keep_alive(true));
  // Both options start out as false, so true values can only come from reading the socket.
  tcp::no_delay nodelay;
  asio::socket_base::keep_alive keepalive;
  probe.get_option(nodelay);
  probe.get_option(keepalive);
  std::printf("tcp: TCP_NODELAY and SO_KEEPALIVE read back as set: %s\n",
              yes(nodelay.value() && keepalive.value()));
  std::printf("tcp: the peer's address is the server's: %s\n", yes(probe.remote_endpoint() == server));
  probe.close();

  // A port nobody listens on: the one the acceptor had, once it is closed.
  // The workers stop first: an accept handler starts the next accept on the
  // acceptor, which is not to be used from two threads at once.
  context.stop();
  for (std::thread& t : workers) t.join();
  acceptor.close();
  tcp::socket refused(own);
  boost::system::error_code ec;
  // The endpoint still holds the port chosen earlier, now without a listener.
  refused.connect(server, ec);
  std::printf("tcp: connect to a closed port: %s\n",
              ec == asio::error::connection_refused ? "ECONNREFUSED" : ec.message().c_str());
}

// Reads exactly n bytes, waiting at most 10 s for each piece: "" on a
// failure, the end of the stream or the time running out.
std::string read_exactly(int fd, size_t n) {
  std::string got;
  while (got.size() < n) {
    // Rebuilt for each piece, since a stream may deliver even four bytes in several reads.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return "";
    char piece[256];
    // Never asks for more than is still missing, so later bytes stay in the socket for the next
    // caller.
    ssize_t r = read(fd, piece, std::min(sizeof piece, n - got.size()));
    if (r <= 0) return "";
    got.append(piece, static_cast<size_t>(r));
  }
  return got;
}

// A socket descriptor and its duplicate: closing one leaves the
// connection to the other, the last close ends it.
void duplicated_socket() {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  // Each step runs only if those before it succeeded, so a single flag carries the first failure
  // through to the printed line.
  bool ok = listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) == 0;
  address.sin_port = bound.sin_port;  // the port only: a listener's address reads 0.0.0.0 on the kernel
  int client = socket(AF_INET, SOCK_STREAM, 0);
  // The connection completes against the listener's backlog before accept is called, which lets
  // one thread play both ends.
  ok = ok && client >= 0 && connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // Skipped after a failure, because an accept without a connection would block.
  int server = ok ? accept(listener, nullptr, nullptr) : -1;
  int copy = dup(client);
  ok = ok && server >= 0 && copy >= 0 && close(client) == 0;
  // Data goes both ways after the first close, to show that it did not shut the connection down.
  // MSG_NOSIGNAL turns a broken connection into an error return instead of a fatal SIGPIPE.
  ok = ok && send(copy, "ping", 4, MSG_NOSIGNAL) == 4 && read_exactly(server, 4) == "ping";
  ok = ok && send(server, "pong", 4, MSG_NOSIGNAL) == 4 && read_exactly(copy, 4) == "pong";
  bool ended = false;
  if (ok && close(copy) == 0) {
    // Keeps the cleanup loop from closing this number a second time.
    copy = -1;
    pollfd p{server, POLLIN, 0};
    char byte;
    // A read of 0 bytes is the end of the stream. The poll bounds the wait to 10 s in case the
    // last close did not end the connection.
    ended = poll(&p, 1, 10000) == 1 && read(server, &byte, 1) == 0;
  }
  for (int fd : {copy, server, listener}) {
    if (fd >= 0) close(fd);
  }
  std::printf(
      "dup: a TCP connection stays up when one of its two descriptors closes: %s; the last close ends it: "
      "%s\n",
      yes(ok), yes(ended));
}

// Opens the file afresh, so callers see what it holds after their own descriptors are closed. A
// file that cannot be opened also gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Descriptors that share one open file (dup, dup2): what one writes after
// the other is closed is kept, and dup2 over a descriptor closes its file
// as close would.
void duplicated_files(const fs::path& dir) {
  fs::path shared = dir / "dup.txt", replaced = dir / "replaced.txt", other = dir / "other.txt";
  int fd = open(shared.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
  int copy = dup(fd);
  bool written =
      fd >= 0 && copy >= 0 && write(fd, "first ", 6) == 6 && close(fd) == 0 && write(copy, "second", 6) == 6;
  char back[32] = {};
  // The duplicates share one offset, so "second" went in at 6 and the file is 12 bytes long. The
  // seek back to 0 is needed because that offset now stands at the end.
  bool read_back = lseek(copy, 0, SEEK_SET) == 0 && read(copy, back, sizeof back) == 12;
  bool closed = close(copy) == 0;
  std::printf(
      "dup: a file written through a duplicate after the other descriptor closed reads back whole: %s\n",
      yes(written && read_back && closed && read_file(shared) == "first second"));

  int a = open(replaced.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
  int b = open(other.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
  // After dup2 the number a means other.txt, so the second write through it lands there and "kept"
  // stays alone in replaced.txt.
  written = a >= 0 && b >= 0 && write(a, "kept", 4) == 4 && dup2(b, a) == a && write(a, "other", 5) == 5;
  closed = close(a) == 0 && close(b) == 0;
  std::printf("dup2: the file whose descriptor it replaced keeps what was written: %s\n",
              yes(written && closed && read_file(replaced) == "kept" && read_file(other) == "other"));
  for (const fs::path& p : {shared, replaced, other}) fs::remove(p);
}

// Two opens of one file share its data and size: what one writes the other
// reads and extends at once, whichever closes last.
void shared_opens(const fs::path& dir) {
  fs::path path = dir / "shared.txt";
  int a = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
  int b = open(path.c_str(), O_RDWR);
  char back[16] = {};
  struct stat st {};
  // Both descriptors are still open here, so the data and the size of 5 must be visible before any
  // close.
  bool seen = a >= 0 && b >= 0 && write(a, "hello", 5) == 5 && pread(b, back, sizeof back, 0) == 5 &&
              std::string(back, 5) == "hello" && fstat(b, &st) == 0 && st.st_size == 5;
  // b writes at an explicit offset of 5; a then has to find the end at 10, although it wrote only
  // 5 bytes itself.
  bool extended = pwrite(b, "WORLD", 5, 5) == 5 && lseek(a, 0, SEEK_END) == 10;
  bool closed = close(a) == 0 && close(b) == 0;
  std::printf(
      "open files: a second open reads the first's write and extends it, helloWORLD after both close: %s\n",
      yes(seen && extended && closed && read_file(path) == "helloWORLD"));

  a = open(path.c_str(), O_RDWR | O_TRUNC);
  b = open(path.c_str(), O_RDWR);
  // The two writes leave gaps before and between them, and neither open wrote what the other did.
  // Since b closes first, a's later close must not put back a copy of the block that lacks "CD".
  bool written = a >= 0 && b >= 0 && pwrite(a, "AB", 2, 100) == 2 && pwrite(b, "CD", 2, 200) == 2;
  closed = close(b) == 0 && close(a) == 0;
  // Bytes 0 to 99 and 102 to 199 were never written and must read as zeros; the file is 202 bytes
  // long.
  std::string both = std::string(100, '\0') + "AB" + std::string(98, '\0') + "CD";
  std::printf("open files: disjoint writes to one block through two opens are both kept: %s\n",
              yes(written && closed && read_file(path) == both));

  a = open(path.c_str(), O_WRONLY | O_APPEND | O_TRUNC);
  b = open(path.c_str(), O_WRONLY | O_APPEND);
  // With O_APPEND each write goes to the current end of the file. Without it, b would write its
  // "2" at its own offset 0, over the "1".
  written = a >= 0 && b >= 0 && write(a, "1", 1) == 1 && write(b, "2", 1) == 1 && write(a, "3", 1) == 1 &&
            write(b, "4", 1) == 1;
  closed = close(a) == 0 && close(b) == 0;
  std::printf("open files: two O_APPEND opens writing 1, 2, 3, 4 in turn leave 1234: %s\n",
              yes(written && closed && read_file(path) == "1234"));

  a = open(path.c_str(), O_RDWR);
  written = a >= 0 && write(a, "undone?", 7) == 7;
  // The file is truncated while a still has it open with 7 bytes written, and closing a must not
  // bring them or the old size back.
  b = open(path.c_str(), O_RDWR | O_TRUNC);
  closed = close(a) == 0 && b >= 0 && close(b) == 0;
  std::printf("open files: a later open's O_TRUNC holds after the earlier open closes: %s\n",
              yes(written && closed && read_file(path).empty()));
  fs::remove(path);
}

// fallocate, fchmod and utimensat on files of the directory: where the
// file section runs on the disk ("/data" on the kernel).
void file_changes(const fs::path& dir) {
  fs::path path = dir / "changes.bin";
  int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
  struct stat st {};
  // st_blocks counts units of 512 bytes, so 10000 bytes need at least 20 of them. Mode 0 makes
  // fallocate raise the size too, not just reserve space.
  bool reserved = fd >= 0 && fallocate(fd, 0, 0, 10000) == 0 && fstat(fd, &st) == 0 && st.st_size == 10000 &&
                  st.st_blocks * 512 >= 10000;
  std::string zeros(10000, '\0');
  std::printf("fallocate: 10000 bytes of an empty file: size 10000, blocks for them, zeros: %s\n",
              yes(reserved && close(fd) == 0 && read_file(path) == zeros));

  fd = open(path.c_str(), O_RDWR | O_TRUNC);
  std::string bytes(100, 'x');
  bool grown = fd >= 0 && write(fd, bytes.data(), bytes.size()) == 100 && fallocate(fd, 0, 0, 50000) == 0;
  // Bytes 10 to 29 lie within the 50000, so the size must not change. This runs before the next
  // print, whose condition closes the descriptor.
  bool inside = fallocate(fd, 0, 10, 20) == 0 && fstat(fd, &st) == 0 && st.st_size == 50000;
  std::printf(
      "fallocate: past the end of written bytes: they stay, the size grows, the rest reads as zeros: %s\n",
      yes(grown && close(fd) == 0 && read_file(path) == bytes + std::string(49900, '\0')));
  std::printf("fallocate: inside the size: the size stays: %s\n", yes(inside));
  fd = open(path.c_str(), O_RDWR);
  // A length of 0 is invalid and gives EINVAL.
  std::printf("errno: fallocate of 0 bytes: %s\n", error_of([&] { return fallocate(fd, 0, 0, 0); }));

  struct stat by_path {};
  // Checks the change through the descriptor and through the path, which must report the same
  // inode. The mask 07777 leaves out the file type bits, which S_ISREG then checks on their own.
  bool mode = fchmod(fd, 0600) == 0 && fstat(fd, &st) == 0 && stat(path.c_str(), &by_path) == 0 &&
              (st.st_mode & 07777) == 0600 && S_ISREG(st.st_mode) && by_path.st_mode == st.st_mode;
  close(fd);
  std::printf("fchmod: 0600 reads back through fstat and stat, the file still regular: %s\n", yes(mode));
  mode = fchmodat(AT_FDCWD, path.c_str(), 0640, 0) == 0 && stat(path.c_str(), &by_path) == 0 &&
         (by_path.st_mode & 07777) == 0640;
  std::printf("fchmodat: 0640 reads back: %s\n", yes(mode));

  // The first entry is the access time, the second the modification time. The half second shows
  // whether nanoseconds survive.
  timespec times[2] = {{1, 0}, {1234567890, 500000000}};
  bool timed = utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 && stat(path.c_str(), &by_path) == 0 &&
               by_path.st_mtim.tv_sec == 1234567890 && by_path.st_mtim.tv_nsec == 500000000;
  std::printf("utimensat: a modification time of 1234567890.5 s reads back through stat: %s\n", yes(timed));
  fd = open(path.c_str(), O_RDWR);
  // UTIME_OMIT in the nanoseconds field leaves that time as it is, so the second call, which omits
  // both, must keep the 1000000000 set by the first.
  timespec through_fd[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  timespec omitted[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  timed = fd >= 0 && futimens(fd, through_fd) == 0 && futimens(fd, omitted) == 0 && fstat(fd, &st) == 0 &&
          st.st_mtim.tv_sec == 1000000000 && st.st_mtim.tv_nsec == 0;
  close(fd);
  std::printf("futimens: 1000000000 s through the descriptor reads back, UTIME_OMIT keeps it: %s\n",
              yes(timed));
  std::string missing = (dir / "missing").string();
  std::printf("errno: utimensat of a missing file: %s\n",
              error_of([&] { return utimensat(AT_FDCWD, missing.c_str(), times, 0); }));
  fs::remove(path);
}

// The checks in the first half remove their files again, because the directory listing expects
// exactly the 200 entries created for it. Those entries stay behind: errno_cases relies on them
// and cleanup removes them.
void files(const fs::path& dir) {
  std::string contents;
  // 5000 bytes span more than one 4 KiB page, and the 26-letter cycle does not line up with pages,
  // so misplaced pages show up.
  for (int i = 0; i < 5000; ++i) contents.push_back(static_cast<char>('a' + i % 26));
  fs::path a = dir / "a.txt", b = dir / "b.txt";
  {
    std::ofstream out(a, std::ios::binary);
    out << contents;
  }
  std::string back;
  {
    std::ifstream in(a, std::ios::binary);
    back.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::printf("files: wrote and read back %zu bytes, size %ju: %s\n", back.size(),
              static_cast<uintmax_t>(fs::file_size(a)), yes(back == contents));
  fs::rename(a, b);
  std::printf("files: renamed: %s\n", yes(!fs::exists(a) && fs::file_size(b) == contents.size()));
  {
    std::ofstream out(b, std::ios::binary | std::ios::app);
    out << "!";
  }
  std::printf("files: appended: %s\n", yes(fs::file_size(b) == contents.size() + 1));
  fs::remove(b);
  std::printf("files: removed: %s\n", yes(!fs::exists(b)));
  duplicated_files(dir);
  shared_opens(dir);

  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "entry-%03d", i);
    expected.emplace_back(name);
    std::ofstream(dir / name) << i;
  }
  std::vector<std::string> listed;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) listed.push_back(entry.path().filename().string());
  }
  // A directory iterator promises no order. The expected names need no sorting, since their
  // zero-padded numbers already sort as text.
  std::sort(listed.begin(), listed.end());
  std::printf("directory: listed %zu regular files, the ones created: %s\n", listed.size(),
              yes(listed == expected));

  // A working directory, relative paths and "..": the same file three ways.
  fs::path sub = dir / "sub";
  fs::create_directory(sub);
  bool moved = chdir(sub.c_str()) == 0;
  { std::ofstream("relative.txt") << "here"; }
  char cwd[512] = {};
  bool where = getcwd(cwd, sizeof cwd) != nullptr && sub.string() == cwd;
  // This path climbs out of the working directory and back into it; 4 is the length of "here".
  bool found = fs::file_size("../sub/./relative.txt") == 4 && fs::exists(sub / "relative.txt");
  fs::remove("relative.txt");
  // Leaves the directory before it is removed, so the process does not keep working in one that is
  // gone.
  bool returned = chdir("/") == 0;
  fs::remove(sub);
  std::printf("directory: chdir, getcwd and a path through ..: %s\n",
              yes(moved && where && found && returned));

  fs::space_info space = fs::space(dir);
  // Available space may be below free space, because a file system can hold blocks back from
  // ordinary users.
  std::printf("space: capacity > 0, free and available within it: %s\n",
              yes(space.capacity > 0 && space.free <= space.capacity && space.available <= space.free));
}

void errno_cases(const fs::path& dir) {
  // Needs the entries that files leaves in the directory: entry-000 for the exclusive create, and
  // a directory that is not empty for rmdir.
  std::string missing = (dir / "missing").string(), present = (dir / "entry-000").string();
  std::printf("errno: open of a missing file: %s\n",
              error_of([&] { return open(missing.c_str(), O_RDONLY); }));
  std::printf("errno: exclusive create of an existing file: %s\n",
              error_of([&] { return open(present.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644); }));
  std::printf("errno: mkdir of an existing directory: %s\n",
              error_of([&] { return mkdir(dir.c_str(), 0755); }));
  // Linux answers EISDIR here, where POSIX names EPERM.
  std::printf("errno: unlink of a directory: %s\n", error_of([&] { return unlink(dir.c_str()); }));
  std::printf("errno: rmdir of a directory with files: %s\n", error_of([&] { return rmdir(dir.c_str()); }));
  char byte;
  std::printf("errno: read of descriptor -1: %s\n", error_of([&] { return read(-1, &byte, 1); }));
  int pipe_ends[2];
  if (pipe(pipe_ends) == 0) {
    std::printf("errno: lseek on a pipe: %s\n", error_of([&] { return lseek(pipe_ends[0], 0, SEEK_SET); }));
    // The write end is still open, so a blocking read of the empty pipe would wait forever.
    fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK);
    std::printf("errno: read of an empty non-blocking pipe: %s\n",
                error_of([&] { return read(pipe_ends[0], &byte, 1); }));
    bool through = write(pipe_ends[1], "x", 1) == 1 && read(pipe_ends[0], &byte, 1) == 1 && byte == 'x';
    close(pipe_ends[1]);
    // With the write end closed, the same non-blocking read reports the end of the file as 0
    // instead of EAGAIN.
    std::printf("pipe: a byte went through, then end of file: %s\n",
                yes(through && read(pipe_ends[0], &byte, 1) == 0));
    close(pipe_ends[0]);
  }
  int counter = eventfd(3, EFD_NONBLOCK);
  uint32_t small = 0;
  uint64_t value = 0;
  // An event counter can be read only in 8 bytes, so this fails with EINVAL and must leave the
  // count of 3 for the next read.
  std::printf("errno: a 4-byte read of an event counter: %s\n",
              error_of([&] { return read(counter, &small, sizeof small); }));
  bool three = read(counter, &value, sizeof value) == 8 && value == 3;
  // A read takes the whole count and resets it to 0, so the second read finds nothing and gives
  // EAGAIN.
  std::printf("eventfd: read 3, then the empty counter: %s\n",
              three ? error_of([&] { return read(counter, &value, sizeof value); }) : "wrong value");
  close(counter);
}

// dup2 and dup3 onto numbers outside the table, dup3's flags, and the
// access mode and status flags, which belong to the open file and so to
// every duplicate of it.
void descriptor_rules(const fs::path& dir) {
  fs::path path = dir / "modes.txt";
  { std::ofstream(path) << "modes"; }
  int fd = open(path.c_str(), O_RDONLY);
  std::printf("errno: dup2 onto -1: %s; onto -5: %s; dup3 onto -1: %s\n",
              error_of([&] { return dup2(fd, -1); }), error_of([&] { return dup2(fd, -5); }),
              error_of([&] { return dup3(fd, -1, 0); }));
  // Both are EINVAL. dup3 refuses equal numbers, where dup2 would simply return the descriptor.
  std::printf("errno: dup3 with an unknown flag: %s; dup3 onto itself: %s\n",
              error_of([&] { return dup3(fd, 100, 0x40); }), error_of([&] { return dup3(fd, fd, 0); }));
  char byte = 'x';
  // Writing through a read-only descriptor gives EBADF, but ftruncate reports EINVAL on Linux.
  std::printf("errno: through O_RDONLY: write %s, pwrite %s, ftruncate %s, fallocate %s\n",
              error_of([&] { return write(fd, &byte, 1); }),
              error_of([&] { return pwrite(fd, &byte, 1, 0); }), error_of([&] { return ftruncate(fd, 0); }),
              error_of([&] { return fallocate(fd, 0, 0, 4096); }));
  close(fd);
  fd = open(path.c_str(), O_WRONLY | O_APPEND);
  std::printf("errno: through O_WRONLY: read %s, pread %s\n", error_of([&] { return read(fd, &byte, 1); }),
              error_of([&] { return pread(fd, &byte, 1, 0); }));
  // Compares only these bits, since F_GETFL may report others that differ between systems.
  constexpr int kShown = O_ACCMODE | O_APPEND | O_NONBLOCK;
  int copy = dup(fd);
  // F_SETFL replaces the status flags as a whole, so the current ones are read first and changed.
  // The access mode is outside its reach and has to stay O_WRONLY.
  bool modes = (fcntl(fd, F_GETFL) & kShown) == (O_WRONLY | O_APPEND) &&
               fcntl(copy, F_SETFL, (fcntl(copy, F_GETFL) & ~O_APPEND) | O_NONBLOCK) == 0 &&
               (fcntl(fd, F_GETFL) & kShown) == (O_WRONLY | O_NONBLOCK);
  close(copy);
  close(fd);
  std::printf("fcntl: F_GETFL shows O_WRONLY and O_APPEND; F_SETFL through a duplicate changes both: %s\n",
              yes(modes && read_file(path) == "modes"));
  fs::remove(path);
}

// Must run after the checks that use the directory. The final remove takes only an empty directory
// and throws otherwise, so a check has to delete the files it adds beyond the numbered entries.
void cleanup(const fs::path& dir) {
  for (int i = 0; i < 200; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "entry-%03d", i);
    fs::remove(dir / name);
  }
  fs::remove(dir);
  std::printf("files: cleaned up: %s\n", yes(!fs::exists(dir)));
}

void entropy() {
  unsigned char a[32] = {}, b[32] = {};
  bool filled = getrandom(a, sizeof a, 0) == sizeof a && getrandom(b, sizeof b, 0) == sizeof b;
  std::random_device device;
  // With three draws, a chance match between two of them does not count as a failure.
  unsigned first = device(), second = device(), third = device();
  std::printf("random: getrandom filled two different buffers: %s; random_device varies: %s\n",
              yes(filled && std::equal(a, a + 32, b) == false), yes(first != second || second != third));
}

// Indexed by the signal number, so count_signal must not be installed for a signal of 64 or above.
// This type is one that a handler may write and the interrupted code may read.
volatile sig_atomic_t handled[64];
void count_signal(int signal) { handled[signal] = handled[signal] + 1; }

void signals() {
  std::signal(SIGUSR1, count_signal);
  // raise returns only after the handler has run, so the count can be read straight away.
  raise(SIGUSR1);
  std::printf("signals: a raised signal ran its handler: %s\n", yes(handled[SIGUSR1] == 1));
  std::signal(SIGUSR2, count_signal);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  sigprocmask(SIG_BLOCK, &block, nullptr);
  raise(SIGUSR2);
  bool held = handled[SIGUSR2] == 0;
  // The pending signal is delivered before this call returns, which is why the count is tested
  // without waiting.
  sigprocmask(SIG_UNBLOCK, &block, nullptr);
  std::printf("signals: a blocked signal waited, then ran once unblocked: %s\n",
              yes(held && handled[SIGUSR2] == 1));
  std::signal(SIGUSR1, SIG_IGN);
  raise(SIGUSR1);
  // The count is still the 1 from the first raise.
  std::printf("signals: an ignored signal changed nothing: %s\n", yes(handled[SIGUSR1] == 1));
}

void heap() {
  std::vector<std::unique_ptr<char[]>> blocks;
  // The sizes grow fourfold from 16 bytes to 4 MiB, as the next step, 16 MiB, passes the limit.
  // The blocks stay allocated together until the function ends, and the empty parentheses zero
  // them, so their memory is actually written.
  for (size_t size = 16; size <= (size_t{8} << 20); size *= 4) blocks.emplace_back(new char[size]());
  void* aligned = std::aligned_alloc(4096, 10000);
  bool ok = aligned != nullptr && reinterpret_cast<uintptr_t>(aligned) % 4096 == 0;
  std::free(aligned);
  std::string grown;
  for (int i = 0; i < 100000; ++i) grown.push_back('x');
  std::printf("heap: small, large, aligned and growing blocks: %s\n", yes(ok && grown.size() == 100000));
  // The kernel's allocator serves the program exactly where there is no
  // Linux vDSO, that is on the kernel.
  bool on_linux = getauxval(AT_SYSINFO_EHDR) != 0;
  // The two answers must differ, which prints "yes" on either system and keeps the output the
  // same.
  std::printf("heap: the kernel's allocator serves it where it runs on the kernel: %s\n",
              yes(kernel::programs::shim::on_kernel() != on_linux));
  kernel::programs::shim::set_database_heap(true);
  // The first block is allocated with the switch on, and resize replaces it with the switch off.
  // The old block is thus freed under the other setting, so freeing cannot go by the switch.
  std::vector<int> graph(100000, 7);
  kernel::programs::shim::set_database_heap(false);
  graph.resize(200000, 8);
  std::printf("heap: blocks of the database heap grow and free: %s\n",
              yes(graph[0] == 7 && graph[199999] == 8));
}
}  // namespace

int main(int argc, char** argv) {
  // "abort" ends the program by abort() after the signal checks.
  bool abort_at_end = argc > 1 && std::string(argv[1]) == "abort";
  std::printf("conformance: start\n");
  threads_and_mutexes();
  conditions();
  sleeping();
  asio_timers();
  asio_tcp();
  duplicated_socket();
  // The file section runs under /tmp, or where CONFORMANCE_DIR says (the
  // disk's "/data" on the kernel).
  const char* base = std::getenv("CONFORMANCE_DIR");
  // The process number keeps runs at the same time out of each other's directory.
  fs::path dir =
      fs::path(base != nullptr ? base : "/tmp") / ("skelvorn-conformance-" + std::to_string(getpid()));
  fs::create_directory(dir);
  files(dir);
  errno_cases(dir);
  descriptor_rules(dir);
  // Runs only when a directory was named, so the output has these extra lines in that case alone.
  if (base != nullptr) file_changes(dir);
  cleanup(dir);
  entropy();
  heap();
  signals();
  if (abort_at_end) {
    std::printf("conformance: aborting\n");
    // abort does not flush the stream, so lines still buffered for a pipe or a file would be lost.
    std::fflush(stdout);
    std::abort();
  }
  std::printf("conformance: done\n");
  return 0;
}
