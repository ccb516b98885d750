/*
 * Runs a prepared read query and encodes its rows straight into a PULL's output buffer.
 * start_prepared_pull starts the query and yields either finished rows or a DirectStream, which
 * draws frames one by one through next_row and encodes them with append_frame_record. DirectPull
 * drives that stream for the connection loop: it calls fill until the stream is finished, paused
 * or failed, then lets its finisher produce the closing responses. A stream keeps at most one row
 * read ahead, which is how it tells a pause from the end.
 */
#include "server/bolt/session/record_stream.h"

#include <utility>

#include "cypher/executor/execute_plan.h"
#include "cypher/executor/query_scope.h"
#include "cypher/frame/query_context.h"
#include "server/bolt/session/bolt_status.h"
#include "server/bolt/values/to_bolt.h"
#include "server/bolt/wire/encode.h"
#include "server/bolt/wire/message_reader.h"
#include "server/bolt/wire/structures.h"

namespace server::bolt::session {

namespace {

using cypher::CypherValue;
using cypher::frame::FrameValue;

// Writes a scalar value as its PackStream bytes; false for any other kind.
bool encode_scalar(std::vector<uint8_t>& out, const CypherValue& value) {
  // The default branch returns before a byte is written, so the caller can still encode the value
  // another way into the same buffer.
  switch (value.kind()) {
    case CypherValue::Kind::Null:
      wire::encode_null(out);
      return true;
    case CypherValue::Kind::Bool:
      wire::encode_bool(out, value.as_bool());
      return true;
    case CypherValue::Kind::Integer:
      wire::encode_int(out, value.as_int());
      return true;
    case CypherValue::Kind::Float:
      wire::encode_float(out, value.as_float());
      return true;
    case CypherValue::Kind::String:
      wire::encode_string(out, value.as_string());
      return true;
    default:
      return false;
  }
}

ServerResult<void> encode_cell(std::vector<uint8_t>& out, const FrameValue& cell,
                               const core::graph::GraphAccess& graph, uint8_t major) {
  switch (cell.kind()) {
    case FrameValue::Kind::Null:
      wire::encode_null(out);
      return {};
    case FrameValue::Kind::Bool:
      wire::encode_bool(out, cell.as_bool());
      return {};
    case FrameValue::Kind::Integer:
      wire::encode_int(out, cell.as_int());
      return {};
    case FrameValue::Kind::Float:
      wire::encode_float(out, cell.as_float());
      return {};
    case FrameValue::Kind::Boxed:
      // A boxed scalar is written directly; other boxed values leave the switch for the slower
      // path below, which builds a full value with the graph's help and converts it for the
      // protocol version.
      if (encode_scalar(out, cell.boxed())) return {};
      break;
    default:
      break;
  }
  CypherValue value = cypher::executor::materialize_value(cell.to_value(), graph);
  auto bolt = values::to_bolt_value(value, major);
  if (!bolt) return std::unexpected(std::move(bolt).error());
  wire::encode_value(out, *bolt);
  return {};
}

}  // namespace

ServerResult<void> append_frame_record(std::vector<uint8_t>& out, std::vector<uint8_t>& scratch,
                                       const cypher::frame::Frame& frame,
                                       std::span<const std::optional<size_t>> slots,
                                       const core::graph::GraphAccess& graph, uint8_t major) {
  // The record is built in `scratch` and reaches `out` only when complete, so a cell that fails to
  // encode leaves no partial record in the answer. Clearing keeps the capacity for the next row.
  scratch.clear();
  wire::encode_structure_header(scratch, 1, wire::kRecordTag);
  wire::encode_list_header(scratch, static_cast<uint32_t>(slots.size()));
  for (const std::optional<size_t>& slot : slots) {
    // A column with no slot, or with one past this frame's end, is written as Null: the list
    // header has already promised slots.size() items.
    if (!slot || *slot >= frame.size()) {
      wire::encode_null(scratch);
      continue;
    }
    if (auto encoded = encode_cell(scratch, frame[*slot], graph, major); !encoded) return encoded;
  }
  wire::append_chunked(out, scratch);
  return {};
}

DirectStream::DirectStream(cypher::executor::QueryStream::Streaming stream, core::graph::GraphAccess& graph,
                           uint8_t major)
    : stream_(std::move(stream)), graph_(&graph), major_(major) {
  slots_ = cypher::executor::resolve_column_slots(stream_);
}

// The stream owns its read transaction here. graph_ must point at the member and not at the
// parameter, which is gone once the constructor returns.
DirectStream::DirectStream(cypher::executor::QueryStream::Streaming stream, core::tx::ReadTx read,
                           std::shared_ptr<core::tx::TxManager> manager, uint8_t major)
    : manager_(std::move(manager)),
      read_(std::move(read)),
      stream_(std::move(stream)),
      graph_(&*read_),
      major_(major) {
  slots_ = cypher::executor::resolve_column_slots(stream_);
}

// Gives a row, none at the end, or an error; the last two also set finished_. A row that
// look_ahead kept is handed out first, so the order of rows holds.
ServerResult<std::optional<cypher::frame::Frame>> DirectStream::next_row() {
  if (ahead_) {
    std::optional<cypher::frame::Frame> row = std::move(ahead_);
    // A moved-from optional still counts as holding a value, so without the reset the next call
    // would hand out an emptied frame.
    ahead_.reset();
    return row;
  }
  auto next = cypher::executor::execute_batched_morsels(stream_.source, *graph_);
  if (!next) {
    finished_ = true;
    return std::unexpected(bolt_status::engine_error_message(std::move(next).error()));
  }
  if (!*next) finished_ = true;
  return std::move(*next);
}

ServerResult<void> DirectStream::look_ahead() {
  // With a row already kept, another read would overwrite and lose it.
  if (finished_ || ahead_) return {};
  auto row = next_row();
  if (!row) return std::unexpected(std::move(row).error());
  ahead_ = std::move(*row);
  return {};
}

ServerResult<void> DirectStream::fill(std::vector<uint8_t>& out) {
  if (out.capacity() < STREAM_BUFFER_CAPACITY) out.reserve(STREAM_BUFFER_CAPACITY);
  // The size is tested before each row, so the last record may carry `out` past the mark. A
  // negative allowance never reaches 0 and means no limit.
  while (!finished_ && allowed_ != 0 && out.size() < STREAM_FLUSH_BYTES) {
    auto row = next_row();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) break;
    if (auto appended = append_frame_record(out, scratch_, **row, slots_, *graph_, major_); !appended) {
      // An encoding error ends the stream too, so that later calls do not read on after the lost
      // row.
      finished_ = true;
      return appended;
    }
    ++records_;
    // With an allowance of 2 on a two-row result, the second record brings it to 0; the look-ahead
    // then finds no row and sets finished_, so the client is not told that more rows wait.
    if (allowed_ > 0) --allowed_;
  }
  // A pause right at the last row is the end.
  if (allowed_ == 0) return look_ahead();
  return {};
}

