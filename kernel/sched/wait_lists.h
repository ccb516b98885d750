#pragma once
// The two lists a blocked task waits on, linked through nodes inside its
// Task record, so that blocking and waking never allocate (they run with
// interrupts masked, some in interrupt handlers). Not thread-safe: the
// owning core's sleepers lock or the futex bucket's lock guards each list.

#include <cstdint>

namespace kernel::sched {

struct Task;

// A deadline of one task, in a core's sleepers list.
struct SleepNode {
  uint64_t deadline = 0;  // uptime in ms
  SleepNode* next = nullptr;
  Task* task = nullptr;
  uint32_t core = 0;  // whose list holds it while listed
  bool listed = false;
};

// Deadlines in increasing order; equal deadlines in the order they came.
class SleeperList {
 public:
  void insert(SleepNode* node) {
    SleepNode** link = &head_;
    while (*link != nullptr && (*link)->deadline <= node->deadline) link = &(*link)->next;
    node->next = *link;
    *link = node;
    node->listed = true;
  }
  // False when the node is not in this list.
  bool remove(SleepNode* node) {
    for (SleepNode** link = &head_; *link != nullptr; link = &(*link)->next) {
      if (*link != node) continue;
      *link = node->next;
      node->next = nullptr;
      node->listed = false;
      return true;
    }
    return false;
  }
  // The earliest node whose deadline is at most now, taken off; null when none.
  SleepNode* pop_due(uint64_t now) {
    SleepNode* node = head_;
    if (node == nullptr || node->deadline > now) return nullptr;
    head_ = node->next;
    node->next = nullptr;
    node->listed = false;
    return node;
  }
  [[nodiscard]] bool empty() const { return head_ == nullptr; }
  [[nodiscard]] uint64_t first_deadline() const { return head_ == nullptr ? UINT64_MAX : head_->deadline; }

 private:
  SleepNode* head_ = nullptr;
};

// A task waiting on a futex word.
struct FutexNode {
  uint64_t address = 0;
  uint32_t bitset = 0;
  FutexNode* next = nullptr;
  Task* task = nullptr;
  bool listed = false;
};

// The waiters of one bucket, oldest first; waiters of different addresses
// share the list but are taken only by their own address.
class FutexQueue {
 public:
  void append(FutexNode* node) {
    node->next = nullptr;
    if (tail_ == nullptr) {
      head_ = node;
    } else {
      tail_->next = node;
    }
    tail_ = node;
    node->listed = true;
  }
  bool remove(FutexNode* node) {
    FutexNode* previous = nullptr;
    for (FutexNode* n = head_; n != nullptr; previous = n, n = n->next) {
      if (n != node) continue;
      unlink(previous, n);
      return true;
    }
    return false;
  }
  // The oldest waiter on address whose bit set meets bitset, taken off.
  FutexNode* take_first(uint64_t address, uint32_t bitset) {
    FutexNode* previous = nullptr;
    for (FutexNode* n = head_; n != nullptr; previous = n, n = n->next) {
      if (n->address != address || (n->bitset & bitset) == 0) continue;
      unlink(previous, n);
      return n;
    }
    return nullptr;
  }
  [[nodiscard]] bool has_waiter(uint64_t address) const {
    for (FutexNode* n = head_; n != nullptr; n = n->next) {
      if (n->address == address) return true;
    }
    return false;
  }

 private:
  void unlink(FutexNode* previous, FutexNode* n) {
    if (previous == nullptr) {
      head_ = n->next;
    } else {
      previous->next = n->next;
    }
    if (tail_ == n) tail_ = previous;
    n->next = nullptr;
    n->listed = false;
  }

  FutexNode* head_ = nullptr;
  FutexNode* tail_ = nullptr;
};

// The bucket of a futex address: the top 6 bits of its product with the
// golden-ratio constant.
constexpr uint32_t kFutexBuckets = 64;
constexpr uint32_t futex_bucket_of(uint64_t address) {
  return static_cast<uint32_t>((address * 0x9e3779b97f4a7c15ULL) >> 58);
}

}  // namespace kernel::sched
