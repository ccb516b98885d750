// The cost of a request where a user meets the server: the skelvorn
// program started as a child, driven over loopback by a raw Bolt client of
// this file's own (handshake, HELLO, LOGON, then RUN and PULL sent together
// per request, auto-commit), no driver in between.
//
//   build/bench/bench/bench_bolt_server [--program build/bench/server/skelvorn]
//       [--requests 20000] [--sessions 1,16] [--data SOCIAL_DIR] [--only return|write|lookup]
//
// Three statements, each on one session and then on many at once:
// "RETURN 1", a one-node write (CREATE of a node with one property) and
// the social benchmark's point lookup Q1 (over nodes the program creates
// first, or over the graph of --data loaded by LOAD CSV). For each it
// prints the median and p99 round trip on one session, the server's CPU
// time per request (its user and system time over the phase, from
// /proc), and requests per second at each session count. With --data the
// load of the social graph through LOAD CSV is timed, with the server's
// peak and final resident memory; --ends match finds each relationship's
// ends by MATCH on the indexed id instead of from a collected list, and
// --ends unwind sends the relationships as parameters instead, in batches
// of --batch rows, each `UNWIND $rows AS row` with the ends by MATCH on the
// indexed id (the persons still come through LOAD CSV); --ends
// collect-unwind sends the same batches, with the ends taken from the
// persons collected in id order in each batch's statement.
//
// Every answer is checked (a FAILURE, or a Q1 row that is not the
// person's, fails the run, exit 1). The server's files go to a fresh
// temporary directory, removed at the end.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Ends the process with status 1 from whichever thread calls it. std::exit does not unwind the
// stack, so ~Server does not run on this path; the child is ended by the death signal the Server
// constructor sets up.
[[noreturn]] void die(std::string_view what) {
  fmt::print(stderr, "bench_bolt_server: {}\n", what);
  std::exit(1);
}

// --- PackStream, as much as the requests and their answers need