// Drains the stream into memory, beginning with a row kept by look_ahead. On an error the rows
// collected so far are dropped.
ServerResult<std::vector<cypher::executor::Record>> DirectStream::rest() {
  std::vector<cypher::executor::Record> rows;
  for (;;) {
    auto row = next_row();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) return rows;
    rows.push_back(cypher::executor::frame_to_record(std::move(**row), slots_, *graph_));
  }
}

ServerResult<std::optional<std::vector<cypher::executor::Record>>> DirectStream::rest_within(size_t most) {
  std::vector<cypher::executor::Record> rows;
  for (;;) {
    auto row = next_row();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) return rows;
    // The limit is tested after a further row has been read: with `most` 2, a two-row result is
    // returned whole, while a third row stops the stream. The rows already taken are discarded, so
    // the caller cannot go on from this stream.
    if (rows.size() == most) {
      stop();
      return std::nullopt;
    }
    rows.push_back(cypher::executor::frame_to_record(std::move(**row), slots_, *graph_));
  }
}

ServerResult<void> DirectStream::skip(int64_t records) {
  allowed_ = records;
  while (!finished_ && allowed_ != 0) {
    auto row = next_row();
    if (!row) return std::unexpected(std::move(row).error());
    // Only a row that was really there uses up the allowance; a negative one skips everything to
    // the end.
    if (allowed_ > 0 && *row) --allowed_;
  }
  return look_ahead();
}

