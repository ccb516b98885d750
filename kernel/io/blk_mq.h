#pragma once
// The block layer: the virtio block device with one request queue per
// processor (as many as the device offers, up to 64), and three synchronous
// operations for the file system: read one 4096-byte block, write a run of
// blocks, flush the device's write cache. A request goes on the queue of
// the calling processor's index modulo the queue count; its caller polls
// for the completion, pausing for the first 2000 polls and then yielding.
//
// A device that fails a request (a status other than 0, a request it will
// not take, a completion that makes no sense) fails that request with
// BlkError::Io: the caller turns it into EIO. Only the set-up stops the
// machine when the device cannot be used.

#include <cstddef>
#include <cstdint>

#include "kernel/drivers/virtio/virtqueue.h"
#include "kernel/lib/text.h"
#include "kernel/pci/scan.h"
#include "kernel/sync/spin_lock.h"

namespace kernel::io::blk_mq {

constexpr uint64_t kSectorBytes = 512;
constexpr uint64_t kBlockBytes = 4096;
constexpr uint16_t kQueueSize = 64;
constexpr uint16_t kMaxQueues = 64;
// Polls with a pause between them before the waiter yields.
constexpr uint32_t kPausePolls = 2000;

// The features the driver takes when the device offers them: read-only (5),
// flush (9), multi-queue (12), indirect descriptors (28), event index (29),
// version 1 (32).
constexpr uint64_t kFeatureReadOnly = uint64_t{1} << 5;
constexpr uint64_t kFeatureFlush = uint64_t{1} << 9;
constexpr uint64_t kFeatureMultiQueue = uint64_t{1} << 12;
constexpr uint64_t kFeatureMask = 0x1'3000'1220;

// The request types and the header the device reads first.
constexpr uint32_t kRequestRead = 0;
constexpr uint32_t kRequestWrite = 1;
constexpr uint32_t kRequestFlush = 4;
struct RequestHeader {
  uint32_t type;
  uint32_t reserved;
  uint64_t sector;
};
static_assert(sizeof(RequestHeader) == 16);

enum class BlkError : uint8_t {
  None,
  ReadOnly,    // a write to a read-only device
  OutOfRange,  // past the device's end
  Io,          // the device failed the request
};

// Queues from the configuration: 1, unless multi-queue was accepted and the
// configuration holds num_queues (offset 34): then that count, raised to 1
// and capped at 64.
[[nodiscard]] uint16_t queue_count(uint64_t accepted, uint32_t config_length, uint16_t num_queues_field);
// "BLK: {} sectors ({} MB), readonly={}, queues={}\n".
void write_blk_line(const lib::Sink& out, uint64_t capacity, bool read_only, uint16_t queues);
// The range rules: a read of one block at sector; a write of bytes at
// sector (read-only is refused before any range test).
[[nodiscard]] BlkError check_read(uint64_t capacity, uint64_t sector);
[[nodiscard]] BlkError check_write(uint64_t capacity, bool read_only, uint64_t sector, uint64_t bytes);

// What the device needs from the machine: telling the device of a queue's
// new request, waiting between polls, the calling processor's index, and
// whether a buffer can be handed to the device as it is (else it goes
// through the queue's bounce buffer). The host tests supply their own.
struct Platform {
  void* context;
  void (*notify)(void* context, uint16_t queue);
  void (*relax)(uint32_t polls);
  uint32_t (*core_index)();
  bool (*shareable)(const void* buffer);
  lib::Sink report;  // the failure messages
};

// The device-visible part of one request: its header, then the status
// byte the device writes.
struct RequestSlot {
  RequestHeader header;
  uint8_t status;
  uint8_t unused[15];
};
static_assert(sizeof(RequestSlot) == 32);

// Device memory for buffers the device cannot reach where they are (the
// program's memory), held by the request that uses it from start to end.
struct BounceBuffer {
  uint8_t* data = nullptr;
  uint64_t address = 0;
  uint64_t bytes = 0;
  sync::SpinLock lock;
};

// One request queue: the virtqueue and its lock (held while adding a
// request and while taking completions, never while waiting), and a
// request slot per request in flight (in DMA memory, with its device
// address).
struct RequestQueue {
  drivers::virtio::VirtQueue* queue = nullptr;
  uint16_t index = 0;
  sync::SpinLock lock;
  RequestSlot* slots = nullptr;  // kQueueSize of them
  uint64_t slots_address = 0;
  bool slot_busy[kQueueSize] = {};
  // Completions taken by whichever waiter polled first, by token.
  bool done[drivers::virtio::kMaxQueueSize] = {};
};

class BlockDevice {
 public:
  // queues[0, count) are ready on the device; bounce is shared by them.
  BlockDevice(const Platform& platform, RequestQueue* queues, uint16_t count, BounceBuffer* bounce,
              uint64_t capacity, bool read_only);
  BlockDevice(const BlockDevice&) = delete;
  BlockDevice& operator=(const BlockDevice&) = delete;

  [[nodiscard]] uint64_t capacity() const { return capacity_; }  // 512-byte sectors
  [[nodiscard]] bool read_only() const { return read_only_; }
  [[nodiscard]] uint16_t queue_count() const { return count_; }

  // Reads the 4096 bytes at sector into out.
  BlkError read(uint64_t sector, void* out);
  // Writes bytes (a multiple of 512) at sector.
  BlkError write(uint64_t sector, const void* data, uint64_t bytes);
  // Makes every completed write durable.
  BlkError flush();

 private:
  BlkError submit_and_wait(uint32_t type, uint64_t sector, const void* data, uint64_t bytes,
                           bool device_writes);
  // Waits for token's completion on q; false when the device broke.
  bool wait_for(RequestQueue& q, uint16_t token);

  Platform platform_;
  RequestQueue* queues_;
  uint16_t count_;
  BounceBuffer* bounce_;
  uint64_t capacity_;
  bool read_only_;
};

#ifndef DORVANI_HOSTED
// Boot: brings the device that pci::scan found up (features, capacity,
// queues, DRIVER_OK), prints the BLK line and keeps it as the disk. Stops
// the machine when the device cannot be set up.
BlockDevice* init_disk(const pci::ScanResult& found);
// The disk, or null when the machine has none.
[[nodiscard]] BlockDevice* disk();
#endif

}  // namespace kernel::io::blk_mq