void put_be(Bytes& out, uint64_t v, int bytes) {
  // Most significant byte first, as Bolt and PackStream want: put_be(out, 0x1234, 2) appends 0x12,
  // then 0x34. Bits above the given width are dropped.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Picks the shortest form that holds v. 5 is the single byte 05, 200 does not fit a signed byte
// and becomes C9 00 C8, and -100 becomes C8 9C.
void put_int(Bytes& out, int64_t v) {
  if (v >= -16 && v <= 127) {
    // The cast keeps the two's complement byte, so -1 goes out as FF and -16 as F0, the range
    // Reader::value takes back as small negatives.
    out.push_back(static_cast<uint8_t>(v));
  } else if (v >= INT8_MIN && v <= INT8_MAX) {
    out.push_back(0xC8);
    put_be(out, static_cast<uint64_t>(v), 1);
  } else if (v >= INT16_MIN && v <= INT16_MAX) {
    out.push_back(0xC9);
    put_be(out, static_cast<uint64_t>(v), 2);
  } else if (v >= INT32_MIN && v <= INT32_MAX) {
    out.push_back(0xCA);
    put_be(out, static_cast<uint64_t>(v), 4);
  } else {
    out.push_back(0xCB);
    put_be(out, static_cast<uint64_t>(v), 8);
  }
}

// The length is in bytes, not characters. The longest form here has a two-byte length, so s must
// stay under 65536 bytes.
void put_string(Bytes& out, std::string_view s) {
  if (s.size() < 16) {
    out.push_back(static_cast<uint8_t>(0x80 + s.size()));
  } else if (s.size() < 256) {
    out.push_back(0xD0);
    put_be(out, s.size(), 1);
  } else {
    out.push_back(0xD1);
    put_be(out, s.size(), 2);
  }
  out.insert(out.end(), s.begin(), s.end());
}

// n must be at most 15: the count sits in the low four bits, and 16 would give 0xB0, which is a
// struct marker. The callers pass 0, 1 or 3.
void put_map_header(Bytes& out, size_t n) { out.push_back(static_cast<uint8_t>(0xA0 + n)); }

// Unlike the map header this one has to take large counts, since send_knows puts a whole batch in
// one list: 10000 rows give D5 27 10, and from 65536 on the four-byte form is used.
void put_list_header(Bytes& out, size_t n) {
  if (n < 16) {
    out.push_back(static_cast<uint8_t>(0x90 + n));
  } else if (n < 256) {
    out.push_back(0xD4);
    put_be(out, n, 1);
  } else if (n < 65536) {
    out.push_back(0xD5);
    put_be(out, n, 2);
  } else {
    out.push_back(0xD6);
    put_be(out, n, 4);
  }
}

// One value read back: what the checks look at.
struct Value {
  enum class Kind { Null, Bool, Int, Float, String, List, Map, Struct } kind = Kind::Null;
  // Holds an Int, or 0 and 1 for a Bool. A Float leaves it at 0, because the reader steps over the
  // number without keeping it.
  int64_t i = 0;
  std::string s;
  std::vector<Value> items;  // list items, map keys and values in turn, struct fields
  uint8_t tag = 0;           // struct
};

// A cursor over bytes it does not own, so the buffer must outlive the reader. The values it
// returns hold copies and stay valid after the buffer is reused.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // Decodes one value, calling itself through items() for nested ones, and leaves at_ on the byte
  // after it. Each branch therefore has to consume exactly the bytes of its value, or everything
  // after it is misread.
  Value value(int depth = 0) {
    // The outermost value has depth 0 and each level adds one, so this bounds the recursion
    // whatever the bytes say.
    if (depth > 32) die("an answer nested too deep");
    const uint8_t m = byte();
    Value v;
    // Integers that are their own marker: 00 to 7F are 0 to 127, and F0 to FF are -16 to -1 once
    // read as a signed byte.
    if (m < 0x80 || m >= 0xF0) {
      v.kind = Value::Kind::Int;
      v.i = static_cast<int8_t>(m);
    } else if (m < 0x90) {
      text(v, m - 0x80);
    } else if (m < 0xA0) {
      items(v, Value::Kind::List, m - 0x90, depth);
    } else if (m < 0xB0) {
      // A map of n entries is read as 2n items, key then value, so A2 yields four items.
      // describe() relies on this pairing.
      items(v, Value::Kind::Map, 2 * size_t{m - 0xA0u}, depth);
    } else if (m < 0xC0) {
      v.kind = Value::Kind::Struct;
      // The tag stands between the marker and the fields, so it must be read before the loop. B1
      // 70 and one more value is a SUCCESS with one field.
      v.tag = byte();
      for (int n = m - 0xB0; n > 0; --n) v.items.push_back(value(depth + 1));
    } else {
      switch (m) {
        case 0xC0:
          // Null has no bytes after its marker, and a fresh Value already has that kind.
          break;
        case 0xC1:
          // The eight bytes are read only to move past them; no check here looks at a float.
          v.kind = Value::Kind::Float;
          (void)be(8);
          break;
        case 0xC2:
        case 0xC3:
          v.kind = Value::Kind::Bool;
          v.i = m == 0xC3;
          break;
        case 0xC8:
        case 0xC9:
        case 0xCA:
        case 0xCB: {
          // The marker gives the width as a power of two: C8 is 1 byte, C9 is 2, CA is 4 and CB is
          // 8. The lengths of bytes, strings, lists and maps below are found the same way.
          const int n = 1 << (m - 0xC8);
          const uint64_t raw = be(n);
          const int shift = 64 - 8 * n;
          v.kind = Value::Kind::Int;
          // Sign extension: the value is pushed to the top of 64 bits and shifted back
          // arithmetically. C9 FF 38 gives raw 0xFF38 and shift 48, and comes out as -200, not
          // 65336.
          v.i = static_cast<int64_t>(raw << shift) >> shift;
          break;
        }
        case 0xCC:
        case 0xCD:
        case 0xCE:
          skip(be(1 << (m - 0xCC)));
          v.kind = Value::Kind::String;  // bytes: never checked
          break;
        case 0xD0:
        case 0xD1:
        case 0xD2:
          text(v, be(1 << (m - 0xD0)));
          break;
        case 0xD4:
        case 0xD5:
        case 0xD6:
          items(v, Value::Kind::List, be(1 << (m - 0xD4)), depth);
          break;
        case 0xD8:
        case 0xD9:
        case 0xDA:
          items(v, Value::Kind::Map, 2 * be(1 << (m - 0xD8)), depth);
          break;
        default:
          die(fmt::format("an answer holds the marker {:#x}", m));
      }
    }
    return v;
  }

 private:
  uint8_t byte() {
    if (at_ >= bytes_.size()) die("an answer ends early");
    return bytes_[at_++];
  }
  uint64_t be(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | byte();
    return v;
  }
  void skip(size_t n) {
    // at_ does not pass the end, so the subtraction cannot wrap; at_ + n could, with a huge length
    // from the wire.
    if (bytes_.size() - at_ < n) die("an answer ends early");
    at_ += n;
  }
  void text(Value& v, size_t n) {
    if (bytes_.size() - at_ < n) die("an answer ends early");
    v.kind = Value::Kind::String;
    v.s.assign(reinterpret_cast<const char*>(bytes_.data() + at_), n);
    at_ += n;
  }
  void items(Value& v, Value::Kind kind, size_t n, int depth) {
    v.kind = kind;
    // Nothing is reserved from n, so a count larger than the message ends in byte() with an error
    // instead of a huge allocation.
    for (size_t i = 0; i < n; ++i) v.items.push_back(value(depth + 1));
  }

  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

// --- The client

constexpr uint8_t kSuccess = 0x70, kRecord = 0x71, kIgnored = 0x7E, kFailure = 0x7F;

// One connection, which is one session. The request, message and receive buffers are members
// reused by each call, so a client belongs to one thread at a time; measure() gives each of its
// threads its own.
class Client {
 public:
  // `wait_s` bounds each wait for the server's answer.
  explicit Client(uint16_t port, long wait_s = 30) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      die("cannot connect to the server");
    // Without this, small writes may be held back until earlier data is acknowledged, and that
    // delay would show up in the measured round trips.
    const int one = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // When the limit passes, recv returns an error and receive() ends the run. The default suits
    // short statements; main asks for an hour on the connection that loads the data.
    timeval limit{wait_s, 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Bolt 5.4, then 5.0 and 4.4.
    const uint8_t hello[] = {0x60, 0x60, 0xB0, 0x17, 0, 0, 4, 5, 0, 0, 0, 5, 0, 0, 4, 4, 0, 0, 0, 0};
    send(hello);
    uint8_t version[4];
    receive(version);
    // The answer has the major version in the last byte and the minor before it, so 5.4 arrives as
    // 0 0 4 5. All zeros means that no offer was accepted.
    if (version[3] == 0) die("the server took none of the versions offered");
    Bytes out;
    // HELLO {user_agent}, then LOGON {scheme: none} from 5.1 on.
    message(out, [&](Bytes& b) {
      b.push_back(0xB1);
      b.push_back(0x01);
      put_map_header(b, 1);
      put_string(b, "user_agent");
      put_string(b, "bench_bolt_server/1");
    });
    const bool logon = version[3] == 5 && version[2] >= 1;
    if (logon)
      message(out, [&](Bytes& b) {
        b.push_back(0xB1);
        b.push_back(0x6A);
        put_map_header(b, 1);
        put_string(b, "scheme");
        put_string(b, "none");
      });
    send(out);
    // One answer is read for each message sent: two with LOGON, one without. An answer left unread
    // would be taken by the first run() as its own.
    for (int n = logon ? 2 : 1; n > 0; --n)
      if (next().first != kSuccess) die("HELLO or LOGON failed");
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns the socket; a copy would close the same descriptor a second time.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // RUN and PULL in one write; the records' fields. A FAILURE ends the run.
  std::vector<std::vector<Value>> run(std::string_view query, std::string_view param = {},
                                      std::optional<int64_t> value = std::nullopt) {
    params_.clear();
    // The value decides whether there is a parameter: without one the map is empty and `param` is
    // ignored.
    put_map_header(params_, value ? 1 : 0);
    if (value) {
      put_string(params_, param);
      put_int(params_, *value);
    }
    // params_ and request_ are separate buffers, so the span stays valid while run_with clears and
    // fills the request.
    return run_with(query, params_);
  }

  // The same with the parameter map given encoded.
  std::vector<std::vector<Value>> run_with(std::string_view query, std::span<const uint8_t> params) {
    request_.clear();
    message(request_, [&](Bytes& b) {
      // RUN has three fields: the query, the parameters and a map of extra settings, empty here.
      // The parameters arrive as a finished PackStream map and are copied in as they are, so they
      // must be exactly one map.
      b.push_back(0xB3);
      b.push_back(0x10);
      put_string(b, query);
      b.insert(b.end(), params.begin(), params.end());
      put_map_header(b, 0);
    });
    message(request_, [&](Bytes& b) {
      // PULL with n = -1 asks for all records at once, so one PULL per request is enough.
      b.push_back(0xB1);
      b.push_back(0x3F);
      put_map_header(b, 1);
      put_string(b, "n");
      put_int(b, -1);
    });
    send(request_);
    std::vector<std::vector<Value>> rows;
    // Two requests went out, so two summaries are due, and records between them do not count. For
    // RETURN 1 the sequence is SUCCESS, RECORD, SUCCESS, and the loop leaves with one row.
    // Stopping earlier would leave an answer for the next call to trip over.
    for (int summaries = 0; summaries < 2;) {
      auto [tag, fields] = next();
      if (tag == kRecord) {
        // A record has one field, the list of its column values, and that list becomes the row.
        if (!fields.empty() && fields[0].kind == Value::Kind::List)
          rows.push_back(std::move(fields[0].items));
        continue;
      }
      if (tag == kFailure || tag == kIgnored) die(fmt::format("{} failed: {}", query, describe(fields)));
      ++summaries;
    }
    return rows;
  }

 private:
  template <typename Body>
  static void message(Bytes& out, Body&& body) {
    // The body is built apart first, because each chunk starts with its length. A message of 70000
    // bytes becomes chunks of 65535 and 4465 bytes, each after a two-byte length.
    Bytes m;
    body(m);
    for (size_t at = 0; at < m.size(); at += 0xFFFF) {
      const size_t n = std::min<size_t>(0xFFFF, m.size() - at);
      put_be(out, n, 2);
      out.insert(out.end(), m.begin() + static_cast<ptrdiff_t>(at),
                 m.begin() + static_cast<ptrdiff_t>(at + n));
    }
    // A chunk of length zero ends the message; next() waits for it before decoding.
    out.push_back(0);
    out.push_back(0);
  }

  // Joins the text entries of the metadata map into one line for the error message. Entries of
  // other kinds are left out.
  static std::string describe(const std::vector<Value>& fields) {
    if (fields.empty() || fields[0].kind != Value::Kind::Map) return "(no metadata)";
    std::string text;
    const auto& kv = fields[0].items;
    for (size_t i = 0; i + 1 < kv.size(); i += 2)
      if (kv[i + 1].kind == Value::Kind::String) text += fmt::format("{}={} ", kv[i].s, kv[i + 1].s);
    return text;
  }

  void send(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
      // connection into an error return, so the message below is printed instead of SIGPIPE ending
      // the process.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) die("the server closed the connection");
      bytes = bytes.subspan(static_cast<size_t>(n));
    }
  }
  void receive(std::span<uint8_t> out) {
    while (!out.empty()) {
      // The socket is read only when the buffer is used up. One recv may bring several messages,
      // which later calls then take from memory, and a message split over several recvs is put
      // together by the outer loop.
      if (at_ == end_) {
        const ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, 0);
        if (n <= 0) die("the server closed the connection or said nothing in time");
        at_ = 0;
        end_ = static_cast<size_t>(n);
      }
      const size_t n = std::min(out.size(), end_ - at_);
      std::memcpy(out.data(), buffer_ + at_, n);
      at_ += n;
      out = out.subspan(n);
    }
  }
  // The next message: its tag and fields.
  std::pair<uint8_t, std::vector<Value>> next() {
    message_.clear();
    for (;;) {
      uint8_t head[2];
      receive(head);
      // The chunk length is big-endian: the bytes 01 02 mean 258.
      const size_t n = size_t{head[0]} << 8 | head[1];
      if (n == 0) {
        if (message_.empty()) continue;  // a keep-alive
        break;
      }
      const size_t old = message_.size();
      message_.resize(old + n);
      // The span is taken after the resize, which may have moved the storage.
      receive(std::span(message_).subspan(old));
    }
    Value v = Reader(message_).value();
    if (v.kind != Value::Kind::Struct) die("an answer is no message");
    return {v.tag, std::move(v.items)};
  }

  int fd_ = -1;
  uint8_t buffer_[65536];
  // The received bytes not yet handed out are buffer_[at_] up to buffer_[end_ - 1]; equal values
  // mean the buffer is empty.
  size_t at_ = 0, end_ = 0;
  Bytes request_, message_, params_;
};

