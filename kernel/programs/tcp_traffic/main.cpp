// TCP traffic through the machine's network device, in one of two ways:
//   echo ADDRESS PORT BYTES CLOSED_PORT
//       streams BYTES of a seeded sequence to an echo server while reading
//       the echo back, checks every byte, then connects to CLOSED_PORT,
//       which must refuse, and asks the peer (UDP "connect 7010" to its
//       port 7008) what its connect to our closed port 7010 saw;
//   serve PORT
//       a small HTTP server, a thread per connection: "/body" is 1 MiB of
//       the seeded sequence, "/part" its first 16 KiB, "/small" a few bytes, "/say/WORDS" prints
//       WORDS ('+' for spaces) and "/stop" ends the program.
// Runs on Linux as well as on the kernel.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// The bytes both ends agree on: xorshift64 from a fixed seed, eight bytes a
// step, little-endian (scripts/http_peer makes the same).
class Sequence {
 public:
  uint8_t next() {
    if (used_ == 8) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      word_ = state_;
      used_ = 0;
    }
    return static_cast<uint8_t>(word_ >> (8 * used_++));
  }
  void fill(uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = next();
  }

 private:
  uint64_t state_ = 0x9E3779B97F4A7C15ULL;
  uint64_t word_ = 0;
  unsigned used_ = 8;
};

constexpr size_t kBodyBytes = 1 << 20;
constexpr size_t kPartBytes = 16 << 10;  // the body's beginning

uint64_t now_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

sockaddr_in address_of(const char* host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, host, &a.sin_addr) != 1) {
    std::fprintf(stderr, "tcp traffic: not an address: %s\n", host);
    std::exit(2);
  }
  return a;
}

