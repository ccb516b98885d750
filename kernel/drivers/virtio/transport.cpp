/*
 * Runs a virtio PCI device through its memory-mapped windows: brings it up, hands it queues,
 * notifies it and reads its configuration. A driver calls negotiate, then virtqueue_create for its
 * queues, then driver_ok. Queue registers are banked: the last write to the select register
 * decides which queue the next accesses concern, so calls that select must not interleave.
 * set_up_queue records where a queue's notify register lies, and notify relies on that record, so
 * set-up comes first.
 */
#include "kernel/drivers/virtio/transport.h"

#include <new>

#include "kernel/arch/x86_64/cpu.h"
#include "kernel/hal/dma.h"

namespace kernel::drivers::virtio {

const char* error_text(TransportError e) {
  switch (e) {
    case TransportError::ResetTimedOut:
      return "the device did not reset";
    case TransportError::FeaturesRefused:
      return "the device refused the features";
    case TransportError::NoVersion1:
      return "not a virtio 1 device";
    case TransportError::QueueInUse:
      return "queue already in use";
    case TransportError::InvalidParameter:
      return "invalid parameter";
    case TransportError::NotifyOutsideWindow:
      return "queue notify address outside the notification window";
    case TransportError::ConfigTooShort:
      return "device configuration too short";
    case TransportError::Queue:
      return "queue error";
  }
  return "unknown transport error";
}

namespace {
// The common configuration's registers.
constexpr uint32_t kDeviceFeatureSelect = 0x00;
constexpr uint32_t kDeviceFeature = 0x04;
constexpr uint32_t kDriverFeatureSelect = 0x08;
constexpr uint32_t kDriverFeature = 0x0C;
constexpr uint32_t kConfigMsixVector = 0x10;
constexpr uint32_t kNumQueues = 0x12;
constexpr uint32_t kDeviceStatus = 0x14;
constexpr uint32_t kConfigGeneration = 0x15;
constexpr uint32_t kQueueSelect = 0x16;
constexpr uint32_t kQueueSize = 0x18;
constexpr uint32_t kQueueMsixVector = 0x1A;
constexpr uint32_t kQueueEnable = 0x1C;
constexpr uint32_t kQueueNotifyOff = 0x1E;
constexpr uint32_t kQueueDesc = 0x20;
constexpr uint32_t kQueueDriver = 0x28;
constexpr uint32_t kQueueDevice = 0x30;
constexpr uint16_t kNoVector = 0xFFFF;
// A limit on polls, not on time: how long it lasts depends on the processor and the device.
constexpr uint32_t kResetPolls = 1'000'000;
constexpr uint32_t kConfigTries = 1000;

uint8_t r8(volatile uint8_t* base, uint32_t at) { return base[at]; }
uint16_t r16(volatile uint8_t* base, uint32_t at) { return *reinterpret_cast<volatile uint16_t*>(base + at); }
uint32_t r32(volatile uint8_t* base, uint32_t at) { return *reinterpret_cast<volatile uint32_t*>(base + at); }
void w8(volatile uint8_t* base, uint32_t at, uint8_t v) { base[at] = v; }
void w16(volatile uint8_t* base, uint32_t at, uint16_t v) {
  *reinterpret_cast<volatile uint16_t*>(base + at) = v;
}
void w32(volatile uint8_t* base, uint32_t at, uint32_t v) {
  *reinterpret_cast<volatile uint32_t*>(base + at) = v;
}
// 64-bit registers as two halves, low first: every device takes that.
void w64(volatile uint8_t* base, uint32_t at, uint64_t v) {
  // For 0x123456000 this writes 0x23456000 at the offset and 1 four bytes further on.
  w32(base, at, static_cast<uint32_t>(v));
  w32(base, at + 4, static_cast<uint32_t>(v >> 32));
}
}  // namespace

// Gives no result when the polls run out, so a caller has to look at status() afterwards, as
// negotiate does.
void Transport::reset() {
  w8(w_.common, kDeviceStatus, 0);
  for (uint32_t i = 0; i < kResetPolls && r8(w_.common, kDeviceStatus) != 0; ++i) arch::x86_64::pause();
}

uint8_t Transport::status() const { return r8(w_.common, kDeviceStatus); }

bool Transport::negotiate(uint64_t wanted, uint64_t* accepted, TransportError* error) {
  reset();
  if (status() != 0) {
    *error = TransportError::ResetTimedOut;
    return false;
  }
  w8(w_.common, kDeviceStatus, kStatusAcknowledge);
  w8(w_.common, kDeviceStatus, kStatusAcknowledge | kStatusDriver);
  // The 64 feature bits show through one 32-bit register: select 0 gives bits 0 to 31, select 1
  // gives bits 32 to 63. kFeatureVersion1 is bit 32, so it arrives as the lowest bit of the second
  // read.
  w32(w_.common, kDeviceFeatureSelect, 0);
  uint64_t offered = r32(w_.common, kDeviceFeature);
  w32(w_.common, kDeviceFeatureSelect, 1);
  offered |= uint64_t{r32(w_.common, kDeviceFeature)} << 32;
  // Only the offer is tested here. The caller must also put kFeatureVersion1 in wanted, or it
  // drops out of taken.
  if ((offered & kFeatureVersion1) == 0) {
    *error = TransportError::NoVersion1;
    fail();
    return false;
  }
  // If the device offers bits 28, 29 and 32 and the caller wants 29 and 32, taken holds 29 and 32,
  // and the caller must not use indirect descriptors.
  uint64_t taken = offered & wanted;
  w32(w_.common, kDriverFeatureSelect, 0);
  w32(w_.common, kDriverFeature, static_cast<uint32_t>(taken));
  w32(w_.common, kDriverFeatureSelect, 1);
  w32(w_.common, kDriverFeature, static_cast<uint32_t>(taken >> 32));
  // A write replaces the whole status, so the earlier bits are repeated. The device refuses the
  // set by clearing FEATURES_OK, which only reading back reveals.
  w8(w_.common, kDeviceStatus, kStatusAcknowledge | kStatusDriver | kStatusFeaturesOk);
  if ((status() & kStatusFeaturesOk) == 0) {
    *error = TransportError::FeaturesRefused;
    fail();
    return false;
  }
  // Polled: no configuration-change interrupt.
  w16(w_.common, kConfigMsixVector, kNoVector);
  *accepted = taken;
  return true;
}

void Transport::driver_ok() {
  // The current status is read and extended, because writing the new bit alone would drop the
  // steps already reported.
  w8(w_.common, kDeviceStatus, static_cast<uint8_t>(status() | kStatusDriverOk));
}

void Transport::fail() { w8(w_.common, kDeviceStatus, static_cast<uint8_t>(status() | kStatusFailed)); }

uint16_t Transport::queue_count() const { return r16(w_.common, kNumQueues); }

// An index of 64 or more is ignored without a word, as notify_offsets_ has 64 entries. With offset
// 3 and multiplier 4 the write lands at byte 12 of the window. The range is not tested here since
// set_up_queue has refused offsets outside it.
void Transport::notify(uint16_t index) const {
  if (index >= 64) return;
  uint64_t at = uint64_t{notify_offsets_[index]} * w_.notify_multiplier;
  // Every queue up to now and its buffers are written before the device is told.
  arch::x86_64::memory_fence();
  w16(w_.notify, static_cast<uint32_t>(at), index);
}

// Testing offset before subtracting keeps the unsigned difference from wrapping. With a length of
// 16, offset 12 allows 4 bytes but not 8. On failure *value is left alone.
bool Transport::read_config(uint32_t offset, uint32_t bytes, uint64_t* value) const {
  if (w_.device_config == nullptr || offset > w_.device_config_length ||
      bytes > w_.device_config_length - offset || (bytes != 1 && bytes != 2 && bytes != 4 && bytes != 8))
    return false;
  // A device that changes its configuration without end is not waited for.
  for (uint32_t tries = 0; tries < kConfigTries; ++tries) {
    // If the generation differs after the read, the halves may belong to two versions of the
    // configuration, so the value is dropped and read anew.
    uint8_t before = r8(w_.common, kConfigGeneration);
    uint64_t v = 0;
    // As 32-bit halves at most: 64-bit fields need not be 8-byte aligned.
    if (bytes == 1) v = r8(w_.device_config, offset);
    if (bytes == 2) v = r16(w_.device_config, offset);
    if (bytes >= 4) v = r32(w_.device_config, offset);
    if (bytes == 8) v |= uint64_t{r32(w_.device_config, offset + 4)} << 32;
    if (r8(w_.common, kConfigGeneration) == before) {
      *value = v;
      return true;
    }
  }
  return false;
}

// Though const, this moves the device's queue selection, as does queue_max_size.
bool Transport::queue_enabled(uint16_t index) const {
  w16(w_.common, kQueueSelect, index);
  return r16(w_.common, kQueueEnable) != 0;
}

uint16_t Transport::queue_max_size(uint16_t index) const {
  w16(w_.common, kQueueSelect, index);
  return r16(w_.common, kQueueSize);
}

bool Transport::set_up_queue(uint16_t index, uint16_t size, const VirtQueue& queue, TransportError* error) {
  if (index >= 64) {
    *error = TransportError::InvalidParameter;
    return false;
  }
  w16(w_.common, kQueueSelect, index);
  // The offset counts in units of notify_multiplier. The test below adds 2 for the 16-bit write
  // that notify makes: offset 3 with multiplier 4 needs a window of at least 14 bytes.
  uint16_t offset = r16(w_.common, kQueueNotifyOff);
  // The device names the notify register; it must lie in the window.
  if (uint64_t{offset} * w_.notify_multiplier + 2 > w_.notify_length) {
    *error = TransportError::NotifyOutsideWindow;
    return false;
  }
  notify_offsets_[index] = offset;
  w16(w_.common, kQueueSize, size);
  w16(w_.common, kQueueMsixVector, kNoVector);
  w64(w_.common, kQueueDesc, queue.descriptor_address());
  w64(w_.common, kQueueDriver, queue.driver_address());
  w64(w_.common, kQueueDevice, queue.device_address());
  // Enabled last: the device must know the size and all three addresses before the queue goes
  // live.
  w16(w_.common, kQueueEnable, 1);
  return true;
}

// The checks that can refuse a queue from its size or state run before anything is allocated, so
// their early returns have nothing to release. queue_error is meaningful only when *error is
// Queue.
bool virtqueue_create(Transport& transport, uint16_t index, uint16_t size, bool indirect, bool event_index,
                      QueueHandle* out, TransportError* error, QueueError* queue_error) {
  if (!VirtQueue::check_size(size, queue_error)) {
    *error = TransportError::Queue;
    return false;
  }
  if (transport.queue_enabled(index)) {
    *error = TransportError::QueueInUse;
    return false;
  }
  if (transport.queue_max_size(index) < size) {
    *error = TransportError::InvalidParameter;
    return false;
  }
  hal::DmaRegion driver = hal::dma_alloc(1, hal::Direction::ToDevice);
  hal::DmaRegion device = hal::dma_alloc(1, hal::Direction::FromDevice);
  hal::DmaRegion tables{0, nullptr};
  // Sized for the largest queue, whatever size was asked for: 128 entries with 8 descriptors of 16
  // bytes each make 4 pages.
  constexpr uint64_t kTablePages = kMaxQueueSize * kMaxIndirect * sizeof(Descriptor) / 4096;
  if (indirect) tables = hal::dma_alloc(kTablePages, hal::Direction::ToDevice);
  QueueMemory memory{driver.virt,     driver.physical, device.virt,
                     device.physical, tables.virt,     tables.physical};
  auto* queue = new (std::nothrow) VirtQueue(memory, size, event_index);
  // set_up_queue refuses before it writes any address, so the device has not been told of these
  // pages and they can be given back. On success they stay allocated, because the queue and the
  // device go on using them.
  if (queue == nullptr || !transport.set_up_queue(index, size, *queue, error)) {
    if (queue == nullptr) *error = TransportError::InvalidParameter;
    delete queue;
    hal::dma_dealloc(driver.physical, driver.virt, 1);
    hal::dma_dealloc(device.physical, device.virt, 1);
    if (indirect) hal::dma_dealloc(tables.physical, tables.virt, kTablePages);
    return false;
  }
  *out = QueueHandle{queue, index};
  return true;
}

}  // namespace kernel::drivers::virtio
