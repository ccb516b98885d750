#include "cypher/operators/write/streamed_load.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <boost/unordered/unordered_flat_map.hpp>

#include "core/graph/forwarding_graph_access_impl.h"
#include "core/graph/read_only_graph_access.h"
#include "core/parallel/parallel.h"
#include "core/platform/memory.h"
#include "core/platform/thread.h"
#include "core/util/try.h"
#include "cypher/ast/walk.h"
#include "cypher/eval/eval_expr.h"
#include "cypher/frame/memory_budget.h"
#include "cypher/frame/query_context.h"
#include "cypher/frame/row_bytes.h"
#include "cypher/operators/load_csv/load_csv.h"
#include "cypher/operators/project/project_rows.h"
#include "cypher/operators/write/create_node.h"
#include "cypher/operators/write/create_relationship.h"
#include "cypher/planner/pattern_chain.h"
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

// The node of each integer an index of (label, key) holds, for the
// lookups of a load that looks up many: a row's lookup walks the index's
// tree, and where the file's values come in no order each step of that
// walk misses the caches (the usual relationship file is sorted by its
// source, so its second lookup cost three times its first). Made only
// where every number the index holds is an integer: the nodes whose key
// equals an integer are then those holding that integer, as the lookup
// judges. A value held by several nodes is left to the index.
class IntegerNodes {
 public:
  static constexpr uint64_t kSeveral = ~uint64_t{0};

  // None where the index holds another number, has gone, or the query's
  // memory budget has no room for the table.
  static QueryExpected<std::unique_ptr<IntegerNodes>> make(const core::graph::GraphAccess& graph,
                                                           std::string_view label, std::string_view key) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    auto made = std::make_unique<IntegerNodes>();
    // The ids, then the table, at most one entry per node of the label.
    const uint64_t most = graph.node_count_by_label(label);
    if (!made->charge_.grow(most * (sizeof(core::NodeId) + 2 * sizeof(Map::value_type)))) return nullptr;
    const std::optional<std::vector<core::NodeId>> ids =
        graph.node_index_range(label, key, core::graph::RangeBound::included(core::graph::IndexKey(-inf)),
                               core::graph::RangeBound::included(core::graph::IndexKey(inf)));
    if (!ids || ids->size() > most) return nullptr;
    made->nodes_.reserve(ids->size());
    for (size_t i = 0; i < ids->size(); ++i) {
      if (i % operators::kDeadlineInterval == 0) TRY(operators::check_query_deadline());
      const auto value = graph.node_property((*ids)[i], key);
      // As the lookup's own comparison: a node gone or without the key is
      // no answer.
      if (!value || !*value) continue;
      const int64_t* number = (*value)->get_if<int64_t>();
      if (number == nullptr) return nullptr;
      const auto [at, added] = made->nodes_.try_emplace(*number, (*ids)[i].value);
      if (!added) at->second = kSeveral;
    }
    return made;
  }

  // The node holding `value`, none where no node does, kSeveral.
  [[nodiscard]] std::optional<uint64_t> find(int64_t value) const {
    const auto it = nodes_.find(value);
    if (it == nodes_.end()) return std::nullopt;
    return it->second;
  }

 private:
  using Map = boost::unordered_flat_map<int64_t, uint64_t>;
  Map nodes_;
  frame::BudgetCharge charge_;
};