namespace {

// The calling thread's query deadline for one call.
class DeadlineArmed {
 public:
  explicit DeadlineArmed(std::optional<std::chrono::nanoseconds> deadline) {
    if (deadline) cypher::executor::set_query_deadline(*deadline);
  }
  // Clears on every way out, an early return or exception included, so the deadline cannot reach
  // the next query on this thread.
  ~DeadlineArmed() { cypher::executor::clear_query_deadline(); }
  DeadlineArmed(const DeadlineArmed&) = delete;
  DeadlineArmed& operator=(const DeadlineArmed&) = delete;
};

// Starts `prepared` on `graph`; `make_stream` turns the rows still to come
// into the DirectStream that reads them.
template <typename MakeStream>
std::expected<StartedPull, PullStartFailure> start_on(core::graph::GraphAccess& graph,
                                                      const cypher::executor::PreparedQuery& prepared,
                                                      const cypher::ValueMap& params,
                                                      std::optional<std::chrono::nanoseconds> deadline,
                                                      std::chrono::steady_clock::time_point started,
                                                      MakeStream make_stream) {
  using cypher::executor::QueryStream;
  // The lambda bounds the guard's life to the start call, so the deadline is cleared before the
  // result is looked at.
  cypher::QueryExpected<QueryStream> stream = [&] {
    const DeadlineArmed armed(deadline);
    return cypher::executor::start_prepared_stream(graph, prepared, params);
  }();
  if (!stream)
    return std::unexpected(
        PullStartFailure{false, bolt_status::engine_error_message(std::move(stream).error())});
  StartedPull out;
  // When the engine has finished already, make_stream is not called, and a read transaction opened
  // for this pull ends when the caller returns.
  if (auto* complete = std::get_if<QueryStream::Complete>(&stream->state)) {
    out.outcome = StartedPull::Rows{std::move(complete->result)};
  } else {
    out.outcome = make_stream(std::get<QueryStream::Streaming>(std::move(stream->state)));
  }
  out.execution_time = std::chrono::steady_clock::now() - started;
  return out;
}

}  // namespace

std::expected<StartedPull, PullStartFailure> start_prepared_pull(
    std::shared_ptr<core::tx::TxManager> manager, const cypher::executor::PreparedQuery& prepared,
    const cypher::ValueMap& params, std::optional<std::chrono::nanoseconds> deadline,
    std::chrono::nanoseconds slot_wait, uint8_t major) {
  // Taken before the wait for a reader slot, so the reported execution time includes that wait.
  const auto started = std::chrono::steady_clock::now();
  auto read = manager->begin_read_within(slot_wait);
  // The flag is true only here, where no read transaction could be opened; errors from the engine
  // itself carry false.
  if (!read)
    return std::unexpected(PullStartFailure{true, ServerError(ServerError::Graph{read.error().message()})});
  // The transaction is lent to start_on by reference and moved into the stream only inside the
  // callback, after the query has started; start_on does not touch `graph` after that.
  return start_on(*read, prepared, params, deadline, started,
                  [&](cypher::executor::QueryStream::Streaming streaming) {
                    return std::make_unique<DirectStream>(std::move(streaming), std::move(*read),
                                                          std::move(manager), major);
                  });
}

// The stream keeps just a pointer to `graph`, so the caller must keep it alive until the stream is
// gone.
std::expected<StartedPull, PullStartFailure> start_prepared_pull(
    core::graph::GraphAccess& graph, const cypher::executor::PreparedQuery& prepared,
    const cypher::ValueMap& params, std::optional<std::chrono::nanoseconds> deadline, uint8_t major) {
  return start_on(graph, prepared, params, deadline, std::chrono::steady_clock::now(),
                  [&](cypher::executor::QueryStream::Streaming streaming) {
                    return std::make_unique<DirectStream>(std::move(streaming), graph, major);
                  });
}

DirectPull::DirectPull(std::unique_ptr<DirectStream> stream, int64_t records,
                       std::optional<std::chrono::steady_clock::time_point> deadline, Finish finish)
    : stream_(std::move(stream)), deadline_(deadline), finish_(std::move(finish)) {
  stream_->allow(records);
}

bool DirectPull::fill(std::vector<uint8_t>& out) {
  if (done_) return true;
  std::optional<ServerError> error;
  // Tested once per call, before more rows are drawn. Records appended by earlier calls stand, so
  // the failure follows them in the answer.
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
    stream_->stop();
    error = bolt_status::engine_error_message(cypher::frame::query_timeout_error());
  } else if (auto filled = stream_->fill(out); !filled) {
    error = std::move(filled).error();
  }
  // Neither finished nor paused means that the buffer filled up: the loop writes it out and calls
  // again.
  if (!error && !stream_->finished() && !stream_->paused()) return false;
  // Set before the finisher takes stream_, since a later call must return early and not use the
  // moved pointer.
  done_ = true;
  std::vector<uint8_t> encoded;
  // A summary's size, grown to at once rather than doubling from nothing.
  encoded.reserve(256);
  // The finisher keeps a paused stream or drops it: the reader slot goes
  // back with the answer, not when the loop gets round to the stream.
  for (wire::BoltResponse& response : finish_(std::move(stream_), error ? &*error : nullptr)) {
    // Each response is chunked as a message of its own, so the buffer is emptied between them.
    encoded.clear();
    wire::encode_value(encoded, wire::response_structure(std::move(response)));
    wire::append_chunked(out, encoded);
  }
  return true;
}

}  // namespace server::bolt::session
