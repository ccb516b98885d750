#pragma once

// Records encoded straight from a running query onto the wire: the road of
// a large result, which never exists whole in memory. Each frame the query
// hands out becomes one chunked RECORD message in a byte buffer that the
// connection writes out whenever it is full enough, so the server holds at
// most about one buffer of encoded records however many rows the result
// has.
//
// Scalars (null, booleans, integers, floats, strings; inline cells or boxed
// values) are written directly; any other cell is made a value, its nodes
// and relationships read through the stream's graph, converted for the
// session's major version and encoded. The bytes equal what the
// materialising road sends for the same rows (Record responses encoded and
// framed one by one).
//
// A stream can pause after a given number of records (a PULL with n) and
// go on where it stopped at the next PULL: it looks one row ahead, so a
// pause is told apart from the end exactly.
//
// Threads: one thread at a time, but any thread between calls: a stream
// outlives the request that started it only within the connection that owns
// it, and each fill() may run on another worker. It holds no thread-local
// state between calls (the query's own context is bound again around each
// wave or pull by the executor).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/graph/graph_access.h"
#include "core/tx/read_tx.h"
#include "core/tx/tx_manager.h"
#include "cypher/executor/prepared_query.h"
#include "cypher/frame/frame.h"
#include "server/bolt/session/pull_stream.h"
#include "server/bolt/wire/bolt_response.h"
#include "server/server_error.h"

namespace server::bolt::session {

// The stream buffer is at least this large while records are streamed, and
// is written out as soon as it holds STREAM_FLUSH_BYTES after a record.
inline constexpr size_t STREAM_BUFFER_CAPACITY = 65'536;
inline constexpr size_t STREAM_FLUSH_BYTES = 60'000;

// Appends the chunked RECORD message of `frame` (one value per column; a
// column without a slot is null) to `out`. `scratch` is working space, left
// in any state. A value that cannot be sent (ServerError from the value
// mapping) leaves `out` as it was.
[[nodiscard]] ServerResult<void> append_frame_record(std::vector<uint8_t>& out, std::vector<uint8_t>& scratch,
                                                     const cypher::frame::Frame& frame,
                                                     std::span<const std::optional<size_t>> slots,
                                                     const core::graph::GraphAccess& graph, uint8_t major);

class DirectStream {
 public:
  // A stream over `stream`, reading through `graph`, which must outlive it
  // (the graph of an explicit transaction, say).
  DirectStream(cypher::executor::QueryStream::Streaming stream, core::graph::GraphAccess& graph,
               uint8_t major);
  // A stream that owns the read transaction it reads through (and a share
  // of its manager): the reader slot is held until the stream is destroyed.
  DirectStream(cypher::executor::QueryStream::Streaming stream, core::tx::ReadTx read,
               std::shared_ptr<core::tx::TxManager> manager, uint8_t major);
  DirectStream(const DirectStream&) = delete;
  DirectStream& operator=(const DirectStream&) = delete;

  // The records the stream may send before it pauses (negative: no limit);
  // set before the fills of each PULL.
  void allow(int64_t records) { allowed_ = records; }

  // Appends RECORD messages to `out` until it holds at least
  // STREAM_FLUSH_BYTES bytes, the allowed records are sent (paused() is
  // then true, unless the rows ended exactly there) or the rows are used up
  // (finished() is then true). A query failure (its deadline included) or a
  // value that cannot be sent finishes the stream with that error; the
  // records appended before it stay in `out`. Calling it again after the end
  // or a pause appends nothing.
  [[nodiscard]] ServerResult<void> fill(std::vector<uint8_t>& out);

  // Passes over up to `records` rows without sending them (negative: all
  // of them, which finishes the stream); a query failure finishes the
  // stream with its error. Afterwards the stream is finished or paused.
  [[nodiscard]] ServerResult<void> skip(int64_t records);

  // Every row not sent yet, as records; finishes the stream.
  [[nodiscard]] ServerResult<std::vector<cypher::executor::Record>> rest();
  // The same when at most `most` rows are left; none when more are (the
  // stream is then stopped).
  [[nodiscard]] ServerResult<std::optional<std::vector<cypher::executor::Record>>> rest_within(size_t most);

  // Ends the stream early: fill() appends nothing more.
  void stop() { finished_ = true; }

