#include "server/http/http2_connection.h"

#include <nghttp2/nghttp2.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/util/assert.h"
#include "server/address_text.h"
#include "server/http/transport.h"
#include "server/lib/query_cancel.h"
#include "server/logging/log.h"
#include "server/logging/log_targets.h"

namespace server::http {

namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

// Output gathered from the session before one socket write.
constexpr size_t kWriteBatch = 64 * 1024;
// Body bytes nobody reads that a stream still takes after its answer, so
// that a client still uploading reads the answer (some reset the whole
// exchange on a reset stream); past them the stream is reset.
constexpr size_t kStreamDrainLimit = 8 * 1024 * 1024;

// A steady timer used as a wake-up: wait() returns true when woken (or the
// timer was re-armed), false when the time ran out.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& executor) : timer_(executor) {}

  asio::awaitable<bool> wait(std::chrono::milliseconds timeout) {
    timer_.expires_after(timeout);
    auto [ec] = co_await timer_.async_wait(as_tuple(use_awaitable));
    co_return ec == asio::error::operation_aborted;
  }
  asio::awaitable<void> wait() {
    timer_.expires_at(Clock::time_point::max());
    co_await timer_.async_wait(as_tuple(use_awaitable));
  }
  void wake() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

class Connection;

struct Stream {
  Stream(int32_t id, const asio::any_io_executor& executor)
      : id(id), body_signal(executor), send_signal(executor), gone_signal(executor) {}

  int32_t id;
  // The request head.
  std::string method;
  std::string path;
  Headers headers;
  size_t header_bytes = 0;
  bool header_too_large = false;
  std::optional<uint64_t> declared_length;
  bool started = false;  // the handler runs (or ran)

  // The request body as received and not yet read.
  std::string body;
  size_t body_read = 0;
  bool body_complete = false;
  Signal body_signal;

  // The answer's body as handed over and not yet sent, and what the answer
  // keeps until then.
  std::string out;
  std::shared_ptr<const void> out_held;
  size_t out_sent = 0;
  bool out_finished = false;
  bool head_only = false;
  Signal send_signal;

  bool handler_done = false;  // body bytes arriving from now on are dropped
  size_t dropped = 0;         // body bytes dropped so far
  bool answered = false;      // the answer's last frame is sent
  bool busy = false;          // counted in Connection::busy_streams_
  bool closed = false;
  bool handler_running = false;  // counted in Connection::running_handlers_
  // Woken when the stream closes (reset, or its connection ended).
  Signal gone_signal;

  [[nodiscard]] size_t out_pending() const { return out.size() - out_sent; }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::ip::tcp::socket socket, std::shared_ptr<const Service> service, ConnectionLimits limits,
             std::shared_ptr<lib::PlaceTicket> ticket)
      : socket_(std::move(socket)),
        service_(std::move(service)),
        limits_(limits),
        ticket_(std::move(ticket)),
        write_signal_(socket_.get_executor()),
        done_signal_(socket_.get_executor()),
        read_signal_(socket_.get_executor()),
        idle_timer_(socket_.get_executor()) {
    boost::system::error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    if (!ec) {
      peer_ = address_text(peer);
      peer_address_ = peer.address().to_string();
    }
  }

  ~Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(std::string initial);

  // For the streams' body readers and writers.
  asio::awaitable<std::expected<size_t, std::string>> read_body(Stream& s, std::span<char> buffer);
  asio::awaitable<bool> write_body(Stream& s, std::span<const char> bytes);
  // True once the stream is closed or the connection is.
  asio::awaitable<bool> stream_gone(Stream& s);

