/*
 * Turns a block read, write or flush into a virtio request and polls until the device answers. The
 * public operations check the range where there is one, then submit_and_wait claims a slot, queues
 * header, data and status, and notifies the device, and wait_for collects completions. The queue
 * lock covers only the short steps that touch the ring and slots, so callers can share a queue
 * while they wait. The bounce buffer's lock is taken before the queue's and kept for the whole
 * request.
 */
#include "kernel/io/blk_mq.h"

namespace kernel::io::blk_mq {

namespace {
using drivers::virtio::Buffer;
using drivers::virtio::Completion;
using drivers::virtio::QueueError;

// Not 0, so a request completed without the device writing its status counts as failed.
constexpr uint8_t kStatusPending = 0xFF;

// A failure message, formatted whole and handed to the sink at once.
template <typename... Args>
void report(const lib::Sink& out, const char* templ, Args... args) {
  lib::FixedBuffer<160> text;
  lib::format(text.sink(), templ, args...);
  out.put(text.data(), text.size());
}

const char* request_name(uint32_t type) {
  return type == kRequestRead ? "read" : type == kRequestWrite ? "write" : "flush";
}
}  // namespace

// The field takes bytes 34 and 35, hence the least length of 36. A field of 200 gives 64 queues,
// and 0 gives 1.
uint16_t queue_count(uint64_t accepted, uint32_t config_length, uint16_t num_queues_field) {
  if ((accepted & kFeatureMultiQueue) == 0 || config_length < 36) return 1;
  if (num_queues_field == 0) return 1;
  return num_queues_field > kMaxQueues ? kMaxQueues : num_queues_field;
}

// 2048 sectors of 512 bytes make one MB, so 131072 sectors print as 64 MB.
void write_blk_line(const lib::Sink& out, uint64_t capacity, bool read_only, uint16_t queues) {
  lib::format(out, "BLK: {} sectors ({} MB), readonly={}, queues={}\n", capacity, capacity / 2048, read_only,
              queues);
}

// Subtracts from capacity rather than adding to sector, which could wrap near UINT64_MAX. With
// 131072 sectors, a read at 131064 has exactly its 8 left and passes; at 131065 only 7 are left.
BlkError check_read(uint64_t capacity, uint64_t sector) {
  constexpr uint64_t kSectors = kBlockBytes / kSectorBytes;
  return sector > capacity || capacity - sector < kSectors ? BlkError::OutOfRange : BlkError::None;
}

BlkError check_write(uint64_t capacity, bool read_only, uint64_t sector, uint64_t bytes) {
  if (read_only) return BlkError::ReadOnly;
  uint64_t sectors = bytes / kSectorBytes;
  return sector > capacity || capacity - sector < sectors ? BlkError::OutOfRange : BlkError::None;
}

BlockDevice::BlockDevice(const Platform& platform, RequestQueue* queues, uint16_t count, BounceBuffer* bounce,
                         uint64_t capacity, bool read_only)
    : platform_(platform),
      queues_(queues),
      count_(count),
      bounce_(bounce),
      capacity_(capacity),
      read_only_(read_only) {}

BlkError BlockDevice::read(uint64_t sector, void* out) {
  if (BlkError e = check_read(capacity_, sector); e != BlkError::None) return e;
  return submit_and_wait(kRequestRead, sector, out, kBlockBytes, true);
}

BlkError BlockDevice::write(uint64_t sector, const void* data, uint64_t bytes) {
  if (BlkError e = check_write(capacity_, read_only_, sector, bytes); e != BlkError::None) return e;
  // An empty write is still checked for read-only and range, but never reaches the device.
  if (bytes == 0) return BlkError::None;
  return submit_and_wait(kRequestWrite, sector, data, bytes, false);
}

BlkError BlockDevice::flush() { return submit_and_wait(kRequestFlush, 0, nullptr, 0, false); }

BlkError BlockDevice::submit_and_wait(uint32_t type, uint64_t sector, const void* data, uint64_t bytes,
                                      bool device_writes) {
  // Chosen once: the wait may yield and the task resume on another core, yet its completion
  // arrives on this queue. With 4 queues, core 5 uses queue 1.
  RequestQueue& q = queues_[platform_.core_index() % count_];
  // A buffer the device cannot reach goes through the bounce buffer, held
  // for this request until it is done.
  bool bounced = data != nullptr && !platform_.shareable(data);
  if (bounced && (bounce_ == nullptr || bytes > bounce_->bytes)) {
    report(platform_.report, "blk_mq: {} of {} bytes too large for the bounce buffer\n", request_name(type),
           bytes);
    return BlkError::Io;
  }
  uint64_t data_address = reinterpret_cast<uint64_t>(data);
  if (bounced) {
    // Held through the wait, so bounced requests run one at a time across all the queues.
    bounce_->lock.lock();
    if (!device_writes) {
      const auto* from = static_cast<const uint8_t*>(data);
      for (uint64_t i = 0; i < bytes; ++i) bounce_->data[i] = from[i];
    }
    data_address = bounce_->address;
  }
  q.lock.lock();
  // Ends at kQueueSize when every slot is busy; nothing is added then and the error stays Full.
  uint32_t slot = 0;
  while (slot < kQueueSize && q.slot_busy[slot]) ++slot;
  uint16_t token = 0;
  QueueError error = QueueError::Full;
  bool added = false;
  if (slot < kQueueSize) {
    RequestSlot& r = q.slots[slot];
    r.header = RequestHeader{type, 0, sector};
    // Set before add makes the request visible, so it cannot overwrite the device's answer.
    __atomic_store_n(&r.status, kStatusPending, __ATOMIC_RELAXED);
    uint64_t slot_address = q.slots_address + slot * sizeof(RequestSlot);
    Buffer header{slot_address, sizeof(RequestHeader)};
    Buffer body{data_address, static_cast<uint32_t>(bytes)};
    Buffer status{slot_address + offsetof(RequestSlot, status), 1};
    // The device takes its readable buffers first, then the writable ones. A read has the header,
    // then body and status; a write has header and body, then status; a flush has no body.
    Buffer readable[2] = {header, body}, writable[2] = {body, status};
    added = device_writes ? q.queue->add(readable, 1, writable, 2, &token, &error)
                          : q.queue->add(readable, data != nullptr ? 2 : 1, &status, 1, &token, &error);
    if (added) q.slot_busy[slot] = true;
  }
  q.lock.unlock();
  if (!added) {
    if (bounced) bounce_->lock.unlock();
    report(platform_.report, "blk_mq: add failed q={}: {}\n", q.index, drivers::virtio::error_text(error));
    return BlkError::Io;
  }
  // Told every time, whatever the device says about notifications.
  platform_.notify(platform_.context, q.index);
  bool completed = wait_for(q, token);
  // Read before the slot is freed below, because the next request in it resets the status to
  // pending.
  uint8_t result = __atomic_load_n(&q.slots[slot].status, __ATOMIC_ACQUIRE);
  // Copied out before the bounce lock goes, as the next holder overwrites the data.
  if (completed && bounced && device_writes) {
    auto* to = static_cast<uint8_t*>(const_cast<void*>(data));
    for (uint64_t i = 0; i < bytes; ++i) to[i] = bounce_->data[i];
  }
  if (bounced) bounce_->lock.unlock();
  // A slot whose request never completed stays busy: the device may still
  // write its status.
  if (completed) {
    q.lock.lock();
    q.slot_busy[slot] = false;
    q.lock.unlock();
  }
  if (!completed) return BlkError::Io;
  if (result != 0) {
    if (type == kRequestFlush) {
      report(platform_.report, "blk_mq: flush error status={}\n", result);
    } else {
      report(platform_.report, "blk_mq: {} error status={} sector={}\n", request_name(type), result, sector);
    }
    return BlkError::Io;
  }
  return BlkError::None;
}

bool BlockDevice::wait_for(RequestQueue& q, uint16_t token) {
  for (uint32_t polls = 0;; ++polls) {
    q.lock.lock();
    // Takes all completions that are ready, those of other waiters too, and marks each by its
    // token.
    while (q.queue->can_pop()) {
      Completion c;
      QueueError error;
      if (!q.queue->pop_used(&c, &error)) {
        q.lock.unlock();
        report(platform_.report, "blk_mq: pop_used failed q={}: {}\n", q.index,
               drivers::virtio::error_text(error));
        return false;
      }
      q.done[c.token] = true;
    }
    bool mine = q.done[token];
    if (mine) q.done[token] = false;
    q.lock.unlock();
    if (mine) return true;
    // Called with the lock released, so other callers can add requests and take completions
    // meanwhile.
    platform_.relax(polls);
  }
}

}  // namespace kernel::io::blk_mq