  [[nodiscard]] bool finished() const { return finished_; }
  // The allowed records are out and rows remain.
  [[nodiscard]] bool paused() const { return !finished_ && allowed_ == 0; }
  // Records appended so far.
  [[nodiscard]] uint64_t records() const { return records_; }
  [[nodiscard]] const cypher::executor::QueryStats& stats() const { return stream_.stats; }
  [[nodiscard]] cypher::executor::QueryType query_type() const { return stream_.query_type; }
  [[nodiscard]] const std::vector<std::string>& columns() const { return stream_.columns; }

 private:
  // Declared in the order they must not go: the query's operators before
  // the transaction they read through, the transaction before its manager.
  std::shared_ptr<core::tx::TxManager> manager_;
  std::optional<core::tx::ReadTx> read_;
  cypher::executor::QueryStream::Streaming stream_;
  // The next row, taken from the one looked ahead at first; none at the
  // end (the stream is then finished).
  [[nodiscard]] ServerResult<std::optional<cypher::frame::Frame>> next_row();
  // Once the allowed records are out: whether any row remains (looked
  // ahead at and kept); finishes the stream when none does.
  [[nodiscard]] ServerResult<void> look_ahead();

  core::graph::GraphAccess* graph_;
  uint8_t major_;
  std::vector<std::optional<size_t>> slots_;
  std::vector<uint8_t> scratch_;
  std::optional<cypher::frame::Frame> ahead_;
  int64_t allowed_ = -1;
  uint64_t records_ = 0;
  bool finished_ = false;
};

// The first PULL of a prepared read: run it and decide how its rows travel.
struct StartedPull {
  // Every row, as records (a query that finished at its start).
  struct Rows {
    cypher::executor::QueryResult result;
  };
  std::variant<Rows, std::unique_ptr<DirectStream>> outcome;
  // The time spent starting the query (and materialising it, for Rows).
  std::chrono::nanoseconds execution_time{0};
};

struct PullStartFailure {
  // No read transaction could begin (every reader slot taken for longer
  // than the wait, or another storage error): a transient failure, told
  // with the storage error's text. Otherwise the query failed.
  bool no_transaction = false;
  ServerError error;
};

// Begins a read transaction on `manager` (waiting up to `slot_wait` for a
// reader slot) and starts `prepared` on it with `params` under `deadline`
// (none: no limit): a query with rows becomes a DirectStream owning the
// transaction, whose later waves and pulls stay under the same deadline
// however many PULLs read it; a query that finished at its start (EXPLAIN,
// PROFILE, no rows) is materialised and the transaction ends here. The
// deadline is armed on the calling thread only for this call.
[[nodiscard]] std::expected<StartedPull, PullStartFailure> start_prepared_pull(
    std::shared_ptr<core::tx::TxManager> manager, const cypher::executor::PreparedQuery& prepared,
    const cypher::ValueMap& params, std::optional<std::chrono::nanoseconds> deadline,
    std::chrono::nanoseconds slot_wait, uint8_t major);
// The same on `graph`, the graph of an open transaction, which must outlive
// the stream; no reader slot of the stream's own is taken, and no failure
// is `no_transaction`.
[[nodiscard]] std::expected<StartedPull, PullStartFailure> start_prepared_pull(
    core::graph::GraphAccess& graph, const cypher::executor::PreparedQuery& prepared,
    const cypher::ValueMap& params, std::optional<std::chrono::nanoseconds> deadline, uint8_t major);

// A PULL answered by a DirectStream: at most `records` records (negative:
// all), then the answer that `finish` gives for how the stream stopped
// (paused: SUCCESS {has_more: true}, keeping the stream for the next PULL;
// finished without error: the summary SUCCESS; an error: a FAILURE),
// encoded after the last record. A query failure after records were sent
// therefore still ends with a FAILURE, never a silent close. Past
// `deadline` the stream stops at the next fill as the query's timeout: the
// deadline bounds the whole stream, not only its start.
class DirectPull final : public PullStream {
 public:
  // Called once, on the thread of the last fill, with the stream, which is
  // finished (its counts final) or paused; whoever keeps it holds its
  // reader slot, and dropping it gives the slot back.
  using Finish =
      std::function<std::vector<wire::BoltResponse>(std::unique_ptr<DirectStream>, const ServerError*)>;

  DirectPull(std::unique_ptr<DirectStream> stream, int64_t records,
             std::optional<std::chrono::steady_clock::time_point> deadline, Finish finish);

  [[nodiscard]] bool fill(std::vector<uint8_t>& out) override;
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> deadline() const override {
    return deadline_;
  }

 private:
  std::unique_ptr<DirectStream> stream_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  Finish finish_;
  bool done_ = false;
};

}  // namespace server::bolt::session
