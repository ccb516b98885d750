#pragma once
// A queue of datagrams: up to 32 of them, their bytes in one ring of 65,535
// bytes. A datagram's bytes are contiguous: when one does not fit between
// the ring's write position and its end, a filler takes the rest of the
// ring (and a slot) and the datagram starts at the ring's beginning.
// Fillers are never seen by readers. Not thread-safe.

#include <cstddef>
#include <cstdint>

#include "kernel/net/wire.h"

namespace kernel::net {

// The far end of a datagram: its address and port.
struct Endpoint {
  Ipv4Address address;
  uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

class PacketBuffer {
 public:
  static constexpr size_t kSlots = 32;
  static constexpr size_t kPayloadSize = 65535;

  PacketBuffer() = default;
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;
  ~PacketBuffer() { delete[] ring_; }

  // Allocates the ring, zero-filled; false when memory ran out.
  [[nodiscard]] bool init();

  // Queues a datagram of the two pieces' bytes; false when no slot is free
  // or the ring has no room for it (it is not queued).
  [[nodiscard]] bool push(const Endpoint& endpoint, Bytes first, Bytes second = Bytes{});
  // The oldest datagram; false when none is queued. The bytes stay valid
  // until the next pop, push or clear.
  [[nodiscard]] bool peek(Endpoint* endpoint, Bytes* data) const;
  void pop();
  void clear();

  [[nodiscard]] bool empty() const { return datagrams_ == 0; }
  [[nodiscard]] size_t size() const { return datagrams_; }
  // Whether a datagram (of any size that fits) could take a slot now.
  [[nodiscard]] bool has_free_slot() const { return used_slots_ < kSlots; }
  // Whether a datagram of size bytes could ever fit the ring.
  [[nodiscard]] static bool fits_at_all(size_t size) { return size <= kPayloadSize; }

 private:
  struct Slot {
    Endpoint endpoint;
    size_t offset = 0;
    size_t size = 0;
    bool filler = false;
  };
  void drop_fillers();

  Slot slots_[kSlots];
  size_t first_slot_ = 0;
  size_t used_slots_ = 0;  // fillers included
  size_t datagrams_ = 0;
  uint8_t* ring_ = nullptr;
  size_t read_ = 0;  // ring offset of the oldest byte in use
  size_t used_bytes_ = 0;
};

}  // namespace kernel::net
