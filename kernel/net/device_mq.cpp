/*
 * Drives a virtio network device by polling, over one or more pairs of queues. init negotiates
 * features, reads the configuration and creates the queues, and only then starts the device and
 * fills the receive queues. After that, buffers are tracked by token: the token a queue gives for
 * an added buffer indexes the array that owns the buffer until its completion is popped. Sending
 * and receiving both work under the lock of the queue they touch.
 */
#include "kernel/net/device_mq.h"

#include <new>

#include "kernel/arch/x86_64/panic.h"
#include "kernel/hal/dma.h"
#include "kernel/lib/text.h"
#include "kernel/logging/kprint.h"
#include "kernel/sched/core_local.h"

namespace kernel::net {

namespace {
namespace vio = drivers::virtio;
using logging::kprint;

[[noreturn]] void queue_failed(const char* kind, uint16_t index, const char* reason) {
  lib::FixedBuffer<128> text;
  lib::format(text.sink(), "net_mq: {} queue {} init failed: {}", kind, index, reason);
  // One byte more than the text buffer's 128, so that a full message still has room for its
  // terminating zero.
  char message[129];
  for (size_t i = 0; i < text.size(); ++i) message[i] = text.data()[i];
  message[text.size()] = 0;
  arch::x86_64::panic(message);
}

// TransportError::Queue only says that a queue failed; the cause is then in the second error.
const char* reason_of(vio::TransportError e, vio::QueueError q) {
  return e == vio::TransportError::Queue ? vio::error_text(q) : vio::error_text(e);
}
}  // namespace

MqNetDevice* MqNetDevice::init(const vio::PciTransport& windows) {
  auto* d = new (std::nothrow) MqNetDevice(windows);
  if (d == nullptr) return nullptr;
  uint64_t accepted = 0;
  vio::TransportError error = vio::TransportError::Queue;
  // A failed negotiation is left to the caller as null. Later failures to read the configuration
  // or make the queues panic, while a lack of receive buffers only leaves a queue shorter.
  if (!d->transport_.negotiate(virtio_net::kDriverFeatures, &accepted, &error)) {
    kprint("net_mq: set-up failed: {}\n", vio::error_text(error));
    d->transport_.fail();
    // pairs_ is still null and pair_count_ 0, so the destructor has no buffers to free.
    delete d;
    return nullptr;
  }
  uint32_t config_size = d->transport_.config_length();
  if (config_size < virtio_net::kMinConfigSize) arch::x86_64::panic("net config mac");
  // Reaches just past the two-byte queue-pairs field. A shorter configuration leaves the rest
  // zero, and readable tells queue_pairs how many bytes really came from the device.
  uint8_t config[virtio_net::kQueuePairsOffset + 2] = {};
  uint32_t readable = config_size < sizeof config ? config_size : sizeof config;
  for (uint32_t i = 0; i < readable; ++i) {
    uint64_t byte = 0;
    if (!d->transport_.read_config(i, 1, &byte)) arch::x86_64::panic("net config mac");
    config[i] = static_cast<uint8_t>(byte);
  }
  d->mac_ = MacAddress::load(config);
  d->pair_count_ = virtio_net::queue_pairs(accepted, config, readable);
  d->pairs_ = new (std::nothrow) Pair[d->pair_count_];
  if (d->pairs_ == nullptr) arch::x86_64::panic("net_mq: out of memory");
  bool indirect = (accepted & virtio_net::kFeatureIndirect) != 0;
  bool event_index = (accepted & virtio_net::kFeatureEventIndex) != 0;
  for (uint16_t i = 0; i < d->pair_count_; ++i) {
    Pair& p = d->pairs_[i];
    vio::QueueHandle handle;
    vio::QueueError queue_error = vio::QueueError::Full;
    // Pair 3, for example, has receive queue 6 and transmit queue 7.
    p.rx_index = static_cast<uint16_t>(2 * i);
    if (!vio::virtqueue_create(d->transport_, p.rx_index, virtio_net::kQueueSize, indirect, event_index,
                               &handle, &error, &queue_error)) {
      queue_failed("RX", p.rx_index, reason_of(error, queue_error));
    }
    p.rx = handle.queue;
    p.tx_index = static_cast<uint16_t>(2 * i + 1);
    if (!vio::virtqueue_create(d->transport_, p.tx_index, virtio_net::kQueueSize, indirect, event_index,
                               &handle, &error, &queue_error)) {
      queue_failed("TX", p.tx_index, reason_of(error, queue_error));
    }
    p.tx = handle.queue;
  }
  // Virtio forbids notifying the device of buffers before DRIVER_OK, so the receive queues are
  // filled and announced after this call.
  d->transport_.driver_ok();
  for (uint16_t i = 0; i < d->pair_count_; ++i) {
    Pair& p = d->pairs_[i];
    sync::SpinGuard guard(p.rx_lock);
    for (uint16_t n = 0; n < virtio_net::kQueueSize; ++n) {
      auto* buffer = new (std::nothrow) uint8_t[virtio_net::kReceiveBufferSize]();
      // Running out of memory or queue room ends the filling for this pair, which goes on with the
      // buffers it has. Deleting a null buffer does nothing.
      if (buffer == nullptr || !d->post(p, buffer)) {
        delete[] buffer;
        break;
      }
    }
    // One notification covers the whole batch.
    if (p.rx->should_notify()) d->notify(p.rx_index);
  }
  char line[64];
  size_t n = virtio_net::write_mac_line(line, d->mac_, d->pair_count_);
  logging::print_message(logging::Level::Info, line, n);
  return d;
}

MqNetDevice::~MqNetDevice() {
  // The device stops using the buffers before they go.
  transport_.reset();
  for (uint16_t i = 0; i < pair_count_; ++i) {
    // Entries with no buffer outstanding are null, which delete[] ignores.
    for (uint8_t*& b : pairs_[i].rx_buffers) delete[] b;
    for (TxSlot& s : pairs_[i].tx_slots) delete[] s.buffer;
  }
  delete[] pairs_;
}

// The caller holds the pair's rx_lock. rx_buffers takes ownership only on success; after a false
// return the buffer is still the caller's to free.
bool MqNetDevice::post(Pair& pair, uint8_t* buffer) {
  vio::Buffer part{hal::share(buffer), virtio_net::kReceiveBufferSize};
  uint16_t token;
  vio::QueueError error;
  if (!pair.rx->add(nullptr, 0, &part, 1, &token, &error)) return false;
  pair.rx_buffers[token] = buffer;
  return true;
}

void MqNetDevice::notify(uint16_t index) {
  // All queues share transport_, so their own locks are not enough here.
  sync::SpinGuard guard(notify_lock_);
  transport_.notify(index);
}

// Returns at most one frame a call. Each call starts again at pair 0, so a later queue is reached
// only when the earlier ones yield no frame.
size_t MqNetDevice::receive_frame(uint8_t* out) {
  for (uint16_t i = 0; i < pair_count_; ++i) {
    Pair& p = pairs_[i];
    sync::SpinGuard guard(p.rx_lock);
    while (p.rx->can_pop()) {
      vio::Completion c;
      vio::QueueError error;
      if (!p.rx->pop_used(&c, &error) || c.token >= virtio_net::kQueueSize) continue;
      uint8_t* buffer = p.rx_buffers[c.token];
      // Cleared so that a token completed twice finds null and is skipped, and so that the
      // destructor cannot free a buffer that was not posted again.
      p.rx_buffers[c.token] = nullptr;
      if (buffer == nullptr) continue;
      size_t offset = 0, length = 0;
      // An empty frame is passed over, since returning 0 would tell the caller that nothing is
      // left.
      bool frame = virtio_net::frame_in_completion(c.length, &offset, &length) && length > 0;
      if (frame) {
        // The copy must come before post, after which the device may write to the buffer again.
        __builtin_memcpy(out, buffer + offset, length);
      }
      // The buffer goes back at once, whatever it held: the queue keeps
      // its buffers.
      if (!post(p, buffer)) delete[] buffer;
      // Only a device that waits for buffers is told: a notification
      // for every frame costs an exit to the hypervisor each.
      if (p.rx->should_notify()) notify(p.rx_index);
      if (frame) return length;
    }
  }
  return 0;
}

// Both answers are gathered under the queue locks, but the notifications go out after those are
// released.
void MqNetDevice::tend() {
  for (uint16_t i = 0; i < pair_count_; ++i) {
    Pair& p = pairs_[i];
    bool rx = false, tx = false;
    {
      sync::SpinGuard guard(p.rx_lock);
      rx = p.rx->should_notify_again();
    }
    {
      sync::SpinGuard guard(p.tx_lock);
      tx = p.tx->should_notify_again();
    }
    if (rx) notify(p.rx_index);
    if (tx) notify(p.tx_index);
  }
}

MqNetDevice::Pair& MqNetDevice::own_pair() {
  sched::CoreLocal* core = sched::current_core();
  // With 4 pairs, core 5 sends on pair 1; without a core record the caller counts as core 0.
  return pairs_[virtio_net::pair_for_core(core != nullptr ? core->core_index : 0, pair_count_)];
}

// The caller holds the pair's tx_lock. A popped completion means the device has finished with the
// buffer, so it can be freed; the slot is reset so that neither transmit_frame nor the destructor
// frees it again.
void MqNetDevice::reclaim(Pair& pair) {
  while (pair.tx->can_pop()) {
    vio::Completion c;
    vio::QueueError error;
    if (!pair.tx->pop_used(&c, &error) || c.token >= virtio_net::kQueueSize) continue;
    delete[] pair.tx_slots[c.token].buffer;
    pair.tx_slots[c.token] = TxSlot{};
  }
}

bool MqNetDevice::transmit_ready() {
  Pair& p = own_pair();
  sync::SpinGuard guard(p.tx_lock);
  // Finished sends would otherwise still count against the room.
  reclaim(p);
  return p.tx->in_use() < p.tx->size();
}

bool MqNetDevice::transmit_frame(const uint8_t* frame, size_t length) {
  Pair& p = own_pair();
  sync::SpinGuard guard(p.tx_lock);
  reclaim(p);
  size_t size = virtio_net::kHeaderSize + length;
  auto* buffer = new (std::nothrow) uint8_t[size];
  if (buffer == nullptr) return false;
  // An all-zero virtio header asks for no checksum or segmentation offload: the frame goes out as
  // it is.
  __builtin_memset(buffer, 0, virtio_net::kHeaderSize);
  __builtin_memcpy(buffer + virtio_net::kHeaderSize, frame, length);
  vio::Buffer part{hal::share(buffer), static_cast<uint32_t>(size)};
  uint16_t token;
  vio::QueueError error;
  if (!p.tx->add(&part, 1, nullptr, 0, &token, &error)) {
    // A full queue drops the frame: TCP sends it again, UDP loses it.
    delete[] buffer;
    return false;
  }
  delete[] p.tx_slots[token].buffer;
  // The slot owns the buffer from here until reclaim sees its token.
  p.tx_slots[token] = TxSlot{buffer, size};
  if (p.tx->should_notify()) notify(p.tx_index);
  return true;
}

}  // namespace kernel::net
