/*
 * Sorts frames between the hardware and the interface itself. Sending checks the frame's IPv4 or
 * ARP target and either copies the frame into a ring of heap blocks or hands it to the subclass;
 * receiving empties that ring before it asks the hardware. can_transmit and transmit use the same
 * test, so the room reported is that of the path the frame would take.
 */
#include "kernel/net/device.h"

#include <new>

namespace kernel::net {

bool is_loopback_frame(const uint8_t* frame, size_t length, Ipv4Address own) {
  if (length < kEthernetHeaderSize) return false;
  uint16_t type = load_be16(frame + 12);
  const uint8_t* payload = frame + kEthernetHeaderSize;
  Ipv4Address target;
  if (type == kEtherTypeIpv4 && length >= kEthernetHeaderSize + kIpv4HeaderSize) {
    target = Ipv4Address::load(payload + 16);
  } else if (type == kEtherTypeArp && length >= kEthernetHeaderSize + kArpSize) {
    target = Ipv4Address::load(payload + 24);
  } else {
    return false;
  }
  return target.is_loopback() || (!own.is_unspecified() && target == own);
}

bool FrameQueue::push(const uint8_t* frame, size_t length) {
  if (full() || length > kMaxFrameSize) return false;
  auto* bytes = new (std::nothrow) uint8_t[length == 0 ? 1 : length];
  if (bytes == nullptr) return false;
  for (size_t i = 0; i < length; ++i) bytes[i] = frame[i];
  // The tail follows from head_ and count_: with 250 and 10, the new frame goes to slot 260 % 256
  // = 4.
  frames_[(head_ + count_) % kCapacity] = Frame{bytes, length};
  ++count_;
  return true;
}

size_t FrameQueue::pop(uint8_t* out) {
  if (count_ == 0) return 0;
  Frame f = frames_[head_];
  // f owns the bytes now, so the slot must not keep a pointer to them.
  frames_[head_] = Frame{};
  head_ = (head_ + 1) % kCapacity;
  --count_;
  for (size_t i = 0; i < f.length; ++i) out[i] = f.bytes[i];
  delete[] f.bytes;
  return f.length;
}

void FrameQueue::clear() {
  while (count_ > 0) {
    delete[] frames_[head_].bytes;
    frames_[head_] = Frame{};
    head_ = (head_ + 1) % kCapacity;
    --count_;
  }
}

size_t Device::receive(uint8_t* out) {
  if (!loopback_.empty()) return loopback_.pop(out);
  return receive_frame(out);
}

bool Device::can_transmit(const uint8_t* frame, size_t length) {
  if (is_loopback_frame(frame, length, own_address_)) return !loopback_.full();
  return transmit_ready();
}

bool Device::transmit(const uint8_t* frame, size_t length) {
  if (length > kMaxFrameSize) return false;
  if (is_loopback_frame(frame, length, own_address_)) return loopback_.push(frame, length);
  return transmit_frame(frame, length);
}

}  // namespace kernel::net
