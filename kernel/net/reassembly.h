#pragma once
// Reassembly of fragmented IPv4 datagrams: a few datagrams at a time, each
// keyed by source, destination, protocol and identification, collected in
// 8-byte blocks until the last fragment and every block before it are in.
// A fragment that partly overlaps what arrived, reaches past 65,535 bytes
// or disagrees on the datagram's end drops its whole datagram; one that
// brings nothing new (a repeat) is ignored, so bytes once in never change. Unfinished datagrams are dropped
// after ten seconds. Not thread-safe: the network lock guards it.

#include <cstddef>
#include <cstdint>

#include "kernel/lib/vector.h"
#include "kernel/net/packets.h"

namespace kernel::net {

class Reassembler {
 public:
  static constexpr size_t kSlots = 4;
  static constexpr uint64_t kTimeoutUs = 10'000'000;
  static constexpr size_t kMaxPayload = kIpv4MaxSize - kIpv4HeaderSize;

  // Takes one fragment (is_fragment() holds). When it completes its
  // datagram, returns true and sets *payload to the whole payload, which
  // stays valid until the next call of add or expire.
  [[nodiscard]] bool add(const Ipv4Header& fragment, uint64_t now_us, Bytes* payload);
  // Drops the datagrams older than the timeout.
  void expire(uint64_t now_us);
  [[nodiscard]] size_t in_progress() const;

 private:
  static constexpr size_t kBlocks = (kMaxPayload + 7) / 8;
  struct Slot {
    bool used = false;
    bool done = false;  // handed out whole; freed at the next call
    Ipv4Address source;
    Ipv4Address destination;
    uint8_t protocol = 0;
    uint16_t identification = 0;
    uint64_t started_at = 0;
    size_t total = 0;  // payload size, known once the last fragment came; 0 until then
    lib::Vector<uint8_t> data;
    uint8_t blocks[(kBlocks + 7) / 8] = {};
  };
  Slot* slot_for(const Ipv4Header& fragment, uint64_t now_us);
  static void reset(Slot* slot);
  static bool has_block(const Slot& slot, size_t block) {
    return (slot.blocks[block / 8] >> (block % 8)) & 1;
  }

  Slot slots_[kSlots];
};

}  // namespace kernel::net
