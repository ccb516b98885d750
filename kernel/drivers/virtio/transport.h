#pragma once
// The modern virtio PCI transport: the common configuration (status,
// features, queue set-up), the notification area and the device-specific
// configuration, reached through the windows the PCI scan placed. No
// interrupt is configured: the drivers poll their queues.
//
// One transport per device; its owner serialises calls that select a queue.

#include <cstdint>

#include "kernel/drivers/virtio/virtqueue.h"

namespace kernel::drivers::virtio {

// The windows of one device, as pci::scan found them.
struct PciTransport {
  volatile uint8_t* common = nullptr;
  volatile uint8_t* notify = nullptr;
  uint32_t notify_length = 0;
  uint32_t notify_multiplier = 0;
  volatile uint8_t* isr = nullptr;
  volatile uint8_t* device_config = nullptr;  // null when the device has none
  uint32_t device_config_length = 0;
};

// Device status bits.
constexpr uint8_t kStatusAcknowledge = 1;
constexpr uint8_t kStatusDriver = 2;
constexpr uint8_t kStatusDriverOk = 4;
constexpr uint8_t kStatusFeaturesOk = 8;
constexpr uint8_t kStatusFailed = 0x80;

constexpr uint64_t kFeatureIndirect = uint64_t{1} << 28;
constexpr uint64_t kFeatureEventIndex = uint64_t{1} << 29;
constexpr uint64_t kFeatureVersion1 = uint64_t{1} << 32;

enum class TransportError : uint8_t {
  ResetTimedOut,
  FeaturesRefused,   // the device cleared FEATURES_OK
  NoVersion1,        // a legacy-only device
  QueueInUse,        // "queue already in use"
  InvalidParameter,  // "invalid parameter": a queue the device cannot make large enough
  NotifyOutsideWindow,
  ConfigTooShort,
  Queue,  // see the queue error
};
[[nodiscard]] const char* error_text(TransportError e);

#ifndef DORVANI_HOSTED
class Transport {
 public:
  explicit Transport(const PciTransport& windows) : w_(windows) {}

  // Reset (status 0 until it reads back 0), ACKNOWLEDGE and DRIVER, then the
  // device's features that lie in wanted are accepted (FEATURES_OK must
  // stay set). The accepted features, or false with the error.
  [[nodiscard]] bool negotiate(uint64_t wanted, uint64_t* accepted, TransportError* error);
  // DRIVER_OK: the device may use the queues.
  void driver_ok();
  // FAILED, after a set-up that went wrong.
  void fail();
  void reset();
  [[nodiscard]] uint8_t status() const;

  [[nodiscard]] uint16_t queue_count() const;
  // Tells the device that queue index has new buffers.
  void notify(uint16_t index) const;

  // The device configuration: its length, and little-endian reads inside
  // it (false when the read would leave it). Reads repeat until the
  // configuration generation holds still around them (false after 1,000
  // changes).
  [[nodiscard]] uint32_t config_length() const { return w_.device_config_length; }
  [[nodiscard]] bool read_config(uint32_t offset, uint32_t bytes, uint64_t* value) const;

  // The transport side of queue creation (see virtqueue_create).
  [[nodiscard]] bool queue_enabled(uint16_t index) const;
  [[nodiscard]] uint16_t queue_max_size(uint16_t index) const;
  [[nodiscard]] bool set_up_queue(uint16_t index, uint16_t size, const VirtQueue& queue,
                                  TransportError* error);

 private:
  PciTransport w_;
  uint16_t notify_offsets_[64] = {};
};

// A queue made ready on the device: index and size, its memory from
// dma_alloc (two zeroed pages for the rings, and with indirect descriptors
// the pages for their tables). Fails with QueueInUse when the device has
// the queue enabled already, InvalidParameter when the device's largest
// size is below size, or the queue error.
struct QueueHandle {
  VirtQueue* queue;
  uint16_t index;
};
[[nodiscard]] bool virtqueue_create(Transport& transport, uint16_t index, uint16_t size, bool indirect,
                                    bool event_index, QueueHandle* out, TransportError* error,
                                    QueueError* queue_error);
#endif

}  // namespace kernel::drivers::virtio