// The index lookups between the rows and the write: a row goes on once
// for each node of the first lookup, bound to its alias, each of those
// once for each node of the next, and so on, as the Unwinds over the rows
// hand them on, with their errors. Once the rows outnumber an eighth of
// the label's nodes, the lookups of integers go through an IntegerNodes of
// the index (one per index), made by the thread that writes while no other
// reads and handed to the others after.
class Seeks {
 public:
  static QueryExpected<Seeks> make(std::span<const LogicalPlan::Unwind* const> seeks,
                                   const core::graph::GraphAccess& graph, const operators::ExecContext& ctx) {
    Seeks made;
    for (const LogicalPlan::Unwind* seek : seeks) {
      const std::optional<size_t> slot = ctx.slot_of(seek->alias);
      if (!slot)
        return std::unexpected(QueryError::runtime(fmt::format("UNWIND alias '{}' has no slot", seek->alias))
                                   .with_kind(QueryError::Kind::Internal));
      const planner::NodeIndexSeekParts parts = *planner::node_index_seek_parts(*seek);
      Index* index = nullptr;
      for (Index& known : made.indexes_)
        if (*known.label == *parts.label && *known.key == *parts.property) index = &known;
      if (index == nullptr)
        index = &made.indexes_.emplace_back(parts.label, parts.property,
                                            graph.node_count_by_label(*parts.label) / 8);
      made.steps_.push_back({parts.value, index, *slot});
    }
    return made;
  }

  [[nodiscard]] bool empty() const { return steps_.empty(); }

  // Makes the tables that `rows` rows so far call for; by the thread that
  // writes, while no other thread reads the graph.
  QueryExpected<void> rows_seen(uint64_t rows, const core::graph::GraphAccess& graph) {
    for (Index& index : indexes_) {
      if (index.tried || rows < index.worth_from) continue;
      index.tried = true;
      index.owned = TRY(IntegerNodes::make(graph, *index.label, *index.key));
      index.table.store(index.owned.get(), std::memory_order_release);
    }
    return {};
  }

  // Calls fn(row) for each combination, `row` holding it; fn's error ends
  // the walk.
  template <typename F>
  QueryExpected<void> each(frame::Frame& row, const core::graph::GraphAccess& graph,
                           const operators::ExecContext& ctx, F&& fn) const {
    return from(0, row, graph, ctx, fn);
  }

 private:
  struct Index {
    Index(const std::string* l, const std::string* k, uint64_t from) : label(l), key(k), worth_from(from) {}
    const std::string* label;
    const std::string* key;
    uint64_t worth_from;
    bool tried = false;
    std::unique_ptr<IntegerNodes> owned;
    std::atomic<const IntegerNodes*> table{nullptr};
  };
  struct Step {
    const ast::Expr* value;
    Index* index;
    size_t slot;
  };

  template <typename F>
  QueryExpected<void> from(size_t i, frame::Frame& row, const core::graph::GraphAccess& graph,
                           const operators::ExecContext& ctx, F& fn) const {
    if (i == steps_.size()) return fn(row);
    const Step& step = steps_[i];
    QueryExpected<CypherValue> value = eval::eval_expr(*step.value, row, graph, ctx);
    const IntegerNodes* table = step.index->table.load(std::memory_order_acquire);
    if (table != nullptr && value && value->kind() == CypherValue::Kind::Integer) {
      const std::optional<uint64_t> node = table->find(value->as_int());
      if (!node) return {};
      if (*node != IntegerNodes::kSeveral) {
        row[step.slot] = frame::FrameValue::from_value(CypherValue(core::NodeId{*node}));
        return from(i + 1, row, graph, ctx, fn);
      }
    }
    CypherValue found =
        TRY(eval::node_index_seek_result(std::move(value), graph, *step.index->label, *step.index->key));
    for (CypherValue& node : found.mutable_list()) {
      row[step.slot] = frame::FrameValue::from_value(std::move(node));
      TRY(from(i + 1, row, graph, ctx, fn));
    }
    return {};
  }

  std::vector<Step> steps_;
  std::deque<Index> indexes_;
};

