#pragma once
// The virtio network device with up to 16 queue pairs (receive queue 2i,
// transmit queue 2i + 1), behind the stack's Device. Each processor sends
// on the pair of its index modulo the pair count; receiving looks at every
// receive queue, since any processor may be the one that polls. Receive
// buffers (1,536 bytes, 128 a queue) are posted again as soon as their frame
// is copied out, the device told only when it waits for them; transmit
// buffers are taken back at the next send on their queue. The network lock
// is held around every call; each queue has a lock of its own besides
// (queue, then the notify lock).

#include <cstdint>

#include "kernel/drivers/virtio/transport.h"
#include "kernel/net/device.h"
#include "kernel/net/virtio_net.h"
#include "kernel/sync/spin_lock.h"

namespace kernel::net {

class MqNetDevice final : public Device {
 public:
  // Sets the device up ("NET: MAC ..., queue_pairs=N"). A device without its
  // configuration, or whose queue cannot be made, stops the machine
  // ("net config mac", "net_mq: RX queue {} init failed: {}").
  [[nodiscard]] static MqNetDevice* init(const drivers::virtio::PciTransport& windows);
  ~MqNetDevice() override;
  // Tells the device again of each queue whose notification it may have
  // missed (VirtQueue::should_notify_again): without an interrupt nothing
  // else would ever wake a device that sleeps on a full set of buffers.
  void tend() override;

  [[nodiscard]] MacAddress mac() const { return mac_; }
  [[nodiscard]] uint16_t queue_pairs() const { return pair_count_; }

 protected:
  size_t receive_frame(uint8_t* out) override;
  [[nodiscard]] bool transmit_ready() override;
  bool transmit_frame(const uint8_t* frame, size_t length) override;

 private:
  struct TxSlot {
    uint8_t* buffer = nullptr;
    size_t length = 0;
  };
  struct Pair {
    drivers::virtio::VirtQueue* rx = nullptr;
    uint16_t rx_index = 0;
    sync::SpinLock rx_lock;
    uint8_t* rx_buffers[virtio_net::kQueueSize] = {};  // by token
    drivers::virtio::VirtQueue* tx = nullptr;
    uint16_t tx_index = 0;
    sync::SpinLock tx_lock;
    TxSlot tx_slots[virtio_net::kQueueSize] = {};  // by token
  };

  explicit MqNetDevice(const drivers::virtio::PciTransport& windows) : transport_(windows) {}
  // Posts a receive buffer; false when the queue refuses it.
  bool post(Pair& pair, uint8_t* buffer);
  void reclaim(Pair& pair);
  void notify(uint16_t index);
  Pair& own_pair();

  drivers::virtio::Transport transport_;
  Pair* pairs_ = nullptr;
  uint16_t pair_count_ = 0;
  sync::SpinLock notify_lock_;
  MacAddress mac_;
};

}  // namespace kernel::net