// --- The server

struct Server {
  // Stays -1 until the fork, and the destructor acts only on a positive pid.
  pid_t pid = -1;
  uint16_t port = 0;
  fs::path dir;

  // Starts the program in `scratch` and returns only once its port is known, so a Client can
  // connect right after construction.
  Server(const fs::path& program, const fs::path& scratch) {
    dir = scratch;
    fs::create_directories(dir / "data" / "import");
    const std::string out = (dir / "server.out").string();
    // The fork comes while this process still has a single thread; the session threads of
    // measure() start much later.
    pid = ::fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
      (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Both output streams go to the file the parent polls. On failure the child leaves by _exit,
      // which skips the exit handlers and the buffered output it inherited from the parent.
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
      // The server is given port 0 below, which lets the system choose a free port; the number it
      // got has to be read from its output.
      const std::string data = (dir / "data").string();
      ::execl(program.c_str(), program.c_str(), "--listen", "127.0.0.1:0", "--http-listen", "none", "--data",
              data.c_str(), "--log-level", "warn", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The banner's Bolt line names the port.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      // The file is reopened and read from the start on each round, as the server may have written
      // more since the last one.
      std::ifstream in(out);
      std::string text;
      // Without the terminal's colour sequences.
      for (auto it = std::istreambuf_iterator<char>(in); it != std::istreambuf_iterator<char>(); ++it) {
        // Skips from the escape character to the closing 'm', which the loop's own increment then
        // steps over: ESC[1mBolt leaves Bolt.
        if (*it != '\x1b') {
          text += *it;
          continue;
        }
        while (it != std::istreambuf_iterator<char>() && *it != 'm') ++it;
        // A sequence cut off at the end of the file leaves the iterator at the end, and the loop
        // must not advance it again. The next round reads the whole text anew.
        if (it == std::istreambuf_iterator<char>()) break;
      }
      const size_t at = text.find("\n  Bolt ");
      // The later Ctrl+C line must be there too, which shows that the Bolt line is complete;
      // otherwise a port could be read with digits missing.
      if (at != std::string::npos && text.find("Press Ctrl+C", at) != std::string::npos) {
        const size_t colon = text.find(':', text.find("127.0.0.1", at));
        port = static_cast<uint16_t>(std::strtoul(text.c_str() + colon + 1, nullptr, 10));
        return;
      }
      int status = 0;
      // A child that has already ended is reported at once with what it printed, rather than after
      // the full 60 seconds.
      if (::waitpid(pid, &status, WNOHANG) == pid) die("the server ended at start-up:\n" + text);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    die("the server did not start within 60 s");
  }
  ~Server() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      // Gives the server up to 600 waits of 50 ms, that is 30 s, to shut down by itself. If that
      // runs out, the kill below ends it and the last waitpid collects it.
      for (int i = 0; i < 600 && ::waitpid(pid, &status, WNOHANG) != pid; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::kill(pid, SIGKILL);
      (void)::waitpid(pid, &status, 0);
    }
  }

  // User plus system CPU seconds so far.
  [[nodiscard]] double cpu_seconds() const {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The command name stands in parentheses and may itself contain spaces or parentheses, so
    // splitting starts after the last ')'. The next field is then the third of the line, which is
    // why the count below begins at 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::stoull(f);
      if (i == 15) stime = std::stoull(f);
    }
    // Both times are in clock ticks: at 100 per second, 250 ticks are 2.5 s. Differences over a
    // short phase are correspondingly coarse.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  // A size line of its /proc status, in MB.
  [[nodiscard]] uint64_t status_mb(std::string_view field) const {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
        return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) / 1024;
    // Sizes in the file are in kB, so a value of 204800 is returned as 200. A field that is not
    // found gives 0.
    return 0;
  }
};

