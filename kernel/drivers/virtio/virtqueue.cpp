/*
 * Runs the driver's half of a split virtqueue by polling. add takes descriptors from a private
 * free list, writes them to shared memory and publishes the head in the available ring;
 * should_notify then says whether to wake the device, and pop_used takes completions and gives
 * their descriptors back. next_, chain_length_ and free_count_ tie add and pop_used together,
 * while avail_index_ and last_used_ run freely over 16 bits and are reduced modulo the queue size
 * at each ring access.
 */
#include "kernel/drivers/virtio/virtqueue.h"

#include "kernel/arch/x86_64/cpu.h"

namespace kernel::drivers::virtio {

namespace {
// Fields the other side reads or writes while the queue runs go through
// atomic accesses: the compiler keeps them, in the order written.
uint16_t load(const uint16_t* field) { return __atomic_load_n(field, __ATOMIC_ACQUIRE); }
void store(uint16_t* field, uint16_t value) { __atomic_store_n(field, value, __ATOMIC_RELEASE); }
}  // namespace

const char* error_text(QueueError e) {
  switch (e) {
    case QueueError::SizeNotPowerOfTwo:
      return "queue size should be a power of 2";
    case QueueError::SizeTooLarge:
      return "queue size too large";
    case QueueError::NoBuffers:
      return "a request of no buffers";
    case QueueError::TooManyBuffers:
      return "too many buffers for one request";
    case QueueError::Full:
      return "queue full";
    case QueueError::NothingUsed:
      return "no completion waiting";
    case QueueError::BadUsedIndex:
      return "the device's used index ran ahead of the queue";
    case QueueError::BadUsedEntry:
      return "the device completed a request not in flight";
  }
  return "unknown queue error";
}

bool VirtQueue::check_size(uint16_t size, QueueError* error) {
  // Zero needs its own test, since 0 & anything is 0; 8 & 7 is 0 and passes, 6 & 5 is 4 and fails.
  if (size == 0 || (size & (size - 1)) != 0) {
    *error = QueueError::SizeNotPowerOfTwo;
    return false;
  }
  if (size > kMaxQueueSize) {
    *error = QueueError::SizeTooLarge;
    return false;
  }
  return true;
}

VirtQueue::VirtQueue(const QueueMemory& memory, uint16_t size, bool event_index)
    : memory_(memory), size_(size), event_index_(event_index), free_count_(size) {
  // Links every descriptor into the free list. The last link is size_, one past the end, and is
  // never followed because add checks free_count_ first.
  for (uint16_t i = 0; i < size_; ++i) {
    next_[i] = static_cast<uint16_t>(i + 1);
    chain_length_[i] = 0;
    writable_bytes_[i] = 0;
  }
  // The kernel polls: the device is asked not to interrupt.
  store(&avail()[0], kAvailNoInterrupt);
}

bool VirtQueue::add(const Buffer* readable, size_t readable_count, const Buffer* writable,
                    size_t writable_count, uint16_t* token, QueueError* error) {
  size_t count = readable_count + writable_count;
  if (count == 0) {
    *error = QueueError::NoBuffers;
    return false;
  }
  bool indirect = memory_.indirect_area != nullptr && count > 1;
  if (count > (indirect ? kMaxIndirect : size_)) {
    *error = QueueError::TooManyBuffers;
    return false;
  }
  uint16_t taken = indirect ? 1 : static_cast<uint16_t>(count);
  if (taken > free_count_) {
    *error = QueueError::Full;
    return false;
  }
  uint16_t head = free_head_;
  uint64_t writable_total = 0;
  auto fill = [&](Descriptor* d, size_t i, uint16_t next) {
    bool out = i >= readable_count;
    const Buffer& b = out ? writable[i - readable_count] : readable[i];
    d->address = b.address;
    d->length = b.length;
    // One readable and two writable buffers get flags 1, 3 and 2: the last has no next.
    d->flags = static_cast<uint16_t>((out ? kDescriptorWrite : 0) | (i + 1 < count ? kDescriptorNext : 0));
    d->next = next;
    if (out) writable_total += b.length;
  };
  if (indirect) {
    Descriptor* entries = indirect_table(head);
    for (size_t i = 0; i < count; ++i) fill(&entries[i], i, static_cast<uint16_t>(i + 1));
    Descriptor& d = table()[head];
    // Each head owns a fixed table, so a free head means a free table; head 3 starts 3 * 8 * 16 =
    // 384 bytes in.
    d.address = memory_.indirect_address + uint64_t{head} * kMaxIndirect * sizeof(Descriptor);
    d.length = static_cast<uint32_t>(count * sizeof(Descriptor));
    d.flags = kDescriptorIndirect;
    d.next = 0;
    free_head_ = next_[head];
  } else {
    uint16_t at = head;
    for (size_t i = 0; i < count; ++i) {
      // The links in next_ stay as they are, so pop_used can walk the chain later; on a fresh
      // queue two buffers take 0 and 1 and leave free_head_ at 2.
      uint16_t following = next_[at];
      fill(&table()[at], i, following);
      if (i + 1 < count) at = following;
    }
    free_head_ = next_[at];
  }
  free_count_ = static_cast<uint16_t>(free_count_ - taken);
  chain_length_[head] = taken;
  writable_bytes_[head] = writable_total;
  // The descriptors before the ring entry, the entry before the index.
  avail()[2 + avail_index_ % size_] = head;
  // Wrapping from 65535 to 0 keeps the slots in sequence because the size, a power of two, divides
  // 65536.
  avail_index_ = static_cast<uint16_t>(avail_index_ + 1);
  store(&avail()[1], avail_index_);
  *token = head;
  return true;
}

bool VirtQueue::should_notify() {
  // The index is published before the device's wish is read: a device that
  // reads the old index after setting its wish must be told.
  arch::x86_64::memory_fence();
  uint16_t old = notified_index_;
  notified_index_ = avail_index_;
  bool tell = false;
  if (event_index_) {
    uint16_t event = load(reinterpret_cast<const uint16_t*>(used_ring() + size_));
    // With old 4 and updated 7, event 5 gives 1 < 3 and tells; event 7 gives 65535 < 3 and does
    // not.
    tell = need_event(event, avail_index_, old);
  } else {
    tell = (load(&used_header()[0]) & kUsedNoNotify) == 0;
  }
  if (tell) {
    held_back_ = false;
  } else if (old != avail_index_) {
    // A call with nothing new leaves an earlier held-back notification pending.
    held_back_ = true;
  }
  return tell;
}

bool VirtQueue::should_notify_again() {
  uint16_t used = load(&used_header()[1]);
  bool idle = used == used_at_look_;
  used_at_look_ = used;
  if (used == avail_index_) held_back_ = false;  // it has done all we gave it
  if (!held_back_ || !idle) return false;
  held_back_ = false;
  return true;
}

bool VirtQueue::can_pop() const { return load(&used_header()[1]) != last_used_; }

bool VirtQueue::pop_used(Completion* out, QueueError* error) {
  uint16_t used_index = load(&used_header()[1]);
  if (used_index == last_used_) {
    *error = QueueError::NothingUsed;
    return false;
  }
  // Unsigned 16-bit subtraction survives the wrap: from 65534 to 1 is 3 entries.
  if (static_cast<uint16_t>(used_index - last_used_) > size_) {
    *error = QueueError::BadUsedIndex;
    return false;
  }
  const UsedElement& element = used_ring()[last_used_ % size_];
  // Each field is read once, so the checks and the later use see one value even if the device
  // writes again.
  uint32_t id = __atomic_load_n(&element.id, __ATOMIC_RELAXED);
  uint32_t length = __atomic_load_n(&element.length, __ATOMIC_RELAXED);
  last_used_ = static_cast<uint16_t>(last_used_ + 1);
  if (event_index_) store(&avail()[2 + size_], last_used_);
  // Only a head in flight has a nonzero length, so a repeated id or one from the middle of a chain
  // fails too.
  if (id >= size_ || chain_length_[id] == 0) {
    *error = QueueError::BadUsedEntry;
    return false;
  }
  auto head = static_cast<uint16_t>(id);
  uint16_t last = head;
  for (uint16_t i = 1; i < chain_length_[head]; ++i) last = next_[last];
  // The whole chain goes back to the front of the free list; its inner links are already right.
  next_[last] = free_head_;
  free_head_ = head;
  free_count_ = static_cast<uint16_t>(free_count_ + chain_length_[head]);
  out->token = head;
  out->length = length > writable_bytes_[head] ? static_cast<uint32_t>(writable_bytes_[head]) : length;
  chain_length_[head] = 0;
  writable_bytes_[head] = 0;
  return true;
}

}  // namespace kernel::drivers::virtio
