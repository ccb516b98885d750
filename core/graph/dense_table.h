#pragma once

// DenseTable: records keyed by id, kept in a vector indexed by the id itself
// while the ids are dense, so that a lookup is a bounds check and a bit test
// and a scan walks the records in id order through memory (no hashing, no
// cache miss per record). Ids far past the dense part (a damaged file may
// hold one node with id 4e9, deletions may leave a table sparse) go to a
// hash-indexed side list, so a few stray ids never cost a slot each.
//
// The dense part covers ids below a bound that may grow to
// 2 * max(size + 1, reserved) + kSlack: at worst half its slots are empty.
// Iteration is dense ids in increasing order, then the side list in no
// order. Like the flat hash tables it replaces, a reference or iterator is
// valid only until the next insertion or erasure.
//
// A dense slot holds the record alone (its index is the id), so iterators
// make the (id, record) pair on dereference: a pair of the id and a
// reference to the record, copied freely, never a reference itself.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "core/graph/id_hash.h"
#include "core/graph/member_set.h"
#include "core/platform/large_allocator.h"
#include "core/util/assert.h"

namespace core::graph {

template <typename Id, typename Record>
class DenseTable {
 public:
  using key_type = Id;
  using mapped_type = Record;
  using value_type = std::pair<Id, const Record&>;
  static constexpr uint64_t kSlack = 4096;

  template <bool Const>
  class Iter {
   public:
    // Dereferencing yields a pair by value, which the older iterator
    // categories do not allow beyond input.
    using iterator_concept = std::forward_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = std::pair<Id, std::conditional_t<Const, const Record&, Record&>>;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    using Table = std::conditional_t<Const, const DenseTable, DenseTable>;
    // What operator-> points into.
    struct pointer {
      value_type entry;
      const value_type* operator->() const { return &entry; }
    };

    Iter() = default;
    Iter(Table* t, size_t at) : t_(t), at_(at) { settle(); }
    // A mutable iterator converts to a const one.
    operator Iter<true>() const  // NOLINT(google-explicit-constructor)
        requires(!Const) {
      return Iter<true>(t_, at_, Iter<true>::kNoSettle);
    }

    reference operator*() const { return DenseTable::slot(t_, at_); }
    pointer operator->() const { return pointer{**this}; }
    Iter& operator++() {
      ++at_;
      settle();
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.at_ == b.at_; }

   private:
    friend class DenseTable;
    template <bool>
    friend class Iter;
    struct NoSettle {};
    static constexpr NoSettle kNoSettle{};
    Iter(Table* t, size_t at, NoSettle) : t_(t), at_(at) {}
    // Moves forward to the next present dense slot, or into the side list.
    void settle() {
      const size_t dense = t_->dense_.size();
      if (at_ < dense) at_ = static_cast<size_t>(next_set_bit(t_->present_, at_, dense));
    }

    Table* t_ = nullptr;
    // Dense slot index, or dense size + side list index.
    size_t at_ = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  DenseTable() = default;

  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  // Ids below this are in the dense part when present.
  [[nodiscard]] uint64_t dense_bound() const { return dense_.size(); }

  // Whether a dense id is present; the caller has checked id < dense_bound().
  [[nodiscard]] bool dense_present(uint64_t id) const { return (present_[id / 64] >> (id % 64)) & 1; }
  // The record of a present dense id.
  [[nodiscard]] const Record& dense_record(uint64_t id) const { return dense_[id]; }

  [[nodiscard]] bool contains(Id id) const {
    if (id.value < dense_.size()) return dense_present(id.value);
    return !side_at_.empty() && side_at_.contains(id);
  }
  [[nodiscard]] const Record* get(Id id) const {
    if (id.value < dense_.size()) return dense_present(id.value) ? &dense_[id.value] : nullptr;
    if (side_at_.empty()) return nullptr;
    const auto it = side_at_.find(id);
    return it == side_at_.end() ? nullptr : &side_[it->second].second;
  }
  [[nodiscard]] Record* get(Id id) { return const_cast<Record*>(std::as_const(*this).get(id)); }

  [[nodiscard]] const_iterator find(Id id) const {
    return const_iterator(this, position(id), const_iterator::kNoSettle);
  }
  [[nodiscard]] iterator find(Id id) { return iterator(this, position(id), iterator::kNoSettle); }
  [[nodiscard]] const Record& at(Id id) const {
    const Record* r = get(id);
    VERIFY(r != nullptr);
    return *r;
  }

  [[nodiscard]] const_iterator begin() const { return const_iterator(this, 0); }
  [[nodiscard]] const_iterator end() const {
    return const_iterator(this, end_position(), const_iterator::kNoSettle);
  }
  [[nodiscard]] iterator begin() { return iterator(this, 0); }
  [[nodiscard]] iterator end() { return iterator(this, end_position(), iterator::kNoSettle); }

  // Stores the record under `id`, replacing one there.
  void insert_or_assign(Id id, Record record) {
    if (Record* r = get(id)) {
      *r = std::move(record);
      return;
    }
    place(id, std::move(record));
  }
  // Stores the record unless `id` is taken; whether it did.
  bool emplace(Id id, Record record) {
    if (contains(id)) return false;
    place(id, std::move(record));
    return true;
  }
  void erase(const_iterator it) { erase_at(it.at_); }
  size_t erase(Id id) {
    const size_t at = position(id);
    if (at == end_position()) return 0;
    erase_at(at);
    return 1;
  }
  void clear() { *this = DenseTable(); }

  // Lets the dense part reach ids up to about twice `n` before the table
  // holds that many (a load knows its count first).
  void reserve(size_t n) { reserved_ = std::max<uint64_t>(reserved_, n); }