 private:
  // nghttp2 callbacks; user data is the connection.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t flags, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk_recv(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data,
                                size_t len, void* user);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static ssize_t read_out(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                          uint32_t* data_flags, nghttp2_data_source* source, void* user);

  bool start_session();
  asio::awaitable<void> write_loop();
  asio::awaitable<void> idle_watch();
  asio::awaitable<void> serve_stream(std::shared_ptr<Stream> s);
  // `streamed`: the body follows from a producer instead of `response.body`.
  void submit_response(Stream& s, Response& response, bool streamed);
  // Streams with work in progress (a handler running or an answer being
  // sent) decide whether the idle clock runs.
  void set_busy(Stream& s, bool busy);
  void update_idle_clock();
  // Counts a stream the client reset; past the bound the session ends.
  void note_client_reset();
  void handler_returned(Stream& s);
  // Body bytes nobody will read give their room back to the connection's
  // window, or resets of uploads would shrink it until nothing moves.
  void release_unread(Stream& s);
  // The connection's place went to a newcomer while it was idle.
  void yield_place();
  // The write side shut, until the reader has seen the client's end or the
  // linger bounds ran out; the caller then closes.
  asio::awaitable<void> drain_before_close();
  void close();

  Stream* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  asio::ip::tcp::socket socket_;
  std::shared_ptr<const Service> service_;
  ConnectionLimits limits_;
  std::shared_ptr<lib::PlaceTicket> ticket_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;
  size_t busy_streams_ = 0;
  uint32_t local_resets_ = 0;
  // Handlers started and not yet returned, whether or not their stream is
  // still open: a reset stream's handler may run on a while.
  size_t running_handlers_ = 0;
  // The time the reader has spent waiting for the client's bytes: the
  // clock the reset bound runs on. Time the server spent behind on its
  // reading (a loaded machine) is not the client's pacing, so resets
  // that were sent at once count as at once however late they are read.
  Clock::duration client_time_{0};
  // When, on that clock, the client reset its latest streams (at most
  // kH2MaxClientResets).
  std::deque<Clock::duration> client_resets_;
  bool calmed_ = false;
  std::string peer_;
  std::string peer_address_;
  Signal write_signal_;
  Signal done_signal_;
  // Woken when the reader stops (read_ended_).
  Signal read_signal_;
  asio::steady_timer idle_timer_;
  bool closed_ = false;
  // The session is over: bytes read from now on are dropped unparsed.
  bool draining_ = false;
  bool read_ended_ = false;
};

// The request body of one stream.
class H2Body final : public RequestBody {
 public:
  H2Body(std::shared_ptr<Connection> connection, std::shared_ptr<Stream> stream)
      : connection_(std::move(connection)), stream_(std::move(stream)) {}

  asio::awaitable<std::expected<size_t, std::string>> read_some(std::span<char> buffer) override {
    co_return co_await connection_->read_body(*stream_, buffer);
  }
  std::optional<uint64_t> declared_length() const override { return stream_->declared_length; }
  asio::awaitable<bool> client_gone() override { co_return co_await connection_->stream_gone(*stream_); }

 private:
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<Stream> stream_;
};

class H2Writer final : public BodyWriter {
 public:
  H2Writer(std::shared_ptr<Connection> connection, std::shared_ptr<Stream> stream)
      : connection_(std::move(connection)), stream_(std::move(stream)) {}

  asio::awaitable<bool> write(std::span<const char> bytes) override {
    co_return co_await connection_->write_body(*stream_, bytes);
  }

  void abort() override { aborted_ = true; }
  [[nodiscard]] bool aborted() const { return aborted_; }

 private:
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<Stream> stream_;
  bool aborted_ = false;
};

bool Connection::start_session() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  // Windows open as handlers read, so unread bodies stay bounded.
  nghttp2_option_set_no_auto_window_update(option, 1);
  // White space around a field value is trimmed below, as HTTP/1 parsers
  // do, so that a request gets the same answer over both versions instead
  // of a stream reset here.
  nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(option, 1);
  const int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return false;

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kH2MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kH2WindowSize)},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kH2MaxFrameSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits_.max_header_bytes},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kH2WindowSize) == 0;
}

asio::awaitable<void> Connection::run(std::string initial) {
  auto self = shared_from_this();
  if (!start_session()) co_return;
  // Idle before anything is sent: the writer starts inline on this strand
  // and the client may see the SETTINGS, and open another connection,
  // before this one would otherwise be in the idle line.
  update_idle_clock();
  const auto executor = socket_.get_executor();
  asio::co_spawn(
      executor, [self]() { return self->write_loop(); }, asio::detached);
  asio::co_spawn(
      executor, [self]() { return self->idle_watch(); }, asio::detached);

  std::string pending = std::move(initial);
  std::array<uint8_t, 16384> buffer;
  bool protocol_error = false;
  while (!closed_) {
    std::span<const uint8_t> bytes;
    if (!pending.empty()) {
      bytes = std::span(reinterpret_cast<const uint8_t*>(pending.data()), pending.size());
    } else {
      boost::system::error_code available_error;
      const bool waits = socket_.available(available_error) == 0;
      const Clock::time_point asked = Clock::now();
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
      if (ec || closed_) break;
      if (waits) client_time_ += Clock::now() - asked;
      bytes = std::span<const uint8_t>(buffer.data(), n);
    }
    if (draining_ || protocol_error) {
      pending.clear();
      continue;
    }
    const ssize_t used = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
    pending.clear();
    write_signal_.wake();
    // On a protocol error nghttp2 has queued its GOAWAY, which the writer
    // sends before it closes the connection; the reader drops what follows.
    if (used < 0) {
      protocol_error = true;
      continue;
    }
    if (busy_streams_ == 0) update_idle_clock();
  }
  read_ended_ = true;
  read_signal_.wake();
  // The client stopped sending: the writer flushes what the session still
  // has and then closes.
  if (!closed_ && !protocol_error && !draining_) {
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    write_signal_.wake();
  }
  // The connection is served until it is closed, whoever closes it.
  while (!closed_) co_await done_signal_.wait();
}