// --- The statements

struct Statement {
  std::string_view name;
  std::string_view text;
  std::string_view param;  // none: no parameter
};

// run_once tells these three apart by address, not by name, so they must be passed on by reference
// or pointer; a copy of kLookup would no longer be treated as the lookup.
constexpr Statement kReturnOne{"RETURN 1", "RETURN 1", {}};
constexpr Statement kWrite{"one-node write", "CREATE (:W {v: $v})", "v"};
constexpr Statement kLookup{"Q1 lookup",
                            "MATCH (p:Person) WHERE p.id = $id RETURN p.name AS name, p.age AS age", "id"};

// Runs `s` once on `client` with the i-th value and checks the answer.
void run_once(Client& client, const Statement& s, int64_t i, int64_t persons) {
  if (s.param.empty()) {
    const auto rows = client.run(s.text);
    if (rows.size() != 1 || rows[0].size() != 1 || rows[0][0].i != 1) die("RETURN 1 did not answer 1");
    return;
  }
  // The multiplier spreads the lookups over the ids instead of walking them in order: with 10000
  // persons, i = 1, 2, 3 ask for 7919, 5838 and 3757. The ids must run from 0 to persons - 1. The
  // write stores i itself.
  const int64_t value = &s == &kLookup ? (i * 7919) % persons : i;
  const auto rows = client.run(s.text, s.param, value);
  // More than one row fails as well as none, so each id must belong to a single person.
  if (&s == &kLookup && (rows.size() != 1 || rows[0].size() != 2 || rows[0][1].kind != Value::Kind::Int))
    die(fmt::format("Q1 found no single person {}", value));
  if (&s == &kWrite && !rows.empty()) die("the write returned rows");
}