  // Gives back room: ids past the largest bound below which at least half
  // the slots are used move to the side list, and the vectors are trimmed.
  void shrink_to_fit() {
    reserved_ = 0;
    uint64_t bound = 0;
    uint64_t count = 0;
    for (uint64_t w = 0; w < present_.size(); ++w) {
      const uint64_t word = present_[w];
      if (word == 0) continue;
      count += static_cast<uint64_t>(std::popcount(word));
      const uint64_t last = w * 64 + 63 - static_cast<uint64_t>(std::countl_zero(word)) + 1;
      if (last <= 2 * count + kSlack) bound = last;
    }
    if (bound < dense_.size()) {
      for (uint64_t id = bound; id < dense_.size(); ++id)
        if (dense_present(id)) add_side(SideEntry(Id{id}, std::move(dense_[id])));
      dense_.resize(bound);
      present_.resize((bound + 63) / 64);
      if (bound % 64 != 0 && !present_.empty()) present_.back() &= (uint64_t{1} << (bound % 64)) - 1;
    }
    dense_.shrink_to_fit();
    present_.shrink_to_fit();
    side_.shrink_to_fit();
  }

  // Gives back the room of the ids from `end` on, which hold no record,
  // once the table is larger than its growth would make it for what it
  // holds: the ids a failed write took. Less is kept, for the next ids to
  // take without growing again.
  void truncate(uint64_t end) {
    if (dense_.size() > limit(size_) && end < dense_.size()) {
      dense_.resize(end);
      present_.resize((end + 63) / 64);
      if (end % 64 != 0) present_.back() &= (uint64_t{1} << (end % 64)) - 1;
      dense_.shrink_to_fit();
      present_.shrink_to_fit();
    }
    if (side_.capacity() > 2 * side_.size() + kSlack) {
      side_.shrink_to_fit();
      side_at_.rehash(0);
    }
  }

  // Bytes the table has allocated.
  [[nodiscard]] uint64_t allocated_bytes() const {
    return dense_.capacity() * sizeof(Record) + present_.capacity() * sizeof(uint64_t) +
           side_.capacity() * sizeof(SideEntry) +
           side_at_.bucket_count() * (sizeof(std::pair<Id, size_t>) + 1);
  }

  friend bool operator==(const DenseTable& a, const DenseTable& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [id, r] : a) {
      const Record* o = b.get(id);
      if (o == nullptr || !(*o == r)) return false;
    }
    return true;
  }

 private:
  [[nodiscard]] size_t end_position() const { return dense_.size() + side_.size(); }
  [[nodiscard]] size_t position(Id id) const {
    if (id.value < dense_.size())
      return dense_present(id.value) ? static_cast<size_t>(id.value) : end_position();
    if (side_at_.empty()) return end_position();
    const auto it = side_at_.find(id);
    return it == side_at_.end() ? end_position() : dense_.size() + it->second;
  }
  using SideEntry = std::pair<Id, Record>;

  // The entry at a position, const as the table pointer is.
  template <typename Table>
  [[nodiscard]] static auto slot(Table* t, size_t at) {
    using Entry = std::pair<Id, decltype((t->dense_[0]))>;
    if (at < t->dense_.size()) return Entry(Id{static_cast<uint64_t>(at)}, t->dense_[at]);
    auto& e = t->side_[at - t->dense_.size()];
    return Entry(e.first, e.second);
  }

  [[nodiscard]] uint64_t limit(uint64_t count) const {
    return 2 * std::max<uint64_t>(count, reserved_) + kSlack;
  }

  void place(Id id, Record record) {
    const uint64_t v = id.value;
    // A reserved table takes its room at once: a load moves no record twice.
    if (v >= dense_.size() && v < limit(size_ + 1))
      grow(std::min(std::max({v + 1, dense_.size() * 3 / 2, reserved_}), limit(size_ + 1)));
    ++size_;
    if (v < dense_.size()) {
      dense_[v] = std::move(record);
      present_[v / 64] |= uint64_t{1} << (v % 64);
      return;
    }
    add_side(SideEntry(id, std::move(record)));
  }

  // Extends the dense part to `bound` slots, taking in what the side list
  // holds below it.
  void grow(uint64_t bound) {
    dense_.resize(bound);
    present_.resize((bound + 63) / 64);
    for (size_t i = 0; i < side_.size();) {
      const uint64_t v = side_[i].first.value;
      if (v < bound) {
        Record moved = std::move(side_[i].second);
        remove_side(i);
        dense_[v] = std::move(moved);
        present_[v / 64] |= uint64_t{1} << (v % 64);
      } else {
        ++i;
      }
    }
  }

  void add_side(SideEntry entry) {
    side_at_.emplace(entry.first, side_.size());
    side_.push_back(std::move(entry));
  }
  // Moves the last entry into the hole.
  void remove_side(size_t i) {
    side_at_.erase(side_[i].first);
    if (i + 1 != side_.size()) {
      side_[i] = std::move(side_.back());
      side_at_[side_[i].first] = i;
    }
    side_.pop_back();
  }

  void erase_at(size_t at) {
    VERIFY(at < end_position());
    --size_;
    if (at < dense_.size()) {
      present_[at / 64] &= ~(uint64_t{1} << (at % 64));
      dense_[at] = Record();
      return;
    }
    remove_side(at - dense_.size());
  }

  std::vector<Record, platform::LargeAllocator<Record>> dense_;
  std::vector<uint64_t> present_;
  std::vector<SideEntry> side_;
  IdMap<Id, size_t> side_at_;
  size_t size_ = 0;
  uint64_t reserved_ = 0;
};

}  // namespace core::graph