asio::awaitable<void> Connection::drain_before_close() {
  draining_ = true;
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  if (!read_ended_) co_await read_signal_.wait(kLingerTime);
}

asio::awaitable<void> Connection::write_loop() {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  std::string out;
  asio::steady_timer deadline(socket_.get_executor());
  while (!closed_) {
    out.clear();
    while (out.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        close();
        co_return;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (out.empty()) {
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        co_await drain_before_close();
        close();
        co_return;
      }
      co_await write_signal_.wait();
      continue;
    }
    deadline.expires_after(limits_.write_timeout);
    auto result = co_await (asio::async_write(socket_, asio::buffer(out), as_tuple(use_awaitable)) ||
                            deadline.async_wait(as_tuple(use_awaitable)));
    if (result.index() != 0 || std::get<0>(std::get<0>(result))) {
      close();
      co_return;
    }
  }
}

void Connection::set_busy(Stream& s, bool busy) {
  if (s.busy == busy) return;
  s.busy = busy;
  if (busy)
    ++busy_streams_;
  else
    --busy_streams_;
  update_idle_clock();
}

void Connection::update_idle_clock() {
  if (closed_) return;
  if (busy_streams_ != 0) {
    idle_timer_.expires_at(Clock::time_point::max());
    if (ticket_) ticket_->busy();
    return;
  }
  idle_timer_.expires_after(limits_.header_timeout);
  if (ticket_) {
    ticket_->idle([weak = weak_from_this(), executor = socket_.get_executor()] {
      asio::post(executor, [weak] {
        if (auto c = weak.lock()) c->yield_place();
      });
    });
  }
}

void Connection::yield_place() {
  if (closed_) return;
  // GOAWAY tells the client which streams were taken, so it can retry the
  // rest elsewhere.
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  write_signal_.wake();
}

asio::awaitable<void> Connection::idle_watch() {
  auto self = shared_from_this();
  while (!closed_) {
    auto [ec] = co_await idle_timer_.async_wait(as_tuple(use_awaitable));
    if (closed_) co_return;
    // Re-armed meanwhile: wait again.
    if (ec == asio::error::operation_aborted || idle_timer_.expiry() > Clock::now()) continue;
    close();
  }
}

void Connection::handler_returned(Stream& s) {
  --running_handlers_;
  s.handler_running = false;
  if (s.closed) release_unread(s);
}

void Connection::release_unread(Stream& s) {
  const size_t unread = s.body.size() - s.body_read;
  if (unread > 0 && !closed_) nghttp2_session_consume_connection(session_, unread);
  s.body.clear();
  s.body_read = 0;
}

void Connection::note_client_reset() {
  if (calmed_) return;
  const Clock::duration now = client_time_;
  while (!client_resets_.empty() && now - client_resets_.front() > kH2ResetWindow) client_resets_.pop_front();
  if (client_resets_.size() < kH2MaxClientResets) {
    client_resets_.push_back(now);
    return;
  }
  calmed_ = true;
  SKV_WARN(log_targets::kHttp, "HTTP/2: {} reset more than {} streams within {} s; ending the connection",
           peer_, kH2MaxClientResets, kH2ResetWindow.count());
  nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
  write_signal_.wake();
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  write_signal_.wake();
  done_signal_.wake();
  idle_timer_.cancel();
  for (auto& [id, s] : streams_) {
    s->closed = true;
    s->body_signal.wake();
    s->send_signal.wake();
    s->gone_signal.wake();
  }
}

int Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  c->streams_[frame->hd.stream_id] = std::make_shared<Stream>(frame->hd.stream_id, c->socket_.get_executor());
  return 0;
}

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                          const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* c = static_cast<Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Stream* s = c->find(frame->hd.stream_id);
  if (!s) return 0;
  // The size a header list counts in HTTP/2: name, value and 32 per field.
  s->header_bytes += namelen + valuelen + 32;
  if (s->header_bytes > c->limits_.max_header_bytes) s->header_too_large = true;
  if (s->header_too_large) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (n == ":method") {
    s->method = v;
  } else if (n == ":path") {
    s->path = v;
  } else if (n == ":authority") {
    s->headers.add("host", v);
  } else if (!n.starts_with(':')) {
    s->headers.add(n, v);
    if (n == "content-length") {
      uint64_t length = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
      if (ec == std::errc{} && end == v.data() + v.size()) s->declared_length = length;
    }
  }
  return 0;
}

int Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Connection*>(user);
  if (frame->hd.type == NGHTTP2_RST_STREAM) {
    c->note_client_reset();
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto it = c->streams_.find(frame->hd.stream_id);
  if (it == c->streams_.end()) return 0;
  const std::shared_ptr<Stream>& s = it->second;
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    s->body_complete = true;
    s->body_signal.wake();
  }
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && !s->started) {
    s->started = true;
    // Handlers of reset streams count until they return, so streams opened
    // and reset at once cannot start more work than an honest client.
    if (c->running_handlers_ >= kH2MaxConcurrentStreams) {
      nghttp2_submit_rst_stream(c->session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    ++c->running_handlers_;
    s->handler_running = true;
    c->set_busy(*s, true);
    asio::co_spawn(c->socket_.get_executor(), c->serve_stream(s), asio::detached);
  }
  return 0;
}

int Connection::on_data_chunk_recv(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                                   size_t len, void* user) {
  auto* c = static_cast<Connection*>(user);
  Stream* s = c->find(stream_id);
  if (!s || s->handler_done) {
    nghttp2_session_consume(session, stream_id, len);
    if (s) {
      s->dropped += len;
      if (s->answered && s->dropped > kStreamDrainLimit)
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }
  s->body.append(reinterpret_cast<const char*>(data), len);
  s->body_signal.wake();
  return 0;
}

int Connection::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
  auto* c = static_cast<Connection*>(user);
  auto it = c->streams_.find(stream_id);
  if (it == c->streams_.end()) return 0;
  std::shared_ptr<Stream> s = std::move(it->second);
  c->streams_.erase(it);
  // A running handler still reads what came; otherwise nobody will.
  if (!s->handler_running) c->release_unread(*s);
  s->closed = true;
  s->body_signal.wake();
  s->send_signal.wake();
  s->gone_signal.wake();
  c->set_busy(*s, false);
  return 0;
}

int Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Connection*>(user);
  if (frame->hd.type == NGHTTP2_RST_STREAM && frame->rst_stream.error_code != NGHTTP2_NO_ERROR) {
    if (++c->local_resets_ > kH2MaxLocalResets)
      nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
    return 0;
  }
  // The answer is complete while the client may still send a body nobody
  // reads: it may finish (up to kStreamDrainLimit), as some clients drop an
  // answer whose stream is reset before their upload ends. The stream no
  // longer holds the idle clock, so a client that stops sending is closed
  // with the connection's idle timeout.
  if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    Stream* s = c->find(frame->hd.stream_id);
    if (s && !s->body_complete) {
      s->answered = true;
      c->set_busy(*s, false);
      if (s->dropped > kStreamDrainLimit)
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    }
  }
  return 0;
}

