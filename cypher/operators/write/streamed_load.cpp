#include "cypher/operators/write/streamed_load.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "core/graph/forwarding_graph_access_impl.h"
#include "core/graph/read_only_graph_access.h"
#include "core/platform/memory.h"
#include "core/platform/thread.h"
#include "core/util/try.h"
#include "cypher/ast/walk.h"
#include "cypher/frame/memory_budget.h"
#include "cypher/frame/query_context.h"
#include "cypher/frame/row_bytes.h"
#include "cypher/operators/write/create_node.h"
#include "cypher/operators/write/create_relationship.h"
#include "cypher/query_stack.h"

namespace cypher::operators::write {

namespace {

using planner::LogicalPlan;

// Whether `e` could see which nodes and relationships exist.
bool sees_the_graph(const ast::Expr& e) {
  if (ast::reads_the_graph_itself(e)) return true;
  bool seen = false;
  ast::for_each_child(e, [&seen](const ast::Expr& child) { seen = seen || sees_the_graph(child); });
  return seen;
}

// The rows of the LOAD CSV handed to `write` one at a time, then the error
// the materialised road would answer.
template <typename Writer>
QueryExpected<void> stream(operators::Operator& rows, const Writer& writer, core::graph::GraphAccess& graph,
                           const operators::ExecContext& ctx) {
  uint64_t written = 0;
  std::optional<QueryError> failed;
  while (true) {
    std::optional<frame::Frame> row = TRY(rows.next(graph, ctx));
    if (!row) break;
    if (failed) continue;
    if (auto done = writer.write(*row, written++, graph, ctx); !done) failed = std::move(done).error();
  }
  if (failed) return std::unexpected(std::move(*failed));
  // Work that ran past the deadline fails even when its last stretch had
  // no check of its own.
  return operators::check_query_deadline();
}

// The query's handle as the reading thread sees it: each read waits for
// the writer's batch in progress and copies the records it returns, which
// the writer's next changes may move.
class SharedReads final
    : public core::graph::ForwardingGraphAccess<SharedReads, core::graph::ReadOnlyGraphAccess> {
 public:
  using Forwarding = core::graph::ForwardingGraphAccess<SharedReads, core::graph::ReadOnlyGraphAccess>;
  SharedReads(const core::graph::GraphAccess& graph, std::mutex& turn) : graph_(graph), turn_(turn) {}

  [[nodiscard]] const core::graph::GraphAccess* as_sync_graph() const override { return nullptr; }

 private:
  friend Forwarding;
  static constexpr bool kOwnedRecords = true;
  template <typename F>
  decltype(auto) read(F&& fn) const {
    const std::lock_guard lock(turn_);
    return fn(graph_);
  }

  const core::graph::GraphAccess& graph_;
  std::mutex& turn_;
};

// Rows in record order, with what they are charged to the query's budget.
struct RowBatch {
  std::vector<frame::Frame> rows;
  frame::BudgetCharge charge;
};

// A batch a row may end: the rows reach the writer in bounded batches, so
// that at most kQueuedBatches of them wait at once.
constexpr size_t kBatchRows = 1024;
constexpr uint64_t kBatchBytes = uint64_t{128} << 10;
constexpr size_t kQueuedBatches = 3;

// The batches between the reading thread and the writer, then the reader's
// end: its error, if any. Written batches go back to the reader, which
// frees them: what a thread allocates it frees, so neither waits for the
// other's allocator.
class RowQueue {
 public:
  // Waits for room; false once the writer has gone (the reader stops).
  bool push(RowBatch batch) {
    std::deque<RowBatch> written;
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] { return batches_.size() < kQueuedBatches || abandoned_; });
      written.swap(written_);
      if (abandoned_) return false;
      batches_.push_back(std::move(batch));
      filled_.notify_one();
    }
    return true;
  }
  void give_back(RowBatch batch) {
    batch.charge.release_all();
    const std::lock_guard lock(mutex_);
    written_.push_back(std::move(batch));
  }
  void finish(std::optional<QueryError> error) {
    const std::lock_guard lock(mutex_);
    ended_ = true;
    error_ = std::move(error);
    filled_.notify_one();
  }
  // The next batch, or none once the reader has ended.
  std::optional<RowBatch> pop() {
    std::unique_lock lock(mutex_);
    filled_.wait(lock, [&] { return !batches_.empty() || ended_; });
    if (batches_.empty()) return std::nullopt;
    RowBatch batch = std::move(batches_.front());
    batches_.pop_front();
    room_.notify_one();
    return batch;
  }
  std::optional<QueryError> take_error() {
    const std::lock_guard lock(mutex_);
    return std::move(error_);
  }
  void abandon() {
    const std::lock_guard lock(mutex_);
    abandoned_ = true;
    room_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable filled_;
  std::condition_variable room_;
  std::deque<RowBatch> batches_;
  std::deque<RowBatch> written_;
  bool ended_ = false;
  bool abandoned_ = false;
  std::optional<QueryError> error_;
};