struct Figures {
  // The first two are round trips as the client sees them; cpu_us is the server's own CPU time
  // averaged over the requests.
  double median_us = 0, p99_us = 0, cpu_us = 0;
  std::vector<std::pair<unsigned, double>> rates;  // sessions, requests/s
};

// Measures latency and CPU on one session first, then the rate for each session count with new
// connections. `requests` must be positive, since the percentiles index into the list of times.
Figures measure(const Server& server, const Statement& s, int requests, const std::vector<unsigned>& sessions,
                int64_t persons) {
  Figures f;
  {
    Client client(server.port);
    // A tenth of the requests, at most 1000: 20000 gives 1000, and 500 gives 50. They run before
    // the first CPU reading, so they count in no figure.
    for (int i = 0; i < std::min(requests / 10, 1000); ++i) run_once(client, s, i, persons);  // warm-up
    std::vector<double> times;
    times.reserve(static_cast<size_t>(requests));
    const double cpu_before = server.cpu_seconds();
    for (int i = 0; i < requests; ++i) {
      const auto start = Clock::now();
      // The numbers start far above the warm-up's, which stay below 1000, so the timed writes do
      // not repeat its values.
      run_once(client, s, 1'000'000 + i, persons);
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    // Seconds to microseconds per request: 2 s of CPU over 20000 requests is 100 µs.
    f.cpu_us = (server.cpu_seconds() - cpu_before) * 1e6 / requests;
    std::sort(times.begin(), times.end());
    f.median_us = times[times.size() / 2];
    // For 20000 sorted times this is index 19800, and for the 100 that main allows at least it is
    // 99, the last one.
    f.p99_us = times[times.size() * 99 / 100];
  }
  for (const unsigned n : sessions) {
    std::vector<std::unique_ptr<Client>> clients;
    // All sessions are connected and logged in before the clock starts, so the rate covers
    // requests alone. Clients cannot be copied, hence the pointers.
    for (unsigned c = 0; c < n; ++c) clients.push_back(std::make_unique<Client>(server.port));
    std::vector<std::thread> threads;
    // A starting gate: each thread reports in and spins until `go`, so thread creation stays out
    // of the timing and the sessions begin together.
    std::atomic<unsigned> ready{0};
    std::atomic<bool> go{false};
    // The division drops a remainder, and the rate below is computed from each * n, the number
    // really sent. 20000 requests on 16 sessions are 1250 each.
    const int each = std::max(1, requests / static_cast<int>(n));
    for (unsigned c = 0; c < n; ++c)
      threads.emplace_back([&, c] {
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        // Each session gets its own run of numbers: with 1250 each, session 2 starts at
        // 10,002,500.
        for (int i = 0; i < each; ++i) run_once(*clients[c], s, 10'000'000 + int64_t{c} * each + i, persons);
      });
    while (ready.load() < n) std::this_thread::yield();
    const auto start = Clock::now();
    go.store(true);
    for (std::thread& t : threads) t.join();
    // Taken after the last join, so the slowest session sets the time.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.rates.emplace_back(n, static_cast<double>(each) * n / seconds);
  }
  return f;
}

// The relationships of knows.csv (src,dst,since), sent `batch` at a time as
// the list $rows of maps {src, dst, since}.
void send_knows(Client& client, const fs::path& csv, size_t batch, std::string_view query) {
  // The first line holds the column names and is dropped. A file that cannot be opened and an
  // empty one both fail at this read.
  std::ifstream in(csv);
  std::string line;
  if (!std::getline(in, line)) die("cannot read " + csv.string());
  std::vector<std::array<int64_t, 3>> rows;
  const auto flush = [&] {
    // Keeps the final call from sending an empty list when the row count is an exact multiple of
    // the batch.
    if (rows.empty()) return;
    Bytes params;
    put_map_header(params, 1);
    put_string(params, "rows");
    put_list_header(params, rows.size());
    for (const auto& [src, dst, since] : rows) {
      put_map_header(params, 3);
      put_string(params, "src");
      put_int(params, src);
      put_string(params, "dst");
      put_int(params, dst);
      put_string(params, "since");
      put_int(params, since);
    }
    client.run_with(query, params);
    rows.clear();
  };
  while (std::getline(in, line)) {
    std::array<int64_t, 3> row{};
    const char* at = line.c_str();
    for (int64_t& field : row) {
      char* end = nullptr;
      field = std::strtoll(at, &end, 10);
      // Steps over a comma but stays put at the end of the line, so fields missing from a short
      // line are read as 0. "12,40,2015" gives 12, 40 and 2015.
      at = *end == ',' ? end + 1 : end;
    }
    rows.push_back(row);
    if (rows.size() == batch) flush();
  }
  // Sends the rows left over after the last full batch.
  flush();
}

// Links the file into the import folder, or copies it where linking fails.
void place(const fs::path& from, const fs::path& to) {
  // The error code keeps a failed link, for example across file systems, from throwing. A failed
  // copy does throw.
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

constexpr std::string_view kUsage =
    "usage: bench_bolt_server [--program PATH] [--requests N] [--sessions 1,16] [--data SOCIAL_DIR] "
    "[--scratch DIR] [--ends collect|match|unwind|collect-unwind] [--batch N] "
    "[--only return|write|lookup]\n"
    "  --program PATH   the skelvorn program (default: ../server/skelvorn beside this program's folder)\n"
    "  --requests N     requests per measure (default 20000)\n"
    "  --sessions LIST  session counts for the rate (default 1,16)\n"
    "  --data DIR       load the social graph gen_social.py wrote there through LOAD CSV, and look up in it\n"
    "  --scratch DIR    where the server's temporary folder goes (default: the system's temporary folder)\n"
    "  --ends HOW       how the load finds a relationship's ends: from the persons collected in id order\n"
    "                   (collect, the default), by MATCH on the indexed id per row of LOAD CSV (match),\n"
    "                   by MATCH on the indexed id per row of UNWIND over batches sent as parameters\n"
    "                   (unwind), or from the persons collected in id order in each batch (collect-unwind)\n"
    "  --batch N        relationships per UNWIND batch (default 10000)\n"
    "  --only WHICH     measure one statement alone (RETURN 1, the one-node write or Q1), e.g. to profile it";

}  // namespace

int main(int argc, char** argv) {
  // Resolved from the running binary, so the default does not depend on the current folder:
  // build/bench/bench/bench_bolt_server leads to build/bench/server/skelvorn.
  fs::path program = fs::canonical("/proc/self/exe").parent_path().parent_path() / "server" / "skelvorn";
  int requests = 20000;
  std::vector<unsigned> sessions{1, 16};
  std::optional<fs::path> data;
  fs::path scratch = fs::temp_directory_path();
  enum class Ends { Collect, Match, Unwind, CollectUnwind } ends = Ends::Collect;
  size_t batch = 10000;
  std::vector<const Statement*> statements{&kReturnOne, &kWrite, &kLookup};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next argument and advances the loop's own index past it, so each option must call
    // it exactly once.
    const auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) die(fmt::format("{} needs a value\n{}", arg, kUsage));
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      fmt::print("{}\n", kUsage);
      return 0;
    }
    if (arg == "--program") {
      program = value();
    } else if (arg == "--requests") {
      // At least 100 requests, so the p99 has enough samples; text that is no number reads as 0
      // and is raised to 100 too.
      requests = std::max(100, std::atoi(std::string(value()).c_str()));
    } else if (arg == "--sessions") {
      sessions.clear();
      std::istringstream list{std::string(value())};
      for (std::string n; std::getline(list, n, ',');)
        sessions.push_back(static_cast<unsigned>(std::stoul(n)));
    } else if (arg == "--data") {
      data = value();
    } else if (arg == "--scratch") {
      scratch = value();
    } else if (arg == "--ends") {
      const std::string_view how = value();
      if (how == "collect")
        ends = Ends::Collect;
      else if (how == "match")
        ends = Ends::Match;
      else if (how == "unwind")
        ends = Ends::Unwind;
      else if (how == "collect-unwind")
        ends = Ends::CollectUnwind;
      else
        die(fmt::format("--ends takes collect, match or unwind\n{}", kUsage));
    } else if (arg == "--batch") {
      batch = std::strtoull(std::string(value()).c_str(), nullptr, 10);
      if (batch == 0) die(fmt::format("--batch takes a positive count\n{}", kUsage));
    } else if (arg == "--only") {
      const std::string_view which = value();
      if (which == "return")
        statements = {&kReturnOne};
      else if (which == "write")
        statements = {&kWrite};
      else if (which == "lookup")
        statements = {&kLookup};
      else
        die(fmt::format("--only takes return, write or lookup\n{}", kUsage));
    } else {
      die(fmt::format("unknown argument {}\n{}", arg, kUsage));
    }
  }
  if (!fs::is_regular_file(program)) die(fmt::format("no program at {} (give --program)", program.string()));
  program = fs::absolute(program);  // the server starts in its own folder
  // mkdtemp replaces the X's in place, so the string must be writable and is turned into a path
  // only afterwards.
  std::string name = (scratch / "bench-bolt-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) die("cannot make a temporary folder in " + scratch.string());
  const fs::path dir = name;
  int64_t persons = 10000;
  {
    // The block ends the server before its folder is removed. `setup` is declared later and so
    // destroyed first, which closes its connection before the server is asked to stop.
    Server server(program, dir);
    fmt::print("server pid {}, Bolt port {}; {} requests per measure\n", server.pid, server.port, requests);
    Client setup(server.port, 3600);  // a load answers when it is done
    if (data) {
      place(*data / "persons.csv", dir / "data" / "import" / "persons.csv");
      place(*data / "knows.csv", dir / "data" / "import" / "knows.csv");
      const auto start = Clock::now();
      const double cpu_before = server.cpu_seconds();
      setup.run(
          "LOAD CSV WITH HEADERS FROM 'persons.csv' AS row CREATE (:Person {id: toInteger(row.id), name: "
          "row.name, "
          "email: row.email, age: toInteger(row.age), city: row.city, score: toFloat(row.score), joined: "
          "date(row.joined)})");
      const double persons_s = std::chrono::duration<double>(Clock::now() - start).count();
      // Built after the persons and before the relationships, so that the variants matching on the
      // id can use it. Its time is part of the total but not of the persons' time.
      setup.run("CREATE INDEX ON :Person(id)");
      if (ends == Ends::Unwind) {
        send_knows(setup, *data / "knows.csv", batch,
                   "UNWIND $rows AS row MATCH (a:Person {id: row.src}) MATCH (b:Person {id: row.dst}) "
                   "CREATE (a)-[:KNOWS {since: row.since}]->(b)");
      } else if (ends == Ends::CollectUnwind) {
        // The list is indexed by id, which works only if the ids run from 0 without gaps. It is
        // collected again for each batch, so a smaller --batch repeats that work more often.
        send_knows(setup, *data / "knows.csv", batch,
                   "MATCH (p:Person) WITH p ORDER BY p.id WITH collect(p) AS ps UNWIND $rows AS row "
                   "WITH ps[row.src] AS a, ps[row.dst] AS b, row.since AS since "
                   "CREATE (a)-[:KNOWS {since: since}]->(b)");
      } else if (ends == Ends::Match) {
        // The ends as a user writes them: each looked up by its id.
        setup.run(
            "LOAD CSV WITH HEADERS FROM 'knows.csv' AS row "
            "MATCH (a:Person {id: toInteger(row.src)}), (b:Person {id: toInteger(row.dst)}) "
            "CREATE (a)-[:KNOWS {since: toInteger(row.since)}]->(b)");
      } else {
        // The ends from the persons collected in id order, as the
        // in-process benchmark's LOAD CSV does.
        setup.run(
            "MATCH (p:Person) WITH p ORDER BY p.id WITH collect(p) AS ps LOAD CSV WITH HEADERS FROM "
            "'knows.csv' AS row "
            "WITH ps[toInteger(row.src)] AS a, ps[toInteger(row.dst)] AS b, toInteger(row.since) AS since "
            "CREATE (a)-[:KNOWS {since: since}]->(b)");
      }
      // Both totals are taken before the counting queries below, which would otherwise be included
      // in the load.
      const double total_s = std::chrono::duration<double>(Clock::now() - start).count();
      const double load_cpu_s = server.cpu_seconds() - cpu_before;
      const auto knows = setup.run("MATCH ()-[k:KNOWS]->() RETURN count(k) AS c");
      if (knows.empty() || knows[0].empty() || knows[0][0].i <= 0) die("no relationships loaded");
      const auto counted = setup.run("MATCH (p:Person) RETURN count(p) AS c");
      // The counted number replaces the default, because run_once uses it as the range of ids to
      // look up.
      persons = counted.empty() || counted[0].empty() ? 0 : counted[0][0].i;
      fmt::print(
          "load through LOAD CSV, relationships {}: {:.2f} s ({:.2f} s persons), server CPU {:.2f} s, {} "
          "persons, {} relationships; server resident {} MB after, {} MB at most\n",
          ends == Ends::Collect  ? "from the collected persons"
          : ends == Ends::Match  ? "by MATCH on the id"
          : ends == Ends::Unwind ? fmt::format("by UNWIND batches of {} and MATCH on the id", batch)
                                 : fmt::format("by UNWIND batches of {} from the collected persons", batch),
          total_s, persons_s, load_cpu_s, persons, knows[0][0].i, server.status_mb("VmRSS"),
          server.status_mb("VmHWM"));
      if (persons <= 0) die("no persons loaded");
    } else {
      // Cypher's range includes its upper end, so persons - 1 gives the ids 0 to 9999 that the
      // lookups expect.
      setup.run(fmt::format(
          "UNWIND range(0, {}) AS i CREATE (:Person {{id: i, name: 'p' + toString(i), age: i % 90}})",
          persons - 1));
      setup.run("CREATE INDEX ON :Person(id)");
    }
    fmt::print("\n{:<16} {:>12} {:>12} {:>16}", "statement", "median µs", "p99 µs", "server CPU µs/req");
    for (const unsigned n : sessions) fmt::print(" {:>14}", fmt::format("req/s at {}", n));
    fmt::print("\n");
    for (const Statement* s : statements) {
      const Figures f = measure(server, *s, requests, sessions, persons);
      fmt::print("{:<16} {:>12.1f} {:>12.1f} {:>16.1f}", s->name, f.median_us, f.p99_us, f.cpu_us);
      for (const auto& [n, rate] : f.rates) fmt::print(" {:>14.0f}", rate);
      fmt::print("\n");
      // Shows each finished line at once even when the output goes to a pipe, as the next
      // statement may take a while.
      std::fflush(stdout);
    }
  }
  // With the error code a failed removal neither throws nor changes the exit status.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
