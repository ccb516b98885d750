/*
 * Queues datagrams with their endpoints in order, the payloads in a byte ring and their places in
 * a ring of slots. Each payload lies in one piece, so peek can hand out a pointer into the ring;
 * the bytes stay put until pop or clear gives up their space. init must succeed before push
 * accepts anything.
 */
#include "kernel/net/packet_buffer.h"

#include <new>

namespace kernel::net {

bool PacketBuffer::init() {
  if (ring_ != nullptr) return true;
  ring_ = new (std::nothrow) uint8_t[kPayloadSize]();
  return ring_ != nullptr;
}

bool PacketBuffer::push(const Endpoint& endpoint, Bytes first, Bytes second) {
  size_t size = first.size + second.size;
  if (ring_ == nullptr || used_slots_ == kSlots || size > kPayloadSize - used_bytes_) return false;
  // An empty ring restarts at offset 0, so even a datagram as large as the whole ring fits in one
  // piece.
  if (used_bytes_ == 0) read_ = 0;
  size_t write = (read_ + used_bytes_) % kPayloadSize;
  size_t filler = 0;
  if (used_bytes_ != 0 && write >= read_ && size > kPayloadSize - write) {
    // Not enough room before the ring's end: the rest of it is a filler
    // and the datagram starts at the beginning, before the oldest byte.
    filler = kPayloadSize - write;
    // In a ring of 100 bytes with read_ at 40 and 50 used, write is 90. A datagram of 20 leaves a
    // filler of 10 and starts at 0, which fits below 40. The filler takes a slot of its own, hence
    // the two.
    if (size > read_ || used_slots_ + 2 > kSlots) return false;
  }
  if (filler != 0) {
    slots_[(first_slot_ + used_slots_) % kSlots] = Slot{Endpoint{}, write, filler, true};
    ++used_slots_;
    used_bytes_ += filler;
    write = 0;
  }
  for (size_t i = 0; i < first.size; ++i) ring_[write + i] = first.data[i];
  for (size_t i = 0; i < second.size; ++i) ring_[write + first.size + i] = second.data[i];
  slots_[(first_slot_ + used_slots_) % kSlots] = Slot{endpoint, write, size, false};
  ++used_slots_;
  ++datagrams_;
  used_bytes_ += size;
  return true;
}

bool PacketBuffer::peek(Endpoint* endpoint, Bytes* data) const {
  if (datagrams_ == 0) return false;
  const Slot& s = slots_[first_slot_];
  *endpoint = s.endpoint;
  *data = Bytes{ring_ + s.offset, s.size};
  return true;
}

void PacketBuffer::pop() {
  if (datagrams_ == 0) return;
  Slot& s = slots_[first_slot_];
  read_ = (read_ + s.size) % kPayloadSize;
  used_bytes_ -= s.size;
  first_slot_ = (first_slot_ + 1) % kSlots;
  --used_slots_;
  --datagrams_;
  // Keeps a datagram in the first slot whenever any is queued, which peek and pop rely on.
  drop_fillers();
}

void PacketBuffer::drop_fillers() {
  while (used_slots_ > 0 && slots_[first_slot_].filler) {
    Slot& s = slots_[first_slot_];
    read_ = (read_ + s.size) % kPayloadSize;
    used_bytes_ -= s.size;
    first_slot_ = (first_slot_ + 1) % kSlots;
    --used_slots_;
  }
}

void PacketBuffer::clear() {
  first_slot_ = 0;
  used_slots_ = 0;
  datagrams_ = 0;
  read_ = 0;
  used_bytes_ = 0;
}

}  // namespace kernel::net