ssize_t Connection::read_out(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* data_flags,
                             nghttp2_data_source* source, void*) {
  auto* s = static_cast<Stream*>(source->ptr);
  const size_t n = std::min(length, s->out_pending());
  if (n > 0) {
    std::memcpy(buf, s->out.data() + s->out_sent, n);
    s->out_sent += n;
    if (s->out_sent == s->out.size()) {
      s->out.clear();
      s->out_sent = 0;
    } else if (s->out_sent > kH2SendBuffer) {
      s->out.erase(0, s->out_sent);
      s->out_sent = 0;
    }
    if (s->out_pending() < kH2SendBuffer) s->send_signal.wake();
  }
  if (s->out_pending() == 0) {
    if (s->out_finished)
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    else if (n == 0)
      return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

asio::awaitable<std::expected<size_t, std::string>> Connection::read_body(Stream& s, std::span<char> buffer) {
  auto self = shared_from_this();
  for (;;) {
    const size_t available = s.body.size() - s.body_read;
    if (available > 0 && !buffer.empty()) {
      const size_t n = std::min(available, buffer.size());
      std::memcpy(buffer.data(), s.body.data() + s.body_read, n);
      s.body_read += n;
      if (s.body_read == s.body.size()) {
        s.body.clear();
        s.body_read = 0;
      }
      if (!closed_) {
        nghttp2_session_consume(session_, s.id, n);
        write_signal_.wake();
      }
      co_return n;
    }
    if (s.body_complete || buffer.empty()) co_return size_t{0};
    if (closed_) co_return std::unexpected(std::string("connection closed before the body was complete"));
    if (s.closed) co_return std::unexpected(std::string("stream reset by the client"));
    // The handler answers the failure; the stream ends with its answer.
    if (!co_await s.body_signal.wait(limits_.body_timeout))
      co_return std::unexpected(std::string("request body timed out"));
  }
}

asio::awaitable<bool> Connection::write_body(Stream& s, std::span<const char> bytes) {
  auto self = shared_from_this();
  while (!closed_ && !s.closed && s.out_pending() >= kH2SendBuffer) {
    if (!co_await s.send_signal.wait(limits_.write_timeout)) {
      if (!closed_ && !s.closed) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
        write_signal_.wake();
      }
      s.closed = true;
    }
  }
  if (closed_ || s.closed) co_return false;
  s.out.append(bytes.data(), bytes.size());
  nghttp2_session_resume_data(session_, s.id);
  write_signal_.wake();
  co_return true;
}

asio::awaitable<bool> Connection::stream_gone(Stream& s) {
  auto self = shared_from_this();
  while (!closed_ && !s.closed) {
    co_await s.gone_signal.wait();
    if (co_await lib::stop_requested()) co_return false;
  }
  co_return true;
}

void Connection::submit_response(Stream& s, Response& response, bool streamed) {
  const std::string status = std::to_string(response.status);
  const std::string date = http_date_now();
  std::string length;
  std::vector<nghttp2_nv> nva;
  auto add = [&](std::string_view name, std::string_view value) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                             reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                             value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  add(":status", status);
  for (const auto& [name, value] : response.headers.fields()) {
    // Fields of HTTP/1 connection management have no place in HTTP/2.
    if (name == "connection" || name == "keep-alive" || name == "transfer-encoding" || name == "upgrade" ||
        name == "proxy-connection")
      continue;
    add(name, value);
  }
  add("date", date);
  if (!streamed || response.stream_length) {
    length = std::to_string(streamed ? *response.stream_length : response.body.size());
    add("content-length", length);
  }

  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = read_out;
  const bool has_body = !s.head_only && (streamed || !response.body.empty());
  if (!streamed) {
    s.out = std::move(response.body);
    s.out_finished = true;
  }
  s.out_held = std::move(response.held);
  if (nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), has_body ? &provider : nullptr) != 0)
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
  write_signal_.wake();
}

asio::awaitable<void> Connection::serve_stream(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  struct Running {
    Connection& c;
    Stream& s;
    ~Running() { c.handler_returned(s); }
  } running{*this, *s};
  // Reset (or the connection gone) before the handler began: nobody waits
  // for its answer, so its work never starts.
  if (closed_ || s->closed) co_return;
  s->head_only = s->method == "HEAD";
  H2Body body(self, s);
  Request request(Protocol::Http2, s->method, s->path, s->headers, body);
  request.peer_address = peer_address_;
  Response response;
  if (s->header_too_large)
    response = Response::text(431, "request header fields too large");
  else
    response = co_await call_service(*service_, request);
  if (response.upgrade) response = Response::text(400, "this request cannot be upgraded");
  if (closed_ || s->closed) co_return;
  // Body bytes not read by now are not wanted.
  s->handler_done = true;
  const size_t unread = s->body.size() - s->body_read;
  if (unread > 0) {
    nghttp2_session_consume(session_, s->id, unread);
    s->dropped += unread;
    s->body.clear();
    s->body_read = 0;
  }
  BodyProducer producer = std::move(response.stream);
  submit_response(*s, response, static_cast<bool>(producer));
  if (!producer || s->head_only) co_return;
  H2Writer writer(self, s);
  co_await producer(writer);
  if (closed_ || s->closed) co_return;
  if (writer.aborted()) {
    // The bytes written so far go out first: the reset would drop them.
    while (!closed_ && !s->closed && s->out_pending() > 0) {
      if (!co_await s->send_signal.wait(limits_.write_timeout)) break;
    }
    if (closed_ || s->closed) co_return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    write_signal_.wake();
    co_return;
  }
  s->out_finished = true;
  nghttp2_session_resume_data(session_, s->id);
  write_signal_.wake();
}

}  // namespace

asio::awaitable<void> serve_http2(asio::ip::tcp::socket socket, std::string initial,
                                  std::shared_ptr<const Service> service, ConnectionLimits limits,
                                  std::shared_ptr<lib::PlaceTicket> ticket) {
  auto connection =
      std::make_shared<Connection>(std::move(socket), std::move(service), limits, std::move(ticket));
  co_await connection->run(std::move(initial));
}

}  // namespace server::http
