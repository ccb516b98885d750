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
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/graph/graph_access.h"
#include "core/tx/read_tx.h"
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
  // A stream that owns the read transaction it reads through: the reader
  // slot is held until the stream is destroyed.
  DirectStream(cypher::executor::QueryStream::Streaming stream, core::tx::ReadTx read, uint8_t major);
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
  cypher::executor::QueryStream::Streaming stream_;
  std::optional<core::tx::ReadTx> read_;
  const core::graph::GraphAccess* graph_;
  uint8_t major_;
  std::vector<std::optional<size_t>> slots_;
  std::vector<uint8_t> scratch_;
  uint64_t records_ = 0;
  bool finished_ = false;
};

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
