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
// Threads: one thread at a time, but any thread between calls: a stream
// outlives the request that started it only within the connection that owns
// it, and each fill() may run on another worker. It holds no thread-local
// state between calls (the query's own context is bound again around each
// wave by the executor).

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
#include "server/bolt_response.h"
#include "server/connection/pull_stream.h"
#include "server/server_error.h"

namespace server::connection {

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
  DirectStream(cypher::executor::QueryStream::Streaming stream, const core::graph::GraphAccess& graph,
               uint8_t major);
  // A stream that owns the read transaction it reads through (and a share
  // of its manager): the reader slot is held until the stream is destroyed.
  DirectStream(cypher::executor::QueryStream::Streaming stream, core::tx::ReadTx read,
               std::shared_ptr<core::tx::TxManager> manager, uint8_t major);
  DirectStream(const DirectStream&) = delete;
  DirectStream& operator=(const DirectStream&) = delete;

  // Appends RECORD messages to `out` until it holds at least
  // STREAM_FLUSH_BYTES bytes or the rows are used up (finished() is then
  // true). A query failure (its deadline included) or a value that cannot be
  // sent finishes the stream with that error; the records appended before it
  // stay in `out`. Calling it again after the end appends nothing.
  [[nodiscard]] ServerResult<void> fill(std::vector<uint8_t>& out);

  // Ends the stream early: fill() appends nothing more.
  void stop() { finished_ = true; }

  [[nodiscard]] bool finished() const { return finished_; }
  // Records appended so far.
  [[nodiscard]] uint64_t records() const { return records_; }
  [[nodiscard]] const cypher::executor::QueryStats& stats() const { return stream_.stats; }
  [[nodiscard]] cypher::executor::QueryType query_type() const { return stream_.query_type; }
  [[nodiscard]] const std::vector<std::string>& columns() const { return stream_.columns; }

 private:
  // Declared before the transaction, which must go first.
  std::shared_ptr<core::tx::TxManager> manager_;
  cypher::executor::QueryStream::Streaming stream_;
  std::optional<core::tx::ReadTx> read_;
  const core::graph::GraphAccess* graph_;
  uint8_t major_;
  std::vector<std::optional<size_t>> slots_;
  std::vector<uint8_t> scratch_;
  uint64_t records_ = 0;
  bool finished_ = false;
};

// The first PULL of a prepared read: run it and decide how its rows travel.
struct StartedPull {
  // Every row, as records (a query that finished at its start, or one of
  // whose rows the client asked for fewer than it has).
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
// reader slot), starts `prepared` on it with `params` under `deadline`
// (none: no limit), and with `n` the PULL's record count: a stream of which
// the client wants every row (n < 0, or n at least its row estimate when it
// has one) becomes a DirectStream owning the transaction, whose later waves
// stay under the same deadline; anything else is materialised and the
// transaction ends here. The deadline is armed on the calling thread only
// for this call.
[[nodiscard]] std::expected<StartedPull, PullStartFailure> start_prepared_pull(
    std::shared_ptr<core::tx::TxManager> manager, const cypher::executor::PreparedQuery& prepared,
    const cypher::ValueMap& params, int64_t n, std::optional<std::chrono::nanoseconds> deadline,
    std::chrono::nanoseconds slot_wait, uint8_t major);

// A PULL answered by a DirectStream: its records, then the answer that
// `finish` gives for how the stream ended (no error: the summary SUCCESS;
// an error: a FAILURE), encoded after the last record. A query failure after
// records were sent therefore still ends with a FAILURE, never a silent
// close. Past `deadline` the stream stops at the next fill as the query's
// timeout: the deadline bounds the whole stream, not only its start.
class DirectPull final : public PullStream {
 public:
  // Called once, on the thread of the last fill. The stream is finished;
  // its counts are final.
  using Finish = std::function<std::vector<BoltResponse>(const DirectStream&, const ServerError*)>;

  DirectPull(std::unique_ptr<DirectStream> stream,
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

}  // namespace server::connection
