#pragma once
// What the stack polls: a network device that hands over received Ethernet
// frames and takes frames to send, with a loopback queue in front of it.
// Frames for the interface's own address or 127.0.0.0/8 (IPv4, and ARP
// asking for such an address) never reach the hardware: they wait on the
// loopback queue and come back as received frames, before the hardware's.
// The network lock guards a device; the hardware's own queues may have
// locks of their own inside it.

#include <cstddef>
#include <cstdint>

#include "kernel/net/packets.h"
#include "kernel/net/wire.h"

namespace kernel::net {

// Whether the loopback rule keeps frame (as handed to transmit) off the
// hardware, for an interface whose address is own.
[[nodiscard]] bool is_loopback_frame(const uint8_t* frame, size_t length, Ipv4Address own);

// A first-in first-out queue of owned frames of at most kMaxFrameSize bytes,
// bounded so that a program sending to itself cannot use up the heap.
class FrameQueue {
 public:
  static constexpr size_t kCapacity = 256;
  FrameQueue() = default;
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;
  ~FrameQueue() { clear(); }

  // False when the queue is full or memory ran out (the frame is dropped).
  [[nodiscard]] bool push(const uint8_t* frame, size_t length);
  // Copies the oldest frame to out (room for kMaxFrameSize) and returns its
  // length; 0 when empty.
  size_t pop(uint8_t* out);
  [[nodiscard]] bool empty() const { return count_ == 0; }
  [[nodiscard]] bool full() const { return count_ == kCapacity; }
  [[nodiscard]] size_t size() const { return count_; }
  void clear();

 private:
  struct Frame {
    uint8_t* bytes;
    size_t length;
  };
  Frame frames_[kCapacity] = {};
  size_t head_ = 0;
  size_t count_ = 0;
};

class Device {
 public:
  Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  virtual ~Device() = default;

  // Copies the next received frame to out (room for kMaxFrameSize) and
  // returns its length: the loopback queue's oldest first, then the
  // hardware's; 0 when there is none.
  size_t receive(uint8_t* out);
  // Whether frame (as it would go to transmit) can be taken now (the
  // hardware may take back the buffers of frames it sent to find out).
  [[nodiscard]] bool can_transmit(const uint8_t* frame, size_t length);
  // Sends one frame (at most kMaxFrameSize bytes) or puts it on the
  // loopback queue. False when it was dropped: no room.
  bool transmit(const uint8_t* frame, size_t length);

  // Once a poll, after its frames: the hardware's chance to tell its device
  // again of buffers it may have missed (nothing for most).
  virtual void tend() {}
  // The interface's address, for the loopback rule.
  void set_own_address(Ipv4Address a) { own_address_ = a; }
  [[nodiscard]] Ipv4Address own_address() const { return own_address_; }
  [[nodiscard]] const FrameQueue& loopback() const { return loopback_; }

 protected:
  // The hardware: the next received frame (0: none), room for one more
  // frame, and sending one (false: dropped).
  virtual size_t receive_frame(uint8_t* out) = 0;
  [[nodiscard]] virtual bool transmit_ready() = 0;
  virtual bool transmit_frame(const uint8_t* frame, size_t length) = 0;

 private:
  FrameQueue loopback_;
  Ipv4Address own_address_;
};

}  // namespace kernel::net
