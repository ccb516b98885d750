#include "core/tx/tx_manager.h"

#include <mutex>

#include <fmt/format.h>

#include "core/platform/clock.h"
#include "core/platform/futex.h"
#include "core/tx/write_state.h"
#include "core/tx/writer_wait.h"
#include "core/util/assert.h"
#include "core/util/try.h"

namespace core::tx {

namespace {

constexpr uint64_t kNoLimit = UINT64_MAX;
using Exclusive = sync::ReaderGuard::Exclusive;
using Entered = sync::ReaderGuard::Entered;

}  // namespace

TxManager::TxManager(graph::GraphStore store)
    : visible_(clock_.last().packed()),
      memory_limit_(kNoLimit),
      current_(std::make_shared<VersionedGraph>(std::move(store))) {
  committed_memory_.store(current_->store.memory_estimate(), std::memory_order_relaxed);
}

TxManager::~TxManager() {
  // A transaction outliving its manager would read freed memory.
  VERIFY(!writer_mutex_.is_locked());
  VERIFY(!has_readers());
}

void TxManager::set_memory_limit(std::optional<uint64_t> limit) {
  memory_limit_.store(limit.value_or(kNoLimit), std::memory_order_release);
}

std::optional<uint64_t> TxManager::memory_limit() const {
  const uint64_t limit = memory_limit_.load(std::memory_order_acquire);
  if (limit == kNoLimit) return std::nullopt;
  return limit;
}

// A thread tries the slot it used last before scanning from the lowest, so
// that threads that read over and over keep to their own cache lines.
size_t TxManager::claim_slot() {
  thread_local size_t hint = 0;
  const auto try_claim = [&](size_t i) {
    std::atomic<uint64_t>& word = guard_.slot(i).snapshot;
    uint64_t expected = 0;
    return word.load(std::memory_order_relaxed) == 0 &&
           word.compare_exchange_strong(expected, kClaiming, std::memory_order_seq_cst);
  };
  if (hint < kMaxReaders && try_claim(hint)) return hint;
  for (size_t i = 0; i < kMaxReaders; ++i) {
    if (try_claim(i)) {
      hint = i;
      return i;
    }
  }
  return kMaxReaders;
}

// The snapshot, the graph generation and the open writer are read in one
// guarded step, so that no commit or replacement falls between them: a
// reader either sees a commit's changes and its stamp, or neither.
StorageResult<ReadTx> TxManager::begin_read() {
  const size_t slot = claim_slot();
  if (slot == kMaxReaders) return std::unexpected(StorageError::TooManyReaders{kMaxReaders});
  const VersionedGraph* graph = nullptr;
  uint64_t snapshot = 0;
  uint64_t version = 0;
  bool unversioned_writer = false;
  guard_.set_owner(slot, true);
  {
    Entered entered(guard_, slot);
    graph = current_.get();
    snapshot = visible_.load(std::memory_order_acquire);
    version = graph_version_.load(std::memory_order_acquire);
    guard_.slot(slot).snapshot.store(snapshot, std::memory_order_seq_cst);
    const WriteState* w = open_write_.load(std::memory_order_acquire);
    unversioned_writer = w != nullptr && !w->versioned;
  }
  // The open transaction has changed the store without versions (no reader
  // was open when it began): record them before this reader reads anything.
  if (unversioned_writer) {
    Exclusive section(guard_);
    if (WriteState* w = open_write_.load(std::memory_order_acquire); w != nullptr && !w->versioned)
      start_versioning(*w);
  }
  return ReadTx(*this, *graph, snapshot, version, slot);
}

StorageResult<ReadTx> TxManager::begin_read_within(std::chrono::nanoseconds wait) {
  auto tx = begin_read();
  if (tx || wait <= std::chrono::nanoseconds::zero()) return tx;
  const uint64_t start = platform::clock::monotonic_nanos();
  const auto limit = static_cast<uint64_t>(wait.count());
  // The waiter count is raised before the slots are looked at again, and a
  // release frees its slot before it reads the count (both sequentially
  // consistent): either this thread sees the free slot or the release sees
  // the waiter and moves the word this thread sleeps on.
  slot_waiters_.fetch_add(1, std::memory_order_seq_cst);
  for (;;) {
    const uint32_t seen = slot_releases_.load(std::memory_order_seq_cst);
    tx = begin_read();
    if (tx) break;
    const uint64_t waited = platform::clock::monotonic_nanos() - start;
    if (waited >= limit) break;
    platform::futex_wait_for(&slot_releases_, seen, limit - waited);
  }
  slot_waiters_.fetch_sub(1, std::memory_order_seq_cst);
  return tx;
}

void TxManager::release_read(size_t slot) {
  VERIFY(slot < kMaxReaders);
  guard_.set_owner(slot, true);
  guard_.slot(slot).snapshot.store(0, std::memory_order_seq_cst);
  if (slot_waiters_.load(std::memory_order_seq_cst) != 0) {
    slot_releases_.fetch_add(1, std::memory_order_seq_cst);
    platform::futex_wake(&slot_releases_, 1);
  }
}

WriteTx TxManager::begin_write() {
  writer_mutex_.lock();
  return begin_write_locked();
}

StorageResult<void> TxManager::lock_writer_within(std::chrono::nanoseconds wait) {
  const uint64_t limit = wait.count() > 0 ? static_cast<uint64_t>(wait.count()) : 0;
  if (writer_mutex_.try_lock_for(limit)) return {};
  return std::unexpected(StorageError::WriteConflict{fmt::format(
      "{}{} ms", kWriterWaitText, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count())});
}

StorageResult<WriteTx> TxManager::begin_write_within(std::chrono::nanoseconds wait) {
  TRY(lock_writer_within(wait));
  return begin_write_locked();
}

StorageResult<WriteTx> TxManager::begin_write_after(const ReadTx& snapshot, std::chrono::nanoseconds wait) {
  VERIFY(snapshot.manager_ == this);
  TRY(lock_writer_within(wait));
  // Under the writer lock nothing changes the graph version any more.
  if (snapshot.graph_version_ != graph_version_.load(std::memory_order_acquire)) {
    writer_mutex_.unlock();
    return std::unexpected(StorageError::WriteConflict{
        "the database: another transaction committed changes after this transaction began"});
  }
  return begin_write_locked();
}

WriteTx TxManager::begin_write_locked() {
  auto state = std::make_unique<WriteState>();
  state->memory_limit = memory_limit();
  {
    // Published inside a section: a reader that claims a slot meanwhile
    // either is seen here or sees the transaction when it enters its guard.
    Exclusive section(guard_);
    state->first_node_id = current_->store.next_node_id();
    state->first_edge_id = current_->store.next_edge_id();
    if (has_readers()) start_versioning(*state);
    open_write_.store(state.get(), std::memory_order_release);
  }
  return WriteTx(*this, std::move(state));
}

void TxManager::start_versioning(WriteState& w) {
  w.versioned = true;
  current_->versions.open();
  record_past_versions(w, current_->store, current_->versions);
}

UnregisteredReadView TxManager::unregistered_view() { return UnregisteredReadView(*this); }

uint64_t TxManager::horizon() const {
  uint64_t h = visible_.load(std::memory_order_acquire);
  for (size_t i = 0; i < kMaxReaders; ++i) {
    const uint64_t s = guard_.slot(i).snapshot.load(std::memory_order_seq_cst);
    if (s > kClaiming && s < h) h = s;
  }
  return h;
}

bool TxManager::has_snapshots() const {
  for (size_t i = 0; i < kMaxReaders; ++i)
    if (guard_.slot(i).snapshot.load(std::memory_order_seq_cst) > kClaiming) return true;
  return false;
}

bool TxManager::has_readers() const {
  for (size_t i = 0; i < kMaxReaders; ++i)
    if (guard_.slot(i).snapshot.load(std::memory_order_seq_cst) != 0) return true;
  return false;
}

size_t TxManager::active_readers() const {
  size_t n = 0;
  for (size_t i = 0; i < kMaxReaders; ++i)
    if (guard_.slot(i).snapshot.load(std::memory_order_relaxed) != 0) ++n;
  return n;
}

TxManager::Garbage TxManager::prune_locked() {
  Garbage garbage;
  VersionChains& versions = current_->versions;
  const uint64_t h = horizon();
  // Pruning stops at the first entry a reader still needs: without anything
  // to unlink it costs nothing, so every commit prunes.
  versions.prune(h);
  garbage.chunks = versions.take_released();
  std::erase_if(retired_, [&](Retired& r) {
    if (r.replaced_at > h) return false;
    garbage.graphs.push_back(std::move(r.graph));
    return true;
  });
  return garbage;
}

GraphSnapshot TxManager::snapshot_graph() {
  // The writer lock keeps every change out; readers only read meanwhile,
  // like the copy.
  const std::scoped_lock lock(writer_mutex_);
  return GraphSnapshot{current_->store.clone(), graph_version_.load(std::memory_order_acquire)};
}

GraphSnapshot TxManager::snapshot_graph_for_save() {
  const std::scoped_lock lock(writer_mutex_);
  GraphSnapshot copy{current_->store.clone(), graph_version_.load(std::memory_order_acquire)};
  // Readers never look at the change sets, so emptying them under the
  // writer lock alone is safe.
  static_cast<void>(current_->store.take_changes());
  static_cast<void>(copy.graph.take_changes());
  return copy;
}

StorageResult<HybridTimestamp> TxManager::replace_graph(GraphSnapshot changed) {
  auto next = std::make_shared<VersionedGraph>(std::move(changed.graph));
  Garbage garbage;
  HybridTimestamp stamp;
  {
    const std::scoped_lock lock(writer_mutex_);
    if (changed.version != graph_version_.load(std::memory_order_acquire))
      return std::unexpected(StorageError::WriteConflict{
          "the database: another transaction committed changes after this transaction began"});
    {
      Exclusive section(guard_);
      stamp = clock_.tick();
      retired_.push_back(Retired{std::move(current_), stamp.packed()});
      current_ = std::move(next);
      committed_memory_.store(current_->store.memory_estimate(), std::memory_order_relaxed);
      visible_.store(stamp.packed(), std::memory_order_release);
      last_commit_.store(stamp.packed(), std::memory_order_release);
      graph_version_.fetch_add(1, std::memory_order_acq_rel);
      garbage = prune_locked();
    }
  }
  // The old graph, when no reader needs it, is released here, outside the
  // section and the lock.
  return stamp;
}

void TxManager::collect_versions() {
  Garbage garbage;
  const std::scoped_lock lock(writer_mutex_);
  Exclusive section(guard_);
  garbage = prune_locked();
}

void TxManager::inspect_store(util::FunctionRef<void(const graph::GraphStore&)> fn) {
  const std::scoped_lock lock(writer_mutex_);
  fn(current_->store);
}

// Chains and retired graphs change only inside sections: a section of its
// own suffices, also while a write transaction is open.
VersionFigures TxManager::version_figures() {
  Exclusive section(guard_);
  const VersionChains& v = current_->versions;
  return VersionFigures{v.node_chain_count(), v.edge_chain_count(), v.entry_count(),
                        v.cell_count(),       v.storage_bytes(),    retired_.size()};
}

}  // namespace core::tx
