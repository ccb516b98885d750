#pragma once

// The Bolt connection loop: the body of the task that serves one accepted
// connection, from the first handshake byte to the close. It negotiates the
// version, then serves requests: reads a chunked message under the idle
// timer, takes with it the whole messages the client sent right behind it
// (RUN and PULL usually come together), decodes them, hands them to the
// session in one trip to the blocking pool (the session may plan and run
// queries), which also encodes the responses as chunked messages into one
// buffer and fills a streamed answer's first part; the loop writes the
// buffer once. Over a stream a pool thread may send on (SendsFromPool), a
// trip that answers its requests whole ends on the pool thread, which
// sends the answers itself: the loop is not woken for them, only for the
// client's next bytes (quiet_trip). It ends on GOODBYE, on the idle
// timeout, when the client leaves, and on any framing or decoding error
// (after answering the requests before it); no FAILURE is ever sent for
// those, the connection is just closed. A request past the size limit is the exception: it is read
// to its end and dropped, and the session answers it (oversized_request),
// so that the client learns the limit and the connection stays. So is a
// request whose decoded values would take more memory than a query may
// hold: the message's bytes as they arrive, and then the memory of what is
// decoded as it is built, are charged to a budget of a query's size that
// counts with all queries' memory; the bytes until they are decoded, the
// values until the request is answered (a RUN's twice: its parameters are
// copied into engine values). Past it the message is dropped or the decode
// stops, and the session answers (unaffordable_request).
//
// Teardown: everything the loop holds (stream, session, buffers, the request
// in hand) lives in its coroutine frame, so a loop destroyed at a waiting
// point (the runtime shutting down) releases all of it without sending
// anything; the session's destructor discards an open transaction.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cypher/frame/memory_budget.h"
#include "server/bolt/handshake/negotiate.h"
#include "server/bolt/session/bolt_status.h"
#include "server/bolt/session/map_request.h"
#include "server/bolt/session/pull_stream.h"
#include "server/bolt/wire/bolt_message.h"
#include "server/bolt/wire/bolt_response.h"
#include "server/bolt/wire/chunk_stream.h"
#include "server/bolt/wire/decode.h"
#include "server/bolt/wire/encode.h"
#include "server/bolt/wire/structures.h"
#include "server/lib/query_cancel.h"
#include "server/lib/sign_in_checks.h"
#include "server/logging/log.h"
#include "server/logging/log_pace.h"
#include "server/logging/log_targets.h"
#include "server/runtime/runtime.h"
#include "server/server_error.h"
#include "server/statement/status_codes.h"

namespace server::bolt::session {

// The Bolt connection's files share one target.
inline constexpr std::string_view kLogTarget = log_targets::kConnection;

// Time allowed for the handshake and for each whole request message.
inline constexpr std::chrono::seconds IDLE_TIMEOUT{120};
// Until the client signs in, a connection has this long from its start (or
// from a LOGOFF) to do so, however many keep-alives it sends, and its
// messages may be at most this large (a larger one closes the connection):
// nobody holds a connection slot, or decodes megabytes, without credentials.
inline constexpr std::chrono::seconds SIGN_IN_TIMEOUT{30};
inline constexpr size_t kMaxMessageBeforeSignIn = 8'192;
// A client that has not signed in can end its connection with a bad message
// as often as it connects: the line saying so is written at most this often.
inline constexpr std::chrono::seconds kBeforeSignInLogInterval{10};
// Responses gather in a buffer of this size; it is written out when full
// and once the requests read together are answered.
inline constexpr size_t kWriteBufferSize = 65'536;
// A message from this size on is decoded on the blocking pool; a smaller
// one on the loop's thread, where it costs less than the trip.
inline constexpr size_t kDecodeOnPoolBytes = 65'536;
// The most requests answered in one trip to the blocking pool; more sent
// together wait for the next trip.
inline constexpr size_t kMaxBatchRequests = 64;

// The session as the connection loop sees it. The loop owns it exclusively
// and calls it from one thread at a time (a blocking-pool thread for the two
// handlers), never concurrently; it never waits on the network. Destroying
// it discards what it holds (an open transaction without commit, pending
// results).
class Session {
 public:
  virtual ~Session() = default;

  // Once, right after the handshake.
  virtual void set_version(handshake::BoltVersion version) = 0;

  // Whether a client signed in (the limits before sign-in no longer hold).
  // Called between requests, on the loop's thread or at the end of a trip
  // to the pool.
  [[nodiscard]] virtual bool signed_in() const { return true; }

  // The responses to every request but PULL and GOODBYE, in order; errors
  // are FAILURE responses, never a failure of the call. Runs on the blocking
  // pool.
  [[nodiscard]] virtual std::vector<wire::BoltResponse> handle_message(wire::BoltMessage message) = 0;

  // The responses to PULL. Runs on the blocking pool.
  [[nodiscard]] virtual std::vector<wire::BoltResponse> handle_pull(wire::BoltMessage::Pull pull) = 0;

  // The answer to PULL as the loop takes it: responses written first, then
  // optionally a stream that the loop drives to its end. The default is
  // handle_pull's responses and no stream. Runs on the blocking pool.
  [[nodiscard]] virtual PullReply pull(wire::BoltMessage::Pull pull) {
    return {handle_pull(std::move(pull)), nullptr};
  }

  // The instant until which the session holds something for the client
  // between requests (a paused result's reader slot, an open transaction's
  // slot or the writer), if any; the loop
  // calls expire_held() once it has passed, even when no request comes.
  // Called between requests, on the loop's thread or at the end of a trip
  // to the pool.
  [[nodiscard]] virtual std::optional<std::chrono::steady_clock::time_point> hold_deadline() const {
    return std::nullopt;
  }
  // Gives back what was held past its time. Runs on the blocking pool.
  virtual void expire_held() {}