// The rows of the LOAD CSV handed to `write` one at a time, then the error
// the materialised road would answer.
template <typename Writer>
QueryExpected<void> stream(operators::Operator& rows, Seeks& seeks, const Writer& writer,
                           core::graph::GraphAccess& graph, const operators::ExecContext& ctx) {
  uint64_t written = 0;
  uint64_t read = 0;
  std::optional<QueryError> failed;
  while (true) {
    std::optional<frame::Frame> row = TRY(rows.next(graph, ctx));
    if (!row) break;
    // The rows' input, which may write, is drained by now.
    TRY(seeks.rows_seen(++read, graph));
    TRY(seeks.each(*row, graph, ctx, [&](frame::Frame& sought) -> QueryExpected<void> {
      if (failed) return {};
      if (auto done = writer.write(sought, written++, graph, ctx); !done) failed = std::move(done).error();
      return {};
    }));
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

// Records handed from the reading thread to the workers, in a batch that
// ends at kBatchRows rows or kBatchBytes, so that at most a few batches
// wait at once.
constexpr size_t kBatchRows = 1024;
constexpr uint64_t kBatchBytes = uint64_t{48} << 10;

// The records of a batch as the reading thread read them: their fields'
// texts one after another in one buffer (no allocation per record on that
// thread), each run of records with the input row and header record it
// belongs to, and what they are charged to the query's budget. The
// workers make the records' values and rows (an input row's cells are
// copied once per run: a copy per record made every thread touch the
// shared count of a list held by the input row).
struct RowBatch {
  struct Run {
    std::shared_ptr<const frame::Frame> input;
    std::shared_ptr<const std::vector<std::string>> headers;
    size_t end = 0;  // the run's records end here
  };
  std::string text;
  std::vector<size_t> field_ends;   // where each field ends in text
  std::vector<size_t> record_ends;  // where each record's fields end
  std::vector<Run> runs;
  frame::BudgetCharge charge;
};

// A batch as a worker left it for the writer. Each part is freed on the
// thread that made it: the records on the reading thread, the rest on the
// worker's, so that no thread waits for another's allocator.
template <typename Prepared>
struct MadeBatch {
  RowBatch read;
  size_t worker = 0;
  // The writes of the rows up to the first whose preparation failed, and
  // its error, when the batch is prepared; else the rows.
  bool is_prepared = false;
  Prepared prepared;
  std::optional<QueryError> write_error;
  std::vector<frame::Frame> rows;
  // An error of the projection, after the rows; the input's error.
  std::optional<QueryError> input_error;
};

// The batches from the reading thread through the workers to the writer,
// which takes them in record order. At most kInFlight batches are read and
// not yet written.
template <typename Prepared>
class Pipeline {
 public:
  using Batch = MadeBatch<Prepared>;

  // The room for the made batches is taken at once: a worker's hand-over
  // then allocates nothing (a refusal there would have no caller to reach).
  explicit Pipeline(size_t workers) : given_back_(workers) { done_.reserve(kInFlight); }

  // Waits for room; false once the writer has gone (the reader stops).
  bool push(RowBatch batch, uint64_t first) {
    std::vector<RowBatch> written;
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] { return read_ - taken_ < kInFlight || abandoned_; });
      written.swap(read_back_);
      if (abandoned_) return false;
      todo_.push_back({read_++, first, std::move(batch)});
      todo_filled_.notify_one();
    }
    return true;
  }
  void finish(std::optional<QueryError> error) {
    const std::lock_guard lock(mutex_);
    ended_ = true;
    error_ = std::move(error);
    todo_filled_.notify_all();
    made_.notify_one();
  }

  struct Todo {
    uint64_t seq = 0;
    uint64_t first = 0;
    RowBatch read;
  };
  // The next batch for worker `w`, none once the reader has ended and
  // every batch was taken (or the writer has gone). Frees what the writer
  // gave back to the worker first.
  std::optional<Todo> next_todo(size_t w) {
    std::vector<Batch> written;
    std::unique_lock lock(mutex_);
    written.swap(given_back_[w]);
    {
      lock.unlock();
      written.clear();
      lock.lock();
    }
    todo_filled_.wait(lock, [&] { return !todo_.empty() || ended_ || abandoned_; });
    if (abandoned_ || todo_.empty()) return std::nullopt;
    Todo todo = std::move(todo_.front());
    todo_.pop_front();
    return todo;
  }
  void made(uint64_t seq, Batch batch) {
    const std::lock_guard lock(mutex_);
    done_.emplace_back(seq, std::move(batch));
    made_.notify_one();
  }
  // The next batch in record order, none once the reader has ended and
  // every batch was written.
  std::optional<Batch> next_made() {
    std::unique_lock lock(mutex_);
    while (true) {
      for (auto it = done_.begin(); it != done_.end(); ++it) {
        if (it->first != taken_) continue;
        Batch batch = std::move(it->second);
        done_.erase(it);
        ++taken_;
        room_.notify_one();
        return batch;
      }
      if (ended_ && taken_ == read_) return std::nullopt;
      made_.wait(lock);
    }
  }
  // A written batch back to the threads that made it.
  void give_back(Batch batch) {
    batch.read.charge.release_all();
    const std::lock_guard lock(mutex_);
    read_back_.push_back(std::move(batch.read));
    given_back_[batch.worker].push_back(std::move(batch));
  }
  std::optional<QueryError> take_error() {
    const std::lock_guard lock(mutex_);
    return std::move(error_);
  }
  void abandon() {
    const std::lock_guard lock(mutex_);
    abandoned_ = true;
    room_.notify_all();
    todo_filled_.notify_all();
  }

 private:
  // Enough for the workers to have a batch ahead while the writer waits
  // for the oldest: with 8, no thread of the pipeline was busy more than
  // two thirds of the time.
  static constexpr uint64_t kInFlight = 16;

  std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable todo_filled_;
  std::condition_variable made_;
  std::deque<Todo> todo_;
  std::vector<std::pair<uint64_t, Batch>> done_;
  std::vector<RowBatch> read_back_;
  std::vector<std::vector<Batch>> given_back_;
  uint64_t read_ = 0;   // batches pushed
  uint64_t taken_ = 0;  // batches the writer took
  bool ended_ = false;
  bool abandoned_ = false;
  std::optional<QueryError> error_;
};

