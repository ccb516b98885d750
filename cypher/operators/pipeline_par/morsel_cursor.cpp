/*
 * Cuts a list of node ids into waves and each wave into morsels, and runs the cursor's plan over
 * every morsel through one shared SliceRun. morsel_wave takes the next ids from the cursor, picks
 * serial or parallel running from the count of live cursors, and returns the lists or the error.
 */
#include "cypher/operators/pipeline_par/morsel_cursor.h"

#include <algorithm>
#include <atomic>
#include <span>

#include "core/parallel/parallel.h"
#include "cypher/frame/query_context.h"
#include "cypher/operators/pipeline_par/slice.h"

namespace cypher::operators::pipeline_par {

namespace {

// Relaxed order is enough, as the count only steers a choice and guards no other data.
std::atomic<size_t> live_cursors{0};

}  // namespace

MorselCursor::MorselCursor(std::vector<core::NodeId> ids, operators::ExecContext ctx,
                           planner::LogicalPlan plan)
    : ids_(std::move(ids)), ctx_(std::move(ctx)), plan_(std::move(plan)) {
  live_cursors.fetch_add(1, std::memory_order_relaxed);
}

MorselCursor::~MorselCursor() { live_cursors.fetch_sub(1, std::memory_order_relaxed); }

std::span<const core::NodeId> MorselCursor::advance(size_t count) {
  const size_t begin = position_;
  // Clamped to what is left: at position 4096 of 5000, a request for 16384 ids yields 904.
  position_ += std::min(ids_.size() - begin, count);
  return std::span<const core::NodeId>(ids_).subspan(begin, position_ - begin);
}

size_t active_morsel_cursors() { return live_cursors.load(std::memory_order_relaxed); }

QueryExpected<std::optional<std::vector<operators::FrameList>>> morsel_wave(
    MorselCursor& cursor, const core::graph::GraphAccess& graph) {
  if (cursor.position() >= cursor.size()) return std::nullopt;
  const size_t threads = std::max<unsigned>(core::parallel::current_concurrency(), 1);
  const std::span<const core::NodeId> wave = cursor.advance(kMorselSize * threads);
  // Rounds up, so 5000 ids make three morsels of 2048, 2048 and 904.
  const size_t morsels = (wave.size() + kMorselSize - 1) / kMorselSize;
  auto morsel = [&](size_t i) {
    return wave.subspan(i * kMorselSize, std::min(kMorselSize, wave.size() - i * kMorselSize));
  };

  // Sized up front so that each morsel writes only its own element, which needs no lock and keeps
  // morsel order.
  std::vector<operators::FrameList> lists(morsels);
  SliceRun run(cursor.plan(), graph, cursor.ctx(), frame::shared_query_context(), nullptr);
  if (live_cursors.load(std::memory_order_relaxed) >= threads) {
    for (size_t i = 0; i < morsels; ++i) {
      lists[i] = run.run(i, morsel(i));
      if (run.failed()) break;
    }
  } else {
    core::parallel::parallel_for(0, morsels, 1, [&](size_t lo, size_t hi) {
      for (size_t i = lo; i < hi; ++i) lists[i] = run.run(i, morsel(i));
    });
  }
  if (std::optional<QueryError> error = run.take_error()) {
    // Morsels that finished before the failure may hold rows, so all the lists are released.
    release_lists(lists);
    return std::unexpected(std::move(*error));
  }
  return lists;
}

}  // namespace cypher::operators::pipeline_par