bool write_all(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int echo(const char* host, uint16_t port, size_t bytes, uint16_t closed_port) {
  sockaddr_in server = address_of(host, port);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint64_t start = now_ms();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    std::printf("tcp traffic: connect to the echo server failed: %s\n", std::strerror(errno));
    return 1;
  }
  std::thread writer([&] {
    Sequence sent;
    std::vector<uint8_t> piece(16384);
    for (size_t done = 0; done < bytes;) {
      size_t n = std::min(piece.size(), bytes - done);
      sent.fill(piece.data(), n);
      if (!write_all(fd, piece.data(), n)) {
        std::printf("tcp traffic: a write failed after %zu bytes: %s\n", done, std::strerror(errno));
        break;
      }
      done += n;
    }
    ::shutdown(fd, SHUT_WR);
  });
  Sequence expected;
  std::vector<uint8_t> piece(65536);
  size_t received = 0;
  size_t first_wrong = SIZE_MAX;
  for (;;) {
    ssize_t n = ::recv(fd, piece.data(), piece.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      std::printf("tcp traffic: a read failed after %zu bytes: %s\n", received, std::strerror(errno));
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (piece[static_cast<size_t>(i)] != expected.next() && first_wrong == SIZE_MAX) {
        first_wrong = received + static_cast<size_t>(i);
      }
    }
    received += static_cast<size_t>(n);
  }
  writer.join();
  uint64_t ms = now_ms() - start;
  ::close(fd);
  if (received == bytes && first_wrong == SIZE_MAX) {
    std::printf("tcp traffic: %zu bytes echoed byte-exact\n", bytes);
  } else if (first_wrong != SIZE_MAX) {
    std::printf("tcp traffic: %zu of %zu bytes came back, the first wrong at %zu\n", received, bytes,
                first_wrong);
  } else {
    std::printf("tcp traffic: %zu of %zu bytes came back\n", received, bytes);
  }
  std::printf("tcp traffic: the echo took %llu ms, %llu KB/s each way\n", static_cast<unsigned long long>(ms),
              static_cast<unsigned long long>(ms == 0 ? 0 : bytes / ms));

  sockaddr_in closed = address_of(host, closed_port);
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  int r = ::connect(probe, reinterpret_cast<sockaddr*>(&closed), sizeof closed);
  std::printf("tcp traffic: connect to a closed port: %s\n", r == 0                  ? "connected"
                                                             : errno == ECONNREFUSED ? "ECONNREFUSED"
                                                                                     : std::strerror(errno));
  ::close(probe);

  // The other way: the peer connects to a port of ours nobody listens on.
  // The link may lose the question, the answer or the peer's SYN: ask
  // again while the answer is none or "timed out".
  constexpr uint16_t kOurClosedPort = 7010;
  sockaddr_in control = address_of(host, 7008);
  sockaddr_in own = address_of("0.0.0.0", 7011);
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::string answer = "no answer";
  if (::bind(udp, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) answer = std::strerror(errno);
  std::string question = "connect " + std::to_string(kOurClosedPort);
  for (int attempt = 0; attempt < 4 && (answer == "no answer" || answer == "timed out"); ++attempt) {
    ::sendto(udp, question.data(), question.size(), 0, reinterpret_cast<sockaddr*>(&control), sizeof control);
    char reply[128];
    pollfd ready{udp, POLLIN, 0};
    ssize_t n = ::poll(&ready, 1, 5000) == 1 ? ::recv(udp, reply, sizeof reply, 0) : -1;
    answer = n > 0 ? std::string(reply, static_cast<size_t>(n)) : "no answer";
  }
  ::close(udp);
  std::printf("tcp traffic: the peer's connect to our closed port: %s\n", answer.c_str());
  return 0;
}

// One request a connection, answered and closed; the connections being
// answered.
std::atomic<int> open_connections{0};

void answer(int fd, const std::vector<uint8_t>& body) {
  std::string request;
  char piece[1024];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
    ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return;
    }
    request.append(piece, static_cast<size_t>(n));
  }
  std::string_view line(request);
  line = line.substr(0, line.find("\r\n"));
  std::string_view path;
  if (line.starts_with("GET ")) {
    path = line.substr(4);
    path = path.substr(0, path.find(' '));
  }
  const uint8_t* data = nullptr;
  size_t length = 0;
  std::string status = "200 OK";
  static constexpr char kSmall[] = "small\n";
  if (path == "/body" || path == "/part") {
    data = body.data();
    length = path == "/body" ? body.size() : kPartBytes;
  } else if (path == "/small" || path == "/stop") {
    data = reinterpret_cast<const uint8_t*>(kSmall);
    length = sizeof kSmall - 1;
  } else if (path.starts_with("/say/")) {
    std::string words(path.substr(5));
    for (char& c : words) c = c == '+' ? ' ' : c;
    std::printf("http: the host says: %s\n", words.c_str());
    std::fflush(stdout);
  } else {
    status = "404 Not Found";
  }
  std::string head = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(length) +
                     "\r\nConnection: close\r\n\r\n";
  if (write_all(fd, reinterpret_cast<const uint8_t*>(head.data()), head.size()) && length > 0) {
    (void)write_all(fd, data, length);
  }
  ::close(fd);
  if (path == "/stop") {
    // The accept that waits for ever is left behind: the program ends
    // once the others are answered.
    while (open_connections.load() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("http: stopped\n");
    std::fflush(stdout);
    ::_exit(0);
  }
}

int serve(uint16_t port) {
  std::vector<uint8_t> body(kBodyBytes);
  Sequence().fill(body.data(), body.size());
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(listener, 128) != 0) {
    std::printf("http: cannot listen on port %u: %s\n", port, std::strerror(errno));
    return 1;
  }
  std::printf("http: listening on port %u\n", port);
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) continue;
      std::printf("http: accept failed: %s\n", std::strerror(errno));
      return 1;
    }
    int nodelay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    open_connections.fetch_add(1);
    std::thread([fd, &body] {
      answer(fd, body);
      open_connections.fetch_sub(1);
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "echo" && argc == 6) {
    return echo(argv[2], static_cast<uint16_t>(std::atoi(argv[3])), std::strtoull(argv[4], nullptr, 10),
                static_cast<uint16_t>(std::atoi(argv[5])));
  }
  if (mode == "serve" && argc == 3) return serve(static_cast<uint16_t>(std::atoi(argv[2])));
  std::fprintf(stderr, "usage: tcp_traffic echo ADDRESS PORT BYTES CLOSED_PORT | serve PORT\n");
  return 2;
}