// Reads every record of `rows` into `pipeline`, on the reading thread.
template <typename Prepared>
QueryExpected<void> read_rows(load_csv::LoadCsv& rows, const core::graph::GraphAccess& graph,
                              std::mutex& turn, const operators::ExecContext& ctx,
                              Pipeline<Prepared>& pipeline) {
  SharedReads view(graph, turn);
  RowBatch batch;
  uint64_t first = 0;
  const auto bytes = [&] {
    return batch.text.size() + (batch.field_ends.size() + batch.record_ends.size()) * sizeof(size_t);
  };
  const auto hand_over = [&]() -> QueryExpected<bool> {
    TRY(batch.charge.grow(bytes()));
    const size_t n = batch.record_ends.size();
    const bool more = pipeline.push(std::exchange(batch, RowBatch{}), first);
    first += n;
    return more;
  };
  while (TRY(rows.next_fields(view, ctx))) {
    if (batch.runs.empty() || batch.runs.back().input != rows.input_row() ||
        batch.runs.back().headers != rows.record_headers())
      batch.runs.push_back({rows.input_row(), rows.record_headers(), 0});
    for (const std::string& field : rows.record_fields()) {
      batch.text += field;
      batch.field_ends.push_back(batch.text.size());
    }
    batch.record_ends.push_back(batch.field_ends.size());
    batch.runs.back().end = batch.record_ends.size();
    if (batch.record_ends.size() == kBatchRows || bytes() >= kBatchBytes)
      if (!TRY(hand_over())) return {};
  }
  if (!batch.record_ends.empty()) TRY(hand_over());
  return {};
}

