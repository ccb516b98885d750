#pragma once
// A split virtqueue as the driver keeps it: the descriptor table and the
// available ring the driver writes, the used ring the device writes, over
// memory the caller provides (the host tests give plain memory and play the
// device). Nothing the device writes is trusted beyond what it was given: a
// used entry must name a chain in flight, its length is cut to the bytes
// the chain offered for writing, and the used index may run ahead of the
// driver by at most the queue's size.
//
// Not thread-safe: its owner holds a lock around every call.

#include <cstddef>
#include <cstdint>

namespace kernel::drivers::virtio {

// The descriptor, used element and ring layouts of the virtio standard.
struct Descriptor {
  uint64_t address;
  uint32_t length;
  uint16_t flags;
  uint16_t next;
};
static_assert(sizeof(Descriptor) == 16);
constexpr uint16_t kDescriptorNext = 1;
constexpr uint16_t kDescriptorWrite = 2;
constexpr uint16_t kDescriptorIndirect = 4;

struct UsedElement {
  uint32_t id;
  uint32_t length;
};

// The ring flags: the driver's "no interrupt", the device's "no notify".
constexpr uint16_t kAvailNoInterrupt = 1;
constexpr uint16_t kUsedNoNotify = 1;

constexpr uint16_t kMaxQueueSize = 128;  // what two pages of ring memory hold
constexpr uint16_t kMaxIndirect = 8;     // descriptors of one indirect table

enum class QueueError : uint8_t {
  SizeNotPowerOfTwo,
  SizeTooLarge,
  NoBuffers,       // a chain of nothing
  TooManyBuffers,  // more than an indirect table (or the whole ring) holds
  Full,            // not enough free descriptors now
  NothingUsed,     // pop with no completion waiting
  BadUsedIndex,    // the device's used index ran more than the queue size ahead
  BadUsedEntry,    // a used entry naming no chain in flight
};
// "queue size should be a power of 2" and the like.
[[nodiscard]] const char* error_text(QueueError e);

// A buffer as the device addresses it.
struct Buffer {
  uint64_t address;
  uint32_t length;
};

// Where a queue's memory is: the driver area (descriptor table, then the
// available ring) and the device area (the used ring), each with the
// address the device uses for it; with indirect descriptors also an area of
// size * kMaxIndirect descriptors, one table per head descriptor. Zeroed.
struct QueueMemory {
  void* driver_area;
  uint64_t driver_address;
  void* device_area;
  uint64_t device_address;
  void* indirect_area;  // null without indirect descriptors
  uint64_t indirect_address;
};
// Bytes of the two ring areas for a queue of size entries.
[[nodiscard]] constexpr size_t driver_area_bytes(uint16_t size) {
  return 16 * size_t{size} + 6 + 2 * size_t{size};
}
[[nodiscard]] constexpr size_t device_area_bytes(uint16_t size) { return 6 + 8 * size_t{size}; }

struct Completion {
  uint16_t token;   // the head descriptor add returned
  uint32_t length;  // bytes the device wrote, at most what the chain offered
};

class VirtQueue {
 public:
  // A power of two from 1 to kMaxQueueSize, else the error.
  [[nodiscard]] static bool check_size(uint16_t size, QueueError* error);

  // size must have passed check_size; memory as QueueMemory says.
  VirtQueue(const QueueMemory& memory, uint16_t size, bool event_index);
  VirtQueue(const VirtQueue&) = delete;
  VirtQueue& operator=(const VirtQueue&) = delete;

  [[nodiscard]] uint16_t size() const { return size_; }
  [[nodiscard]] uint64_t descriptor_address() const { return memory_.driver_address; }
  [[nodiscard]] uint64_t driver_address() const { return memory_.driver_address + 16 * uint64_t{size_}; }
  [[nodiscard]] uint64_t device_address() const { return memory_.device_address; }
  // Descriptors taken by chains in flight.
  [[nodiscard]] uint16_t in_use() const { return static_cast<uint16_t>(size_ - free_count_); }

  // Adds one chain, the device-readable buffers first, then the writable
  // ones, and publishes it; the token names it until its completion is
  // taken. With indirect descriptors a chain of several buffers takes one
  // descriptor of the ring.
  [[nodiscard]] bool add(const Buffer* readable, size_t readable_count, const Buffer* writable,
                         size_t writable_count, uint16_t* token, QueueError* error);
  // After adds: whether the device asked to be told (its event index, or
  // the absence of its "no notify" flag).
  [[nodiscard]] bool should_notify();
  // At a poll's last look at the queue: whether to tell the device once
  // more. True when should_notify held back a notification since the last
  // one, the device still has work of ours and it completed nothing since
  // the previous look: it may be asleep, waiting to be told. The fence
  // between publishing the index and reading the device's wish is not
  // always honoured (a single-processor emulator drops it, while the
  // device runs on another host thread), and both sides then read the
  // other's old value. A true answer counts as the notification.
  [[nodiscard]] bool should_notify_again();
  // Whether a completion waits to be taken.
  [[nodiscard]] bool can_pop() const;
  // Takes the oldest completion and frees its chain's descriptors. False
  // with the error when none waits or the device wrote nonsense (the entry
  // is then consumed without freeing anything).
  [[nodiscard]] bool pop_used(Completion* out, QueueError* error);

 private:
  [[nodiscard]] Descriptor* table() const { return static_cast<Descriptor*>(memory_.driver_area); }
  [[nodiscard]] uint16_t* avail() const {
    return reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(memory_.driver_area) + 16 * size_t{size_});
  }
  [[nodiscard]] uint16_t* used_header() const { return static_cast<uint16_t*>(memory_.device_area); }
  [[nodiscard]] UsedElement* used_ring() const {
    return reinterpret_cast<UsedElement*>(static_cast<uint8_t*>(memory_.device_area) + 4);
  }
  [[nodiscard]] Descriptor* indirect_table(uint16_t head) const {
    return static_cast<Descriptor*>(memory_.indirect_area) + size_t{head} * kMaxIndirect;
  }

  QueueMemory memory_;
  uint16_t size_;
  bool event_index_;
  // The driver's own view of the descriptors, never read back from shared
  // memory: the free list, and per head the chain's length (0: not in
  // flight) and its writable bytes.
  uint16_t next_[kMaxQueueSize];
  uint16_t chain_length_[kMaxQueueSize];
  uint64_t writable_bytes_[kMaxQueueSize];
  uint16_t free_head_ = 0;
  uint16_t free_count_;
  uint16_t avail_index_ = 0;     // next available-ring slot (free-running)
  uint16_t notified_index_ = 0;  // available index at the last should_notify
  bool held_back_ = false;       // should_notify said no since the device was last told
  uint16_t used_at_look_ = 0;    // the device's used index at the last should_notify_again
  uint16_t last_used_ = 0;       // next used entry to take (free-running)
};

// The event-index rule of the virtio standard: whether the device, which
// wants to hear of index event, must be told of the move from old to
// updated.
[[nodiscard]] constexpr bool need_event(uint16_t event, uint16_t updated, uint16_t old) {
  return static_cast<uint16_t>(updated - event - 1) < static_cast<uint16_t>(updated - old);
}

}  // namespace kernel::drivers::virtio
