#include "cypher/frame/frame.h"

#include <algorithm>

#include "core/util/assert.h"

namespace cypher::frame {

namespace {

// Whether this thread's pool exists yet, or has already been destroyed at
// thread exit (rows released later, by other thread-local destructors, then
// free their buffers instead). Trivially destructible, so it outlives the pool.
enum class PoolState : uint8_t { NotYet, Live, Gone };
thread_local PoolState pool_state = PoolState::NotYet;

struct RowPool {
  RowPool() { pool_state = PoolState::Live; }
  ~RowPool() { pool_state = PoolState::Gone; }
  std::vector<std::vector<FrameValue>> buffers;
};

RowPool* thread_pool() {
  if (pool_state == PoolState::Gone) return nullptr;
  thread_local RowPool pool;
  return &pool;
}

std::vector<FrameValue> take_buffer() {
  RowPool* pool = thread_pool();
  if (pool == nullptr || pool->buffers.empty()) return {};
  std::vector<FrameValue> buffer = std::move(pool->buffers.back());
  pool->buffers.pop_back();
  return buffer;
}

}  // namespace

Frame& Frame::operator=(Frame&& other) noexcept {
  if (this != &other) {
    release();
    cells_ = std::move(other.cells_);
  }
  return *this;
}

void Frame::release() {
  if (cells_.capacity() == 0) return;
  RowPool* pool = thread_pool();
  if (pool != nullptr && pool->buffers.size() < kRowPoolLimit) {
    // Emptied once pooled: clearing first and then moving the buffer re-read
    // the end pointer just stored, a stall on every row. Cells hold values,
    // never rows, so destroying them cannot reach the pool meanwhile.
    std::vector<FrameValue>& slot = pool->buffers.emplace_back();
    slot.swap(cells_);
    slot.clear();
    return;
  }
  // A full pool (or none left at thread exit): the buffer is freed.
  std::vector<FrameValue>().swap(cells_);
}

Frame Frame::clone() const { return row_from_iter(cells_); }

Frame take_row() { return Frame(take_buffer()); }

Frame take_row_sized(size_t width) {
  std::vector<FrameValue> buffer = take_buffer();
  if (buffer.capacity() == 0 && width > 0) buffer.reserve(width);
  buffer.resize(width);
  return Frame(std::move(buffer));
}

// The row's destructor pools the buffer.
void return_row(Frame row) { (void)row; }

Frame row_from_iter(std::span<const FrameValue> cells) {
  std::vector<FrameValue> buffer = take_buffer();
  buffer.reserve(cells.size());
  buffer.insert(buffer.end(), cells.begin(), cells.end());
  return Frame(std::move(buffer));
}

size_t pooled_rows() {
  RowPool* pool = thread_pool();
  return pool == nullptr ? 0 : pool->buffers.size();
}

ValueMap frame_to_map(std::span<const FrameValue> cells, std::span<const std::string> names) {
  ASSERT(cells.size() >= names.size());
  const size_t width = std::min(cells.size(), names.size());
  ValueMap map;
  map.reserve(width);
  for (size_t i = 0; i < width; ++i)
    if (!cells[i].is_null()) map.insert_or_assign(names[i], cells[i].to_value());
  return map;
}

Frame frame_from_map(const ValueMap& map, const FrameLayout& layout) {
  Frame row = take_row_sized(layout.width());
  for (const auto& [name, value] : map)
    if (auto slot = layout.slot_of(name)) row[*slot] = FrameValue::from_value(value);
  return row;
}

}  // namespace cypher::frame