// Makes the rows of `todo` and projects them, on worker `w`, and, when
// `prepare`, prepares their writes: the rows, writes and errors the
// reading thread and the writer would make of them one after another. A
// failed preparation ends the preparing, not the projecting: an error of
// the input after it wins.
template <typename Writer, typename Prepared>
MadeBatch<Prepared> make_batch(typename Pipeline<Prepared>::Todo todo, size_t w, const Writer& writer,
                               bool prepare, size_t slot, project::RowProjector* projector,
                               const Seeks& seeks, const core::graph::GraphAccess& view,
                               const operators::ExecContext& ctx) {
  MadeBatch<Prepared> batch;
  batch.read = std::move(todo.read);
  batch.worker = w;
  batch.is_prepared = prepare;
  const RowBatch& read = batch.read;
  std::vector<std::string> fields;
  QueryExpected<void> made = frame::guard_allocations([&]() -> QueryExpected<void> {
    size_t at = 0;
    size_t field = 0;
    for (const RowBatch::Run& run : read.runs) {
      frame::Frame work = run.input->clone();
      for (; at < run.end; ++at) {
        fields.resize(read.record_ends[at] - field);
        for (std::string& text : fields) {
          const size_t from = field == 0 ? 0 : read.field_ends[field - 1];
          text.assign(read.text, from, read.field_ends[field] - from);
          ++field;
        }
        work[slot] = frame::FrameValue::from_value(load_csv::record_value(fields, run.headers.get()));
        std::optional<frame::Frame> projected;
        if (projector != nullptr) {
          projected = TRY(projector->project(work));
          if (!projected) continue;
        }
        frame::Frame& row = projected ? *projected : work;
        TRY(seeks.each(row, view, ctx, [&](frame::Frame& sought) -> QueryExpected<void> {
          if (!prepare) {
            batch.rows.push_back(projected && seeks.empty() ? std::move(sought) : sought.clone());
          } else if (!batch.write_error) {
            if (auto done = writer.prepare(sought, todo.first + at, view, ctx, batch.prepared); !done)
              batch.write_error = std::move(done).error();
          }
          return {};
        }));
      }
    }
    return {};
  });
  if (!made) batch.input_error = std::move(made).error();
  return batch;
}

// Whether the rows may be read on threads of their own: reading them
// changes nothing (the reading threads see the graph read-only).
bool calls_no_procedure(const LogicalPlan& plan) {
  if (plan.get_if<LogicalPlan::ProcedureCall>() != nullptr) return false;
  for (const planner::PlanBox* child : plan.children())
    if (!calls_no_procedure(**child)) return false;
  return true;
}

bool reads_only(const LogicalPlan& plan) { return !plan.has_writes() && calls_no_procedure(plan); }

// Worker threads beside the reading thread and the writer.
size_t worker_count() { return std::clamp<size_t>(core::parallel::current_concurrency(), 3, 6) - 2; }