// Reads every row of `rows` into `queue`, on the reading thread.
QueryExpected<void> read_rows(operators::Operator& rows, const core::graph::GraphAccess& graph,
                              std::mutex& turn, const operators::ExecContext& ctx, RowQueue& queue) {
  SharedReads view(graph, turn);
  RowBatch batch;
  uint64_t bytes = 0;
  const auto hand_over = [&]() -> QueryExpected<bool> {
    TRY(batch.charge.grow(bytes));
    bytes = 0;
    return queue.push(std::exchange(batch, RowBatch{}));
  };
  while (true) {
    std::optional<frame::Frame> row = TRY(rows.next(view, ctx));
    if (!row) break;
    bytes += frame::row_bytes(*row);
    batch.rows.push_back(std::move(*row));
    if (batch.rows.size() == kBatchRows || bytes >= kBatchBytes)
      if (!TRY(hand_over())) return {};
  }
  if (!batch.rows.empty()) TRY(hand_over());
  return {};
}

// Whether the rows may be read on a thread of their own: reading them
// changes nothing (the reading thread sees the graph read-only).
bool calls_no_procedure(const LogicalPlan& plan) {
  if (plan.get_if<LogicalPlan::ProcedureCall>() != nullptr) return false;
  for (const planner::PlanBox* child : plan.children())
    if (!calls_no_procedure(**child)) return false;
  return true;
}

bool reads_only(const LogicalPlan& plan) { return !plan.has_writes() && calls_no_procedure(plan); }

// As stream, with the rows read and projected on a thread of their own
// while this one writes the batches before them. The writes, their order
// and the error are those of stream: the reader hands the rows over in
// record order and ends with the input's error, which wins. Answers none
// when no thread could be started (nothing was read then).
template <typename Writer>
std::optional<QueryExpected<void>> stream_beside_reader(operators::Operator& rows, const Writer& writer,
                                                        bool batched, core::graph::GraphAccess& graph,
                                                        const operators::ExecContext& ctx) {
  RowQueue queue;
  // The writer's turn at the graph, a batch at a time; the reader takes it
  // for each of its own reads.
  std::mutex turn;
  const std::shared_ptr<const frame::QueryContext> query = frame::shared_query_context();
  const bool db_heap = core::platform::mem::use_db_heap();
  auto reader = core::platform::Thread::start(kQueryStackSize, [&] {
    std::optional<frame::QueryContextScope> binding;
    if (query != nullptr) binding.emplace(query);
    const core::platform::mem::DbHeapScope heap(db_heap);
    QueryExpected<void> read =
        frame::guard_allocations([&] { return read_rows(rows, graph, turn, ctx, queue); });
    queue.finish(read ? std::nullopt : std::optional<QueryError>(std::move(read).error()));
  });
  if (!reader) return std::nullopt;
  // However this thread leaves, the reader stops and is joined first.
  struct Joined {
    RowQueue& queue;
    core::platform::Thread& thread;
    ~Joined() {
      queue.abandon();
      thread.join();
    }
  } joined{queue, *reader};

  uint64_t written = 0;
  std::optional<QueryError> failed;
  while (std::optional<RowBatch> batch = queue.pop()) {
    if (!failed) {
      const std::lock_guard lock(turn);
      if (batched) {
        if (auto done = writer.write_batch(batch->rows, written, graph, ctx); !done)
          failed = std::move(done).error();
        written += batch->rows.size();
      } else {
        for (frame::Frame& row : batch->rows) {
          if (auto done = writer.write(row, written++, graph, ctx); !done) {
            failed = std::move(done).error();
            break;
          }
        }
      }
    }
    queue.give_back(std::move(*batch));
  }
  if (std::optional<QueryError> input = queue.take_error()) return std::unexpected(std::move(*input));
  if (failed) return std::unexpected(std::move(*failed));
  return operators::check_query_deadline();
}

}  // namespace

std::optional<StreamedLoad> streamed_load(const LogicalPlan& plan) {
  StreamedLoad s;
  const LogicalPlan* input = nullptr;
  if (const auto* node = plan.get_if<LogicalPlan::CreateNode>()) {
    s.create_node = node;
    input = &*node->input;
  } else if (const auto* rel = plan.get_if<LogicalPlan::CreateRelationship>()) {
    s.create_relationship = rel;
    input = &*rel->input;
  } else {
    return std::nullopt;
  }
  s.rows = input;
  if (const auto* projection = input->get_if<LogicalPlan::Projection>()) {
    // As the operator builder fuses a WITH into the LOAD CSV under it.
    if (projection->distinct || projection->items.empty()) return std::nullopt;
    for (const ast::ProjectionItem& item : projection->items)
      if (sees_the_graph(item.expr)) return std::nullopt;
    if (projection->filter && sees_the_graph(*projection->filter)) return std::nullopt;
    input = &*projection->input;
  }
  const auto* load = input->get_if<LogicalPlan::LoadCsv>();
  if (load == nullptr || sees_the_graph(load->url)) return std::nullopt;
  return s;
}

QueryExpected<void> run_streamed_load(const StreamedLoad& load, operators::Operator& rows,
                                      core::graph::GraphAccess& graph, const operators::ExecContext& ctx) {
  // A batch's properties are all evaluated before its first write: only
  // where they cannot see the writes.
  const std::optional<ast::Expr>& properties =
      load.create_node != nullptr ? load.create_node->properties : load.create_relationship->properties;
  const bool batched = !properties || !sees_the_graph(*properties);
  const auto run = [&](const auto& writer) -> QueryExpected<void> {
    if (reads_only(*load.rows))
      if (auto beside = stream_beside_reader(rows, writer, batched, graph, ctx)) return std::move(*beside);
    return stream(rows, writer, graph, ctx);
  };
  if (load.create_node != nullptr) return run(NodeWriter(*load.create_node, ctx));
  return run(RelationshipWriter(*load.create_relationship, ctx));
}

}  // namespace cypher::operators::write
