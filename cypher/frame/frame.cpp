#include "cypher/frame/frame.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>

#include "core/util/assert.h"

namespace cypher::frame {

namespace {
// Whether the pool is destroyed already (rows released later, by other
// thread-local destructors, then free their buffers instead).
constinit thread_local bool pool_gone = false;
}  // namespace

constinit thread_local detail::RowPool* detail::live_pool = nullptr;

detail::RowPool::~RowPool() {
  live_pool = nullptr;
  pool_gone = true;
  for (size_t i = 0; i < count; ++i) ::operator delete(buffers[i]);
}

namespace {

using detail::live_pool;
using detail::RowPool;

[[gnu::noinline]] RowPool* make_pool() {
  if (pool_gone) return nullptr;
  // Held by a thread-local owner so that it is destroyed at thread exit.
  thread_local std::unique_ptr<RowPool> owner = std::make_unique<RowPool>();
  live_pool = owner.get();
  return live_pool;
}

RowPool* thread_pool() {
  if (live_pool != nullptr) [[likely]]
    return live_pool;
  return make_pool();
}

[[gnu::noinline]] RowBuffer* allocate_buffer(size_t capacity) {
  VERIFY(capacity <= (SIZE_MAX - sizeof(RowBuffer)) / sizeof(FrameValue));
  auto* buffer = static_cast<RowBuffer*>(::operator new(sizeof(RowBuffer) + capacity * sizeof(FrameValue)));
  buffer->size = 0;
  buffer->capacity = capacity;
  return buffer;
}

// An empty buffer of at least `capacity` cells: the most recently pooled
// one, replaced by one of exactly `capacity` when it is smaller; a new one of
// exactly `capacity` (none for 0) when the pool is empty.
[[gnu::noinline]] RowBuffer* replace_buffer(RowBuffer* small, size_t capacity) {
  ::operator delete(small);
  return allocate_buffer(capacity);
}

[[gnu::always_inline]] inline RowBuffer* take_buffer(size_t capacity) {
  RowPool* pool = thread_pool();
  if (pool != nullptr && pool->count > 0) [[likely]] {
    RowBuffer* buffer = pool->buffers[--pool->count];
    if (buffer->capacity >= capacity) [[likely]]
      return buffer;
    return replace_buffer(buffer, capacity);
  }
  return capacity == 0 ? nullptr : allocate_buffer(capacity);
}

void destroy_cells(FrameValue* cells, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) cells[i].~FrameValue();
}

}  // namespace

Frame::Frame(std::vector<FrameValue> cells) {
  if (cells.empty()) return;
  buffer_ = allocate_buffer(cells.size());
  for (FrameValue& cell : cells) new (buffer_->cells() + buffer_->size++) FrameValue(std::move(cell));
}

Frame& Frame::operator=(Frame&& other) noexcept {
  if (this != &other) {
    if (buffer_ != nullptr) release();
    buffer_ = other.buffer_;
    other.buffer_ = nullptr;
  }
  return *this;
}

void Frame::pool_or_free(RowBuffer* buffer) {
  RowPool* pool = thread_pool();
  if (pool != nullptr && pool->count < kRowPoolLimit) {
    pool->buffers[pool->count++] = buffer;
    return;
  }
  // A full pool (or none left at thread exit): the buffer is freed.
  ::operator delete(buffer);
}

void Frame::resize(size_t width) {
  const size_t old = size();
  if (width < old) {
    destroy_cells(buffer_->cells(), width, old);
    buffer_->size = width;
    return;
  }
  if (width == old) return;
  if (width > capacity()) {
    RowBuffer* grown = allocate_buffer(width);
    for (size_t i = 0; i < old; ++i) new (grown->cells() + i) FrameValue(std::move(buffer_->cells()[i]));
    grown->size = old;
    if (buffer_ != nullptr) {
      destroy_cells(buffer_->cells(), 0, old);
      ::operator delete(buffer_);
    }
    buffer_ = grown;
  }
  for (size_t i = old; i < width; ++i) new (buffer_->cells() + i) FrameValue();
  buffer_->size = width;
}

Frame take_row() { return Frame(take_buffer(0)); }

Frame take_row_sized(size_t width) {
  RowBuffer* buffer = take_buffer(width);
  if (buffer == nullptr) return Frame();
  for (size_t i = 0; i < width; ++i) new (buffer->cells() + i) FrameValue();
  buffer->size = width;
  return Frame(buffer);
}

// The row's destructor pools the buffer.
void return_row(Frame row) { (void)row; }

Frame row_from_iter(std::span<const FrameValue> cells) {
  RowBuffer* buffer = take_buffer(cells.size());
  if (buffer == nullptr) return Frame();
  FrameValue* out = buffer->cells();
  for (size_t i = 0; i < cells.size(); ++i) new (out + i) FrameValue(cells[i]);
  buffer->size = cells.size();
  return Frame(buffer);
}

size_t pooled_rows() {
  RowPool* pool = thread_pool();
  return pool == nullptr ? 0 : pool->count;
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