// As stream, with the records read on a thread of their own and projected
// (and, when `prepare`, their writes prepared) by workers while this
// thread writes the batches before them. The writes, their order and the
// error are those of stream: the writer takes the batches in record order,
// an error of the projection or of the input wins, and nothing after a
// failed write is written. Answers none when no thread could be started
// (nothing was read then).
template <typename Writer>
std::optional<QueryExpected<void>> stream_beside_reader(load_csv::LoadCsv& rows, Seeks& seeks,
                                                        const Writer& writer, bool prepare,
                                                        core::graph::GraphAccess& graph,
                                                        const operators::ExecContext& ctx) {
  using Prepared = typename Writer::Prepared;
  const size_t workers = worker_count();
  Pipeline<Prepared> pipeline(workers);
  // The writer's turn at the graph, a batch at a time; the other threads
  // take it for each of their own reads.
  std::mutex turn;
  const std::shared_ptr<const frame::QueryContext> query = frame::shared_query_context();
  const bool db_heap = core::platform::mem::use_db_heap();
  const planner::LogicalPlan::Projection* projection = rows.projection();
  std::vector<core::platform::Thread> threads;
  // However this thread leaves, the other threads stop and are joined
  // first.
  struct Joined {
    Pipeline<Prepared>& pipeline;
    std::vector<core::platform::Thread>& threads;
    ~Joined() {
      pipeline.abandon();
      for (core::platform::Thread& t : threads) t.join();
    }
  } joined{pipeline, threads};
  for (size_t w = 0; w < workers; ++w) {
    auto worker = core::platform::Thread::start(kQueryStackSize, [&, w] {
      std::optional<frame::QueryContextScope> binding;
      if (query != nullptr) binding.emplace(query);
      const core::platform::mem::DbHeapScope heap(db_heap);
      SharedReads view(graph, turn);
      std::unique_ptr<project::RowProjector> projector;
      QueryExpected<void> ready = frame::guard_allocations([&]() -> QueryExpected<void> {
        if (projection != nullptr)
          projector = std::make_unique<project::RowProjector>(
              projection->items, projection->filter ? &*projection->filter : nullptr, view, ctx);
        return {};
      });
      while (auto todo = pipeline.next_todo(w)) {
        const uint64_t seq = todo->seq;
        MadeBatch<Prepared> batch;
        if (ready) {
          batch = make_batch<Writer, Prepared>(std::move(*todo), w, writer, prepare, rows.record_slot(),
                                               projector.get(), seeks, view, ctx);
        } else {
          batch.read = std::move(todo->read);
          batch.worker = w;
          batch.input_error = ready.error();
        }
        pipeline.made(seq, std::move(batch));
      }
    });
    if (!worker) break;
    threads.push_back(std::move(*worker));
  }
  if (threads.empty()) return std::nullopt;
  auto reader = core::platform::Thread::start(kQueryStackSize, [&] {
    std::optional<frame::QueryContextScope> binding;
    if (query != nullptr) binding.emplace(query);
    const core::platform::mem::DbHeapScope heap(db_heap);
    QueryExpected<void> read =
        frame::guard_allocations([&] { return read_rows(rows, graph, turn, ctx, pipeline); });
    pipeline.finish(read ? std::nullopt : std::optional<QueryError>(std::move(read).error()));
  });
  if (!reader) return std::nullopt;
  threads.push_back(std::move(*reader));

  uint64_t written = 0;
  uint64_t read = 0;
  std::optional<QueryError> failed;
  while (std::optional<MadeBatch<Prepared>> batch = pipeline.next_made()) {
    if (batch->input_error) return std::unexpected(std::move(*batch->input_error));
    read += batch->read.record_ends.size();
    if (!failed) {
      const std::lock_guard lock(turn);
      TRY(seeks.rows_seen(read, graph));
      if (batch->is_prepared) {
        if (auto done = writer.create(batch->prepared, graph); !done)
          failed = std::move(done).error();
        else if (batch->write_error)
          failed = std::move(*batch->write_error);
      } else {
        for (frame::Frame& row : batch->rows) {
          if (auto done = writer.write(row, written++, graph, ctx); !done) {
            failed = std::move(done).error();
            break;
          }
        }
      }
    }
    pipeline.give_back(std::move(*batch));
  }
  if (std::optional<QueryError> input = pipeline.take_error()) return std::unexpected(std::move(*input));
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
    while (const auto* unwind = input->get_if<LogicalPlan::Unwind>()) {
      const std::optional<planner::NodeIndexSeekParts> seek = planner::node_index_seek_parts(*unwind);
      if (!seek || sees_the_graph(*seek->value)) return std::nullopt;
      s.seeks.push_back(unwind);
      input = &*unwind->input;
    }
    std::reverse(s.seeks.begin(), s.seeks.end());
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
  // where they cannot see the writes, and for nodes only while no
  // constraint checks each node against those before it.
  const std::optional<ast::Expr>& properties =
      load.create_node != nullptr ? load.create_node->properties : load.create_relationship->properties;
  const bool prepare = (!properties || !sees_the_graph(*properties)) &&
                       (load.create_node == nullptr || graph.constraints()->empty());
  auto* csv = dynamic_cast<load_csv::LoadCsv*>(&rows);
  Seeks seeks = TRY(Seeks::make(load.seeks, graph, ctx));
  const auto run = [&](const auto& writer) -> QueryExpected<void> {
    if (csv != nullptr && reads_only(*load.rows))
      if (auto beside = stream_beside_reader(*csv, seeks, writer, prepare, graph, ctx))
        return std::move(*beside);
    return stream(rows, seeks, writer, graph, ctx);
  };
  if (load.create_node != nullptr) return run(NodeWriter(*load.create_node, ctx));
  return run(RelationshipWriter(*load.create_relationship, ctx));
}

}  // namespace cypher::operators::write