  // The answer to a request that went past the size limit (its bytes were
  // dropped unread). Runs on the blocking pool.
  [[nodiscard]] virtual std::vector<wire::BoltResponse> oversized_request() = 0;

  // The answer to a request whose decoded values would take more memory
  // than it may have (`why`; what was decoded is dropped). Runs on the
  // blocking pool.
  [[nodiscard]] virtual std::vector<wire::BoltResponse> unaffordable_request(std::string_view why) = 0;
};

// The pace of the error lines about connections that had not signed in,
// one for the whole process: anyone who can connect could otherwise fill
// the log.
[[nodiscard]] inline logging::LogPace& before_sign_in_pace() {
  static logging::LogPace pace(kBeforeSignInLogInterval);
  return pace;
}

struct LoopSettings {
  // Where the session's handlers run; must outlive the loop.
  runtime::BlockingPool* pool = nullptr;
  std::chrono::steady_clock::duration idle_timeout = IDLE_TIMEOUT;
  std::chrono::steady_clock::duration sign_in_timeout = SIGN_IN_TIMEOUT;
  // Told of the client's sign-in: on_signed_in once a sign-in succeeded,
  // before its answer goes out (false: the connection lost its place
  // meanwhile and ends unanswered), on_signed_out after a LOGOFF.
  std::function<bool()> on_signed_in;
  std::function<void()> on_signed_out;
  // Paces the errors that end a connection before sign-in; must outlive
  // the loop.
  logging::LogPace* before_sign_in_log = &before_sign_in_pace();
  // Told before a LOGON's password is checked (false: the connection lost
  // its place meanwhile and ends unanswered), and after the check when it
  // did not sign the client in.
  std::function<bool()> on_check_begins;
  std::function<void()> on_check_ended;
  // Where a LOGON waits its turn to be checked, given up when its client
  // goes meanwhile; none: at once. The turns are shared fairly among the
  // client addresses: this connection's is `sign_in_address`.
  std::shared_ptr<lib::SignInChecks> sign_in_checks;
  std::string sign_in_address;
};

namespace detail {

// The error that ends a connection not signed in (`what`: "read error",
// "PackStream decode error", ...), at `pace`.
inline void log_error_before_sign_in(logging::LogPace& pace, std::string_view what,
                                     const std::string& message) {
  const std::optional<uint64_t> held = pace.admit(std::chrono::steady_clock::now());
  if (!held) return;
  if (*held == 0)
    SKV_ERROR(kLogTarget, "{}: {}", what, message);
  else
    SKV_ERROR(kLogTarget, "{}: {} ({} more before sign-in since the last such line)", what, message, *held);
}

// `op`, or nothing when `timer` expires first (the op is then cancelled).
template <typename T>
[[nodiscard]] boost::asio::awaitable<std::optional<T>> before_timeout(
    boost::asio::steady_timer& timer, std::chrono::steady_clock::duration limit,
    boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  timer.expires_after(limit);
  auto first =
      co_await (std::move(op) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

// Whether the client went away while its request runs: true once its side
// of the connection ends (or fails); false once bytes of a next request
// arrive, which stay in the reader (the watch cannot see past them).
template <typename Reader>
[[nodiscard]] boost::asio::awaitable<bool> client_gone(Reader& reader) {
  auto got = co_await reader.await_bytes();
  co_return !got.has_value();
}

// Whether the client went away, whatever it sent first: true once its
// side of the connection ends (or fails); false once the reader's buffer
// is full of what it sent, past which the watch cannot see.
template <typename Reader>
[[nodiscard]] boost::asio::awaitable<bool> client_gone_past_requests(Reader& reader) {
  auto got = co_await reader.await_end();
  co_return !got.has_value();
}

// A turn to check a sign-in, or none when the client went before it came.
template <typename Reader>
[[nodiscard]] boost::asio::awaitable<std::optional<lib::SignInChecks::Turn>> turn_unless_gone(
    lib::SignInChecks& checks, const std::string& address, Reader& reader) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto first = co_await (checks.turn(address) || client_gone_past_requests(reader));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  if (std::get<1>(first)) co_return std::nullopt;
  // The reader's buffer is full of what the client sent after its LOGON:
  // the watch sees no further.
  co_return co_await checks.turn(address);
}

// fn(), or an empty result with `failed` set when the system refused one
// of its allocations (any other exception goes on).
template <typename Fn>
[[nodiscard]] std::invoke_result_t<Fn&> allocating(Fn fn, bool& failed) {
  try {
    return fn();
  } catch (...) {
    if (!runtime::detail::is_allocation_failure(std::current_exception())) throw;
    failed = true;
    return {};
  }
}

// A request that met an allocation failure: answered with a FAILURE, after
// which the connection closes (the session may be part way through it).
template <typename Stream>
[[nodiscard]] boost::asio::awaitable<void> refuse_out_of_memory(Stream& stream,
                                                                handshake::BoltVersion version) {
  SKV_ERROR(kLogTarget, "the system refused an allocation for a request, closing connection");
  std::vector<uint8_t> encoded;
  wire::encode_value(encoded,
                     wire::response_structure(bolt_status::failure(
                         version.major, version.minor, statement::status_codes::kMemoryPoolOutOfMemory,
                         "the server could not allocate the memory this request needs")));
  std::vector<uint8_t> out;
  wire::append_chunked(out, encoded);
  (void)co_await wire::write_all(stream, out);
}

[[nodiscard]] inline long long whole_seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Drives `pull` to its end: fills `out` on the pool and writes it out, each
// write bounded by the stream's deadline (or the idle timeout); `filled`:
// its first fill is in `out` already. True when the answer is complete (the
// rest of `out` still to flush); false when the client did not take the
// bytes in time (logged; the connection is to close, part of a message may
// have been sent); Io on a write error.
template <typename Stream, typename Reader>
[[nodiscard]] boost::asio::awaitable<ServerResult<bool>> drive_pull_stream(
    Stream& stream, Reader& reader, boost::asio::steady_timer& timer, const LoopSettings& settings,
    const lib::CancelTokenPtr& cancel, PullStream& pull, std::vector<uint8_t>& out, bool filled) {
  for (;;) {
    if (!filled) {
      const bool done = co_await lib::run_watched(*settings.pool, cancel, client_gone(reader),
                                                  [&pull, &out] { return pull.fill(out); });
      if (done) co_return true;
    }
    filled = false;
    std::chrono::steady_clock::duration limit = settings.idle_timeout;
    if (const auto deadline = pull.deadline())
      limit =
          std::min(limit, std::max<std::chrono::steady_clock::duration>(
                              *deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(1)));
    auto written = co_await before_timeout(timer, limit, wire::write_all(stream, out));
    if (!written) {
      SKV_INFO(kLogTarget, "the client took no results for {}ms, closing connection",
               std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
      co_return false;
    }
    if (!*written) co_return std::unexpected(std::move(*written).error());
    out.clear();
  }
}

// What a request takes, charged while it is in hand: its message's buffer
// while it is read and decoded, and its decoded values. Renewed for the
// connection's next requests once they are answered.
class RequestCharge final : public wire::DecodeCharge, public wire::MessageCharge {
 public:
  RequestCharge() : budget_(std::in_place, cypher::frame::query_memory_budget()) {}

  // Gives back all it holds and starts afresh, under the budget a query
  // gets now.
  void renew() {
    budget_.emplace(cypher::frame::query_memory_budget());
    charged_ = 0;
    message_ = 0;
    refusal_.clear();
  }

  ServerResult<void> charge(uint64_t bytes) override {
    if (auto charged = budget_->charge(bytes); !charged) return refuse(charged.error());
    charged_ += bytes;
    return {};
  }
  ServerResult<void> hold_message(uint64_t total) override {
    if (total < message_) {
      budget_->release(message_ - total);
    } else if (auto charged = budget_->charge(total - message_); !charged) {
      return refuse(charged.error());
    }
    message_ = total;
    return {};
  }
  // What the decoded values were charged.
  [[nodiscard]] uint64_t charged() const { return charged_; }
  // The budget's refusal, empty while none came.
  [[nodiscard]] const std::string& refusal() const { return refusal_; }

 private:
  [[nodiscard]] ServerResult<void> refuse(const cypher::QueryError& error) {
    refusal_ = error.inner_message();
    return std::unexpected(ServerError::packstream(refusal_));
  }

  std::optional<cypher::frame::MemoryBudget> budget_;
  uint64_t charged_ = 0;
  uint64_t message_ = 0;
  std::string refusal_;
};

// A request of a batch: a decoded message, or none for one that went past
// the size limit or was refused its memory (`refusal` says why).
struct Request {
  std::optional<wire::BoltMessage> message;
  std::unique_ptr<RequestCharge> charge;
  std::string refusal;
};

// Where a trip to the pool left a batch.
struct BatchStep {
  // The first request not answered yet.
  size_t next = 0;
  // Responses of the last request answered that did not fit in the buffer,
  // for the loop to encode as it writes.
  std::vector<wire::BoltResponse> rest;
  // Its streamed answer, still to drive; `filled` once its first fill is in
  // the buffer (only when `rest` is empty).
  std::unique_ptr<PullStream> stream;
  bool filled = false;
};

inline void append_response(std::vector<uint8_t>& out, std::vector<uint8_t>& encoded,
                            wire::BoltResponse response) {
  encoded.clear();
  wire::encode_value(encoded, wire::response_structure(std::move(response)));
  wire::append_chunked(out, encoded);
}

// Answers requests[from...] in order into `out` until they are done or
// `out` holds a buffer's worth, or an answer has to be written before the
// next request (it outgrew the buffer, or its stream goes on past its first
// fill); `kept` is where the answer under way began. Runs on the blocking
// pool.
[[nodiscard]] inline BatchStep serve_batch(Session& session, std::span<Request> requests, size_t from,
                                           std::vector<uint8_t>& out, std::vector<uint8_t>& encoded,
                                           size_t& kept) {
  BatchStep step;
  for (size_t i = from; i < requests.size(); ++i) {
    kept = out.size();
    PullReply reply;
    if (!requests[i].message && !requests[i].refusal.empty())
      reply.responses = session.unaffordable_request(requests[i].refusal);
    else if (!requests[i].message)
      reply.responses = session.oversized_request();
    else if (auto* pull = requests[i].message->get_if<wire::BoltMessage::Pull>())
      reply = session.pull(std::move(*pull));
    else
      reply.responses = session.handle_message(std::move(*requests[i].message));
    step.next = i + 1;
    auto response = reply.responses.begin();
    for (; response != reply.responses.end() && out.size() < kWriteBufferSize; ++response)
      append_response(out, encoded, std::move(*response));
    if (response != reply.responses.end()) {
      step.rest.assign(std::make_move_iterator(response), std::make_move_iterator(reply.responses.end()));
      step.stream = std::move(reply.stream);
      return step;
    }
    if (reply.stream) {
      if (!reply.stream->fill(out)) {
        step.stream = std::move(reply.stream);
        step.filled = true;
        return step;
      }
      reply.stream.reset();
    }
    if (out.size() >= kWriteBufferSize) return step;
  }
  return step;
}

// A stream whose connection a pool thread may send on while the loop
// waits: stream.sender() gives an object that keeps the connection open
// while held, whose send_now(bytes), from any thread, sends what the
// connection takes at once without waiting and says how much that was;
// async_write(bytes, done) and cancel(), on the strand, write the rest and
// end that write.
template <typename Stream>
concept SendsFromPool = requires(const Stream& stream, std::span<const uint8_t> bytes) {
  { stream.sender().send_now(bytes) } -> std::same_as<size_t>;
  stream.sender().cancel();
};

// What a connection's loop and the pool threads that end its trips share,
// for the connection's life and as long as a send of theirs goes on.
template <typename Stream>
struct Trips {
  using Sender = decltype(std::declval<const Stream&>().sender());

  // Where the trip under way stands. It is done before its answers are
  // sent: a client that has its answer and sends again never finds its
  // request still running.
  static constexpr int kRunning = 0;
  static constexpr int kAwaited = 1;      // the loop waits for the pool's wake
  static constexpr int kDoneQuietly = 2;  // its answers handed to a send, no wake
  static constexpr int kDone = 3;         // the pool wakes the loop

  // Who writes besides the loop (bits; none: the loop may write).
  static constexpr int kSending = 1;  // a pool thread, in send_now
  static constexpr int kWriting = 2;  // the strand, the rest of that send
  static constexpr int kWaited = 4;   // and the loop waits to write

  Trips(Sender s, boost::asio::any_io_executor executor, boost::asio::steady_timer& timer,
        boost::asio::steady_timer& watch_timer)
      : sender(std::move(s)),
        strand(std::move(executor)),
        loop(loop_of(strand)),
        wake(&timer),
        watchdog(&watch_timer) {}

  // Whether the loop was stopped (the runtime shuts down): nothing more is
  // sent then, as the loop would send nothing.
  [[nodiscard]] bool stopped() const { return loop != nullptr && loop->stopped(); }
  // The io_context under a connection's strand, if it is one's.
  static boost::asio::io_context* loop_of(const boost::asio::any_io_executor& executor) {
    using Plain = boost::asio::io_context::executor_type;
    if (const auto* strand = executor.target<boost::asio::strand<Plain>>())
      return &strand->get_inner_executor().context();
    if (const auto* plain = executor.target<Plain>()) return &plain->context();
    return nullptr;
  }

  std::atomic<int> state{kDone};
  std::atomic<int> writer{0};
  // The answers of the send under way; empty while no one writes.
  std::vector<uint8_t> unsent;
  Sender sender;
  boost::asio::any_io_executor strand;
  boost::asio::io_context* loop;
  // The loop's timer, cancelled to wake it: a wake is sent only while the
  // loop waits for one.
  boost::asio::steady_timer* wake;
  // On the strand: the wake came.
  bool woken = false;
  // The trip's requests and where its answers go, set by the loop before
  // it hands the trip to the pool.
  struct Work {
    const lib::CancelTokenPtr* cancel = nullptr;
    Session* session = nullptr;
    std::span<Request> requests;
    size_t from = 0;
    std::vector<uint8_t>* out = nullptr;
    std::vector<uint8_t>* encoded = nullptr;
    size_t* kept = nullptr;
  };
  Work work;
  // The trip's outcome, the loop's once the trip is done.
  BatchStep step;
  bool out_of_memory = false;
  std::exception_ptr error;
  std::chrono::steady_clock::time_point ended;

  // On the strand: the loop ended. A rest still to write is dropped:
  // nobody reads the connection any more, and a client that takes nothing
  // would hold it open.
  void close() {
    closed = true;
    if ((writer.load(std::memory_order_acquire) & kWriting) != 0) sender.cancel();
  }
  bool closed = false;

  // The idle watch of the loop's waits for the client between trips: a
  // timer armed once for an idle period, not for every request; when it
  // fires before the time last asked (the client was served meanwhile) it
  // is armed again for the rest. At the time it cuts the loop's read (if
  // the loop waits in one), as the pool's wake does. All on the strand.
  boost::asio::steady_timer* watchdog;
  boost::asio::cancellation_signal cut;
  std::chrono::steady_clock::time_point watch_until;
  std::chrono::steady_clock::time_point armed_at;
  uint64_t watches = 0;  // which arming the timer's wait belongs to
  bool watching = false;
  // The loop waits in a read that `cut` ends.
  bool reading = false;
  // The watchdog cut that read: the idle time may be over.
  bool idle_over = false;

  // The idle time of the loop's waits ends at `until`.
  static void watch(const std::shared_ptr<Trips>& self, std::chrono::steady_clock::time_point until) {
    Trips& t = *self;
    t.watch_until = until;
    if (t.watching && t.armed_at <= until) return;
    t.watching = true;
    t.armed_at = until;
    const uint64_t arming = ++t.watches;
    t.watchdog->expires_at(until);
    t.watchdog->async_wait([self, arming](const boost::system::error_code& error) {
      // Cancelled (the loop ended, or armed again): nothing to do; a wait
      // that completed as the loop ended must not touch its timer.
      Trips& t = *self;
      if (error || t.closed || arming != t.watches) return;
      t.watching = false;
      if (std::chrono::steady_clock::now() < t.watch_until) {
        watch(self, t.watch_until);
      } else if (t.reading) {
        t.idle_over = true;
        t.cut.emit(boost::asio::cancellation_type::terminal);
      }
    });
  }

  // On the strand.
  void wake_loop() {
    woken = true;
    wake->cancel();
    if (reading) cut.emit(boost::asio::cancellation_type::terminal);
  }
  static void send_wake(const std::shared_ptr<Trips>& self) {
    boost::asio::post(self->strand, [self] { self->wake_loop(); });
  }

  // The end of a trip, on the pool thread; `whole`: it answered every
  // request in `out`, nothing goes on, and the session holds nothing. Once
  // the trip is done the loop may go on: only `self` is touched after.
  static void end(const std::shared_ptr<Trips>& self, bool whole, std::vector<uint8_t>& out) {
    Trips& t = *self;
    t.ended = std::chrono::steady_clock::now();
    int writing = t.writer.load(std::memory_order_acquire);
    // A send of an earlier trip may still be under way: this one waits for
    // it, and goes to the loop while the client has not taken its rest.
    while (whole) {
      if (writing == 0) {
        if (t.writer.compare_exchange_weak(writing, kSending, std::memory_order_acq_rel)) break;
      } else if ((writing & kWriting) != 0) {
        whole = false;
      } else {
        t.writer.wait(writing, std::memory_order_acquire);
        writing = t.writer.load(std::memory_order_acquire);
      }
    }
    if (!whole) {
      while ((writing & kSending) != 0) {
        t.writer.wait(writing, std::memory_order_acquire);
        writing = t.writer.load(std::memory_order_acquire);
      }
      t.state.store(kDone, std::memory_order_release);
      send_wake(self);
      return;
    }
    t.unsent.swap(out);
    if (t.state.exchange(kDoneQuietly, std::memory_order_acq_rel) == kAwaited) send_wake(self);
    const size_t sent = t.sender.send_now(t.unsent);
    if (sent == t.unsent.size()) {
      t.unsent.clear();
      if ((t.writer.exchange(0, std::memory_order_acq_rel) & kWaited) != 0) send_wake(self);
      t.writer.notify_all();
      return;
    }
    // The strand writes the rest, before anything the loop writes.
    t.unsent.erase(t.unsent.begin(), t.unsent.begin() + static_cast<std::ptrdiff_t>(sent));
    t.writer.fetch_xor(kSending | kWriting, std::memory_order_acq_rel);
    t.writer.notify_all();
    boost::asio::post(t.strand, [self] {
      // Failed or not, the loop meets the connection's state itself.
      const auto written = [self](const boost::system::error_code&, size_t) {
        self->unsent.clear();
        if ((self->writer.exchange(0, std::memory_order_acq_rel) & kWaited) != 0) self->wake_loop();
        self->writer.notify_all();
      };
      if (self->closed)
        written({}, 0);
      else
        self->sender.async_write(self->unsent, written);
    });
  }
};

// The loop's share of its Trips: closes them when the loop ends.
template <typename Stream>
class OwnTrips {
 public:
  explicit OwnTrips(std::shared_ptr<Trips<Stream>> trips) : trips_(std::move(trips)) {}
  ~OwnTrips() { trips_->close(); }
  OwnTrips(const OwnTrips&) = delete;
  OwnTrips& operator=(const OwnTrips&) = delete;

  [[nodiscard]] const std::shared_ptr<Trips<Stream>>& get() const { return trips_; }

 private:
  std::shared_ptr<Trips<Stream>> trips_;
};

// One trip to the pool for requests[from...], as run_watched(serve_batch)
// but that a trip answering its requests whole, after which the session
// holds nothing and is signed in, ends on the pool thread, which sends the
// answers itself. Meanwhile the loop waits for the client's bytes, which
// stay in the reader for the next request (a client that leaves cancels a
// request still running), and for the idle watch (Trips::watch), counted from the trip's
// end; then for the pool's wake unless the trip ended quietly. Returns
// whether it did; the outcome is in `trips`, a job's exception is thrown
// here.
template <typename Stream, typename Reader>
[[nodiscard]] boost::asio::awaitable<bool> quiet_trip(const std::shared_ptr<Trips<Stream>>& trips,
                                                      Reader& reader, boost::asio::steady_timer& timer,
                                                      const LoopSettings& settings,
                                                      const lib::CancelTokenPtr& cancel, Session& session,
                                                      std::span<Request> requests, size_t from,
                                                      std::vector<uint8_t>& out,
                                                      std::vector<uint8_t>& encoded, size_t& kept) {
  using Clock = std::chrono::steady_clock;
  using T = Trips<Stream>;
  T& t = *trips;
  t.woken = false;
  t.step = {};
  t.out_of_memory = false;
  t.error = nullptr;
  t.state.store(T::kRunning, std::memory_order_relaxed);
  t.work = {&cancel, &session, requests, from, &out, &encoded, &kept};
  // The job holds the trips alone, small enough to need no allocation.
  settings.pool->submit([trips] {
    T& t = *trips;
    const typename T::Work& w = t.work;
    bool whole = false;
    try {
      const lib::CancelScope scope(*w.cancel);
      t.step =
          allocating([&] { return serve_batch(*w.session, w.requests, w.from, *w.out, *w.encoded, *w.kept); },
                     t.out_of_memory);
      whole = !t.out_of_memory && t.step.next == w.requests.size() && t.step.rest.empty() && !t.step.stream &&
              w.session->signed_in() && !w.session->hold_deadline() && !t.stopped();
      // Answered: what they held goes now, not when the client sends again.
      if (whole) {
        for (Request& request : w.requests.subspan(w.from)) {
          request.message.reset();
          if (request.charge) request.charge->renew();
        }
      }
    } catch (...) {
      t.error = std::current_exception();
    }
    T::end(trips, whole, *w.out);
  });

  bool gone = false;
  T::watch(trips, Clock::now() + settings.idle_timeout);
  while (!t.woken) {
    t.reading = true;
    t.idle_over = false;
    auto got = co_await reader.await_bytes(t.cut.slot());
    t.reading = false;
    if (got || (!t.woken && !t.idle_over)) {
      gone = !got.has_value();
      break;
    }
    if (t.woken) break;
    if (t.state.load(std::memory_order_acquire) == T::kDoneQuietly) {
      const Clock::time_point idle_at = t.ended + settings.idle_timeout;
      if (Clock::now() >= idle_at) break;  // the loop's read times out at once
      T::watch(trips, idle_at);
    } else {
      T::watch(trips, Clock::now() + settings.idle_timeout);  // no idle time while a request runs
    }
  }
  if (!t.woken) {
    int running = T::kRunning;
    bool waits = t.state.compare_exchange_strong(running, T::kAwaited, std::memory_order_acq_rel);
    if (waits && gone) cancel->cancel(cypher::frame::CancelReason::ClientGone);
    waits = waits || running == T::kDone;
    while (waits && !t.woken) {
      timer.expires_at(Clock::time_point::max());
      (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }
  if (cancel->reason() == cypher::frame::CancelReason::ClientGone) lib::log_client_gone();
  if (t.error) std::rethrow_exception(t.error);
  co_return t.state.load(std::memory_order_acquire) == T::kDoneQuietly;
}

// Before the loop writes: waits until a send of a trip's is over, the rest
// the strand writes included.
template <typename Stream>
[[nodiscard]] boost::asio::awaitable<void> settle(Trips<Stream>& t, boost::asio::steady_timer& timer) {
  using T = Trips<Stream>;
  for (int writing = t.writer.load(std::memory_order_acquire); writing != 0;
       writing = t.writer.load(std::memory_order_acquire)) {
    t.woken = false;
    if (!t.writer.compare_exchange_strong(writing, writing | T::kWaited, std::memory_order_acq_rel)) continue;
    while (!t.woken) {
      timer.expires_at(std::chrono::steady_clock::time_point::max());
      (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }
}

}  // namespace detail

// Serves the connection on `stream` (an Asio stream on the connection's
// strand) with `session` until it ends. Success after an orderly end
// (GOODBYE, the client leaving, the idle timeout, a read, framing or
// decoding failure, each logged here); the error when the handshake fails
// (ConnectionClosed, Handshake, Io; the handshake is also bounded by the
// idle timeout) or when writing a response or flushing fails (Io).
template <typename Stream>
[[nodiscard]] boost::asio::awaitable<ServerResult<void>> bolt_connection_loop(
    Stream stream, std::unique_ptr<Session> session, LoopSettings settings) {
  wire::ChunkReader<Stream> reader(stream);
  boost::asio::steady_timer timer(stream.get_executor());
  // The idle watch between quiet trips (Trips::watch).
  boost::asio::steady_timer watchdog(stream.get_executor());
  // Cancelled when the client goes while one of its queries runs; the
  // session's queries, a paused result's included, read it.
  const auto cancel = std::make_shared<cypher::frame::CancelToken>();

  const auto connected = std::chrono::steady_clock::now();
  const auto handshake_limit = std::min(settings.idle_timeout, settings.sign_in_timeout);
  auto version =
      co_await detail::before_timeout(timer, handshake_limit, handshake::negotiate<Stream>(reader, stream));
  if (!version)
    co_return std::unexpected(ServerError::handshake(
        fmt::format("no handshake within {}s", detail::whole_seconds(handshake_limit))));
  if (!*version) co_return std::unexpected(std::move(*version).error());
  session->set_version(**version);
  SKV_INFO(kLogTarget, "Bolt {}.{} negotiated", (*version)->major, (*version)->minor);

  std::vector<uint8_t> encoded;
  std::vector<uint8_t> out;
  out.reserve(kWriteBufferSize);
  // While set, the client has not signed in and must do so by then.
  std::optional<std::chrono::steady_clock::time_point> sign_in_by = connected + settings.sign_in_timeout;
  // The charge of the message being read, which goes with it once read.
  auto reading = std::make_unique<detail::RequestCharge>();
  reader.set_charge(reading.get());
  // The message read and those the client sent right behind it, up to the
  // first that ends the connection (GOODBYE, or one that cannot be read),
  // which is acted on once the ones before it are answered. The vector and
  // the charges of answered requests are kept for the next ones.
  std::vector<detail::Request> requests;
  requests.reserve(2);  // RUN and PULL usually come together
  std::vector<std::unique_ptr<detail::RequestCharge>> spare_charges;
  const auto next_charge = [&spare_charges] {
    if (spare_charges.empty()) return std::make_unique<detail::RequestCharge>();
    auto charge = std::move(spare_charges.back());
    spare_charges.pop_back();
    charge->renew();
    return charge;
  };
  constexpr bool kQuiet = detail::SendsFromPool<Stream>;
  std::conditional_t<kQuiet, std::optional<detail::OwnTrips<Stream>>, std::nullptr_t> own_trips{};
  std::conditional_t<kQuiet, std::shared_ptr<detail::Trips<Stream>>, std::nullptr_t> trips{};
  if constexpr (kQuiet) {
    own_trips.emplace(std::make_shared<detail::Trips<Stream>>(
        stream.sender(), co_await boost::asio::this_coro::executor, timer, watchdog));
    trips = own_trips->get();
  }
  // When the last requests were answered by a quiet trip, which the loop
  // learns only once the client sends again (or the idle time is over).
  std::optional<std::chrono::steady_clock::time_point> quietly_answered;
  for (;;) {
    if (session->signed_in()) {
      sign_in_by.reset();
    } else if (!sign_in_by) {
      sign_in_by = std::chrono::steady_clock::now() + settings.sign_in_timeout;
      if (settings.on_signed_out) settings.on_signed_out();
    }
    reader.set_strict_limit(sign_in_by ? std::optional<size_t>(kMaxMessageBeforeSignIn) : std::nullopt);
    // The idle timeout runs from the end of the last request. A hold of the
    // session's that runs out first is given back while the loop waits for
    // the next request's first bytes (a wait that loses nothing when cut).
    const auto idle_until =
        quietly_answered.value_or(std::chrono::steady_clock::now()) + settings.idle_timeout;
    quietly_answered.reset();
    const auto read_until = sign_in_by ? std::min(idle_until, *sign_in_by) : idle_until;
    for (;;) {
      const std::optional<std::chrono::steady_clock::time_point> hold = session->hold_deadline();
      if (!hold || *hold >= idle_until || !reader.between_messages()) break;
      const auto left = std::max<std::chrono::steady_clock::duration>(
          *hold - std::chrono::steady_clock::now(), std::chrono::milliseconds(1));
      if (co_await detail::before_timeout(timer, left, reader.await_bytes())) break;
      co_await runtime::run_blocking(*settings.pool, [&session] { session->expire_held(); });
    }
    // A message whole in the buffer (its bytes came while the loop waited
    // for them) is taken without arming the timer.
    std::optional<ServerResult<std::vector<uint8_t>>> read;
    if (auto buffered = reader.take_buffered(); !buffered)
      read.emplace(std::unexpected(std::move(buffered).error()));
    else if (*buffered)
      read.emplace(std::move(**buffered));
    else
      read = co_await detail::before_timeout(
          timer,
          std::max<std::chrono::steady_clock::duration>(read_until - std::chrono::steady_clock::now(),
                                                        std::chrono::milliseconds(1)),
          reader.read_message());
    if (!read) {
      if (read_until != idle_until)
        SKV_INFO(kLogTarget, "no sign-in within {}s, closing connection",
                 detail::whole_seconds(settings.sign_in_timeout));
      else
        SKV_INFO(kLogTarget, "idle timeout ({}s), closing connection",
                 detail::whole_seconds(settings.idle_timeout));
      break;
    }
    if (!*read) {
      if ((*read).error().template is<ServerError::ConnectionClosed>())
        SKV_DEBUG(kLogTarget, "client disconnected");
      else if (!sign_in_by)
        SKV_ERROR(kLogTarget, "read error: {}", (*read).error().message());
      else
        detail::log_error_before_sign_in(*settings.before_sign_in_log, "read error",
                                         (*read).error().message());
      break;
    }
    bool last = false;
    // An allocation the system refused while a request was decoded or
    // answered: the answers before it go out, then its FAILURE, and the
    // connection closes.
    bool refused = false;
    std::optional<std::vector<uint8_t>> next = std::move(**read);
    while (next) {
      std::vector<uint8_t> bytes = std::move(*next);
      next.reset();
      std::unique_ptr<detail::RequestCharge> charge = std::exchange(reading, next_charge());
      reader.set_charge(reading.get());
      if (reader.oversized()) {
        SKV_INFO(kLogTarget, "request exceeds maximum size of {} bytes, refused", wire::kMaxMessageSize);
        requests.push_back(detail::Request{});
      } else if (reader.refused()) {
        SKV_WARN(kLogTarget, "request refused as it came: its bytes need more memory: {}", charge->refusal());
        requests.push_back(detail::Request{std::nullopt, nullptr, charge->refusal()});
      } else if (!bytes.empty()) {  // an end marker alone keeps the connection alive
        size_t position = 0;
        const auto decode = [&] {
          return detail::allocating([&] { return wire::decode_value(bytes, position, *charge); }, refused);
        };
        // A large message may take seconds to decode: off the I/O thread,
        // which serves other connections meanwhile.
        ServerResult<wire::BoltValue> value = wire::BoltValue();
        if (bytes.size() < kDecodeOnPoolBytes)
          value = decode();
        else
          value = co_await runtime::run_blocking(*settings.pool, decode);
        if (refused) {
          last = true;
          break;
        }
        // Decoded: the bytes go, and their charge with them; a small buffer
        // holds the next message.
        const size_t size = bytes.size();
        reader.reuse(std::move(bytes));
        (void)charge->hold_message(0);
        if (!value && charge->refusal().empty()) {
          if (sign_in_by)
            detail::log_error_before_sign_in(*settings.before_sign_in_log, "PackStream decode error",
                                             value.error().message());
          else
            SKV_ERROR(kLogTarget, "PackStream decode error: {}", value.error().message());
          last = true;
          break;
        }
        std::optional<wire::BoltMessage> message;
        if (value) {
          auto mapped = map_request(std::move(*value));
          if (!mapped) {
            if (sign_in_by)
              detail::log_error_before_sign_in(*settings.before_sign_in_log, "message decode error",
                                               mapped.error().message());
            else
              SKV_ERROR(kLogTarget, "message decode error: {}", mapped.error().message());
            last = true;
            break;
          }
          // A RUN's parameters are copied into engine values: room for them.
          if (!mapped->template is<wire::BoltMessage::Run>() || charge->charge(charge->charged()))
            message = std::move(*mapped);
        }
        if (!message) {
          SKV_WARN(kLogTarget, "request of {} bytes refused: its values need more memory: {}", size,
                   charge->refusal());
          requests.push_back(detail::Request{std::nullopt, nullptr, charge->refusal()});
        } else {
          SKV_DEBUG(kLogTarget, "received: {}", message->debug_string());
          if (message->template is<wire::BoltMessage::Goodbye>()) {
            SKV_DEBUG(kLogTarget, "client sent Goodbye");
            last = true;
            break;
          }
          requests.push_back(detail::Request{std::move(*message), std::move(charge), {}});
        }
      }
      // Before sign-in each request is read under that state's limits,
      // which its answer may lift.
      if (requests.size() == kMaxBatchRequests || sign_in_by) break;
      auto buffered = reader.take_buffered();
      if (!buffered) {
        SKV_ERROR(kLogTarget, "read error: {}", buffered.error().message());
        last = true;
        break;
      }
      next = std::move(*buffered);
    }
    // A sign-in's password is checked in its turn, its place held
    // meanwhile: a connection that tried is not given away as one that
    // never does, and a check whose client left is never made.
    std::optional<lib::SignInChecks::Turn> turn;
    const bool checks_password = sign_in_by && requests.size() == 1 && requests.front().message &&
                                 requests.front().message->template is<wire::BoltMessage::Logon>();
    if (checks_password) {
      if (settings.on_check_begins && !settings.on_check_begins()) {
        SKV_INFO(kLogTarget, "its place went to a newcomer before the sign-in, closing connection");
        break;
      }
      if (settings.sign_in_checks) {
        turn = co_await detail::turn_unless_gone(*settings.sign_in_checks, settings.sign_in_address, reader);
        if (!turn) {
          SKV_DEBUG(kLogTarget, "client disconnected before its sign-in was checked");
          break;
        }
      }
    }
    const auto started = std::chrono::steady_clock::now();
    size_t answered = 0;
    bool out_of_memory = false;
    // The end of the whole answers in `out`, for a request that meets an
    // allocation failure part way through its own.
    size_t kept = 0;
    // The trip that hands the answers back to the loop.
    const auto general_trip = [&](size_t from) {
      return lib::run_watched(
          *settings.pool, cancel, detail::client_gone(reader),
          [&session, &requests, from, &out, &encoded, &kept, &out_of_memory] {
            return detail::allocating(
                [&] { return detail::serve_batch(*session, requests, from, out, encoded, kept); },
                out_of_memory);
          });
    };
    while (answered < requests.size()) {
      detail::BatchStep step;
      if constexpr (kQuiet) {
        // Not when the connection ends after these requests, nor before
        // sign-in: the loop acts on their answers at once.
        if (!sign_in_by && !last) {
          const bool quietly = co_await detail::quiet_trip(trips, reader, timer, settings, cancel, *session,
                                                           requests, answered, out, encoded, kept);
          step = std::move(trips->step);
          out_of_memory = trips->out_of_memory;
          if (quietly) {
            quietly_answered = trips->ended;
            answered = step.next;
            break;
          }
        } else {
          step = co_await general_trip(answered);
        }
        co_await detail::settle(*trips, timer);
      } else {
        step = co_await general_trip(answered);
      }
      if (out_of_memory) {
        out.resize(kept);
        refused = true;
        last = true;
        break;
      }
      answered = step.next;
      for (wire::BoltResponse& response : step.rest) {
        detail::append_response(out, encoded, std::move(response));
        if (out.size() >= kWriteBufferSize) {
          if (auto written = co_await wire::write_all(stream, out); !written)
            co_return std::unexpected(std::move(written).error());
          out.clear();
        }
      }
      step.rest.clear();
      if (step.stream) {
        auto streamed = co_await detail::drive_pull_stream(stream, reader, timer, settings, cancel,
                                                           *step.stream, out, step.filled);
        step.stream.reset();
        if (!streamed) co_return std::unexpected(std::move(streamed).error());
        if (!*streamed) co_return ServerResult<void>{};
      }
      if (out.size() >= kWriteBufferSize && answered < requests.size()) {
        if (auto written = co_await wire::write_all(stream, out); !written)
          co_return std::unexpected(std::move(written).error());
        out.clear();
      }
    }
    // Before sign-in one request is answered at a time, so the answer that
    // signs the client in is still here, unsent.
    turn.reset();
    if (sign_in_by && session->signed_in() && settings.on_signed_in && !settings.on_signed_in()) {
      SKV_INFO(kLogTarget, "its place went to a newcomer before the sign-in, closing connection");
      break;
    }
    if (checks_password && !session->signed_in() && settings.on_check_ended) settings.on_check_ended();
    // Whatever the loop writes goes after a pool thread's send; after a
    // quiet trip it writes nothing and does not wait for that send.
    if constexpr (kQuiet) {
      if (!out.empty() || refused || last) co_await detail::settle(*trips, timer);
    }
    if (!out.empty()) {
      if (auto flushed = co_await wire::write_all(stream, out); !flushed)
        co_return std::unexpected(std::move(flushed).error());
      out.clear();
    }
    if (refused) co_await detail::refuse_out_of_memory(stream, **version);
    if (last) break;
    if (requests.empty()) continue;
    // Answered: the requests go, what they hold given back, before the loop
    // waits for more.
    for (detail::Request& request : requests) {
      if (!request.charge) continue;
      request.charge->renew();
      spare_charges.push_back(std::move(request.charge));
    }
    requests.clear();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            quietly_answered.value_or(std::chrono::steady_clock::now()) - started)
                            .count();
    SKV_EVENT(logging::Level::Debug, kLogTarget, logging::fields("send_us", static_cast<uint64_t>(micros)),
              "send");
  }
  co_return ServerResult<void>{};
}

}  // namespace server::bolt::session
