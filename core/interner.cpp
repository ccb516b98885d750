/*
 * Turns names into dense ids and back through two structures: string chunks addressed by id, and a
 * hash table whose slots pair a hash tag with an id. append writes the string first, then
 * publishes the slot and last the size, with release stores that the readers' acquire loads pair
 * with, so an id found either way leads to a finished name. Growing builds a new table and keeps
 * the old one alive for readers still probing it.
 */
#include "core/interner.h"

#include <bit>

#include "core/str_hash.h"
#include "core/util/assert.h"

namespace core {

struct Interner::Table {
  // The capacity must be a power of two, since mask replaces the modulo. Relaxed stores suffice
  // because no reader sees the table before table_ is released.
  explicit Table(size_t capacity) : mask(capacity - 1), slots(new std::atomic<uint64_t>[capacity]) {
    for (size_t i = 0; i < capacity; ++i) slots[i].store(0, std::memory_order_relaxed);
  }
  size_t mask;
  size_t used = 0;
  std::unique_ptr<std::atomic<uint64_t>[]> slots;
};

namespace {

struct ChunkPos {
  int chunk;
  uint32_t offset;
};

constexpr ChunkPos chunk_pos(uint32_t id, uint32_t first) {
  // id / first + 1 lies in [2^c, 2^(c+1)) for chunk c.
  const uint64_t q = uint64_t{id} / first + 1;
  const int c = std::bit_width(q) - 1;
  const uint64_t start = uint64_t{first} * ((uint64_t{1} << c) - 1);
  return {c, static_cast<uint32_t>(uint64_t{id} - start)};
}

constexpr size_t chunk_len(int c, uint32_t first) { return size_t{first} << c; }

// Probing starts from the low bits, so the high bits still tell apart names that meet in one probe
// run.
uint32_t hash_tag(uint64_t h) { return static_cast<uint32_t>(h >> 32); }

}  // namespace

Interner::Interner() : seed_(process_hash_seed()) {
  tables_.push_back(std::make_unique<Table>(64));
  table_.store(tables_.back().get(), std::memory_order_release);
}

Interner::~Interner() {
  for (int c = 0; c < kMaxChunks; ++c)
    delete[] chunks_[static_cast<size_t>(c)].load(std::memory_order_relaxed);
}

// Appending keeps every id where it was, also for a name held twice.
Interner::Interner(const Interner& other) : Interner() {
  other.for_each([this](uint32_t, std::string_view name) { append(name); });
}

Interner::Interner(std::span<const std::string> names) : Interner() {
  for (const std::string& name : names) append(name);
}

const std::string* Interner::slot_of(uint32_t id) const {
  if (id >= size()) return nullptr;
  const ChunkPos pos = chunk_pos(id, kFirstChunk);
  const std::string* chunk = chunks_[static_cast<size_t>(pos.chunk)].load(std::memory_order_acquire);
  return chunk + pos.offset;
}

std::string_view Interner::name_of(uint32_t id) const {
  const std::string* s = slot_of(id);
  return s ? std::string_view(*s) : std::string_view();
}

std::optional<uint32_t> Interner::lookup(std::string_view name) const {
  const uint64_t h = seeded_str_hash(name, seed_);
  const Table* t = table_.load(std::memory_order_acquire);
  // The probe ends because append keeps the table at most half full, so an empty slot exists.
  for (size_t i = h & t->mask;; i = (i + 1) & t->mask) {
    const uint64_t e = t->slots[i].load(std::memory_order_acquire);
    if (e == 0) return std::nullopt;
    if (static_cast<uint32_t>(e >> 32) != hash_tag(h)) continue;
    const uint32_t id = static_cast<uint32_t>(e) - 1;
    // The slot was published after the name, so the name is visible.
    const ChunkPos pos = chunk_pos(id, kFirstChunk);
    const std::string* chunk = chunks_[static_cast<size_t>(pos.chunk)].load(std::memory_order_acquire);
    // Equal tags do not prove equal names, so the text decides.
    if (chunk[pos.offset] == name) return id;
  }
}

const std::string& Interner::name_at(uint32_t id) const {
  const ChunkPos pos = chunk_pos(id, kFirstChunk);
  return chunks_[static_cast<size_t>(pos.chunk)].load(std::memory_order_acquire)[pos.offset];
}

void Interner::put_slot(Table& table, uint64_t hash, uint32_t id) {
  const uint64_t entry = (uint64_t{hash_tag(hash)} << 32) | (uint64_t{id} + 1);
  const std::string& name = name_at(id);
  size_t i = hash & table.mask;
  for (;; i = (i + 1) & table.mask) {
    const uint64_t e = table.slots[i].load(std::memory_order_relaxed);
    if (e == 0) break;
    if (static_cast<uint32_t>(e >> 32) == hash_tag(hash) && name_at(static_cast<uint32_t>(e) - 1) == name) {
      // The name already has a slot: the later id takes it over, and used stays as it is because
      // no slot was filled.
      table.slots[i].store(entry, std::memory_order_release);
      return;
    }
  }
  table.slots[i].store(entry, std::memory_order_release);
  ++table.used;
}

uint32_t Interner::intern(std::string_view name) {
  if (auto id = lookup(name)) return *id;
  return append(name);
}

uint32_t Interner::append(std::string_view name) {
  const uint32_t id = size_.load(std::memory_order_relaxed);
  // Ids are 32-bit and id + 1 must fit a table slot; four billion distinct
  // names cannot be held in memory anyway.
  VERIFY(id < UINT32_MAX);
  const ChunkPos pos = chunk_pos(id, kFirstChunk);
  auto& chunk_ref = chunks_[static_cast<size_t>(pos.chunk)];
  std::string* chunk = chunk_ref.load(std::memory_order_relaxed);
  if (chunk == nullptr) {
    chunk = new std::string[chunk_len(pos.chunk, kFirstChunk)];
    chunk_ref.store(chunk, std::memory_order_release);
  }
  // The chunk may already be visible, but no slot or size leads a reader to this string yet, so it
  // can be written in place.
  chunk[pos.offset].assign(name);

  Table* t = table_.load(std::memory_order_relaxed);
  // Grows before more than half is used: with 64 slots, the 33rd distinct name gives 66 > 64 and
  // doubles the table.
  if ((t->used + 1) * 2 > t->mask + 1) {
    auto bigger = std::make_unique<Table>((t->mask + 1) * 2);
    // Ascending order matters for a name held twice: the later id is put last and wins, as before.
    for (uint32_t other = 0; other < id; ++other)
      put_slot(*bigger, seeded_str_hash(name_at(other), seed_), other);
    t = bigger.get();
    tables_.push_back(std::move(bigger));
  }
  put_slot(*t, seeded_str_hash(name, seed_), id);
  table_.store(t, std::memory_order_release);
  // Comes last, because slot_of takes every id below the size as ready to read.
  size_.store(id + 1, std::memory_order_release);
  return id;
}

}  // namespace core
