/*
 * Collects the fragments of a datagram in one of a few slots until its payload is whole. add finds
 * or claims the slot, checks the fragment against what the slot already holds, copies its bytes
 * and marks its 8-byte blocks in a bitmap. A finished slot keeps its buffer, because the caller's
 * view points into it, and is freed at the start of the next add or by expire.
 */
#include "kernel/net/reassembly.h"

namespace kernel::net {

void Reassembler::reset(Slot* slot) {
  slot->used = false;
  slot->done = false;
  slot->total = 0;
  slot->data = lib::Vector<uint8_t>();
  // A bit left set would count a block of the next datagram as arrived.
  for (uint8_t& b : slot->blocks) b = 0;
}

Reassembler::Slot* Reassembler::slot_for(const Ipv4Header& f, uint64_t now_us) {
  Slot* free_slot = nullptr;
  Slot* oldest = &slots_[0];
  for (Slot& s : slots_) {
    if (s.used && s.source == f.source && s.destination == f.destination && s.protocol == f.protocol &&
        s.identification == f.identification) {
      return &s;
    }
    // The search goes on past a free slot, since the matching one may come later.
    if (!s.used && free_slot == nullptr) free_slot = &s;
    if (s.started_at < oldest->started_at) oldest = &s;
  }
  // With every slot taken, the datagram that started first is given up for the new one.
  Slot* s = free_slot != nullptr ? free_slot : oldest;
  reset(s);
  s->used = true;
  s->source = f.source;
  s->destination = f.destination;
  s->protocol = f.protocol;
  s->identification = f.identification;
  s->started_at = now_us;
  return s;
}

bool Reassembler::add(const Ipv4Header& f, uint64_t now_us, Bytes* payload) {
  for (Slot& s : slots_) {
    if (s.done) reset(&s);
  }
  size_t offset = f.fragment_offset;
  size_t size = f.payload.size;
  size_t end = offset + size;
  Slot* s = slot_for(f, now_us);
  // Only the last fragment may end off an 8-byte boundary; any other would leave a block partly
  // filled yet marked.
  bool malformed = end > kMaxPayload || (f.more_fragments && (size == 0 || size % 8 != 0));
  if (!f.more_fragments) {
    // data.size() is the furthest end seen so far, so a last fragment ending before it contradicts
    // the earlier ones.
    malformed = malformed || (s->total != 0 && s->total != end) || s->data.size() > end;
  } else {
    malformed = malformed || (s->total != 0 && end > s->total);
  }
  if (malformed) {
    reset(s);
    return false;
  }
  // Offset 1480 with 1480 bytes covers blocks 185 up to, not including, 370. A last fragment of
  // 100 bytes at 2960 ends at 3060 and rounds up to block 383.
  size_t first = offset / 8, last = (end + 7) / 8;
  size_t present = 0;
  for (size_t b = first; b < last; ++b) present += has_block(*s, b) ? 1 : 0;
  if (present != 0) {
    // An exact repeat changes nothing; a partial overlap could rewrite
    // bytes already checked by a layer above, so the datagram goes.
    if (present != last - first) reset(s);
    return false;
  }
  if (!f.more_fragments) s->total = end;
  if (s->data.size() < end && !s->data.resize(end)) {
    reset(s);
    return false;
  }
  for (size_t i = 0; i < size; ++i) s->data[offset + i] = f.payload.data[i];
  for (size_t b = first; b < last; ++b)
    s->blocks[b / 8] = static_cast<uint8_t>(s->blocks[b / 8] | 1u << (b % 8));
  if (s->total == 0 && f.more_fragments) return false;
  size_t needed = (s->total + 7) / 8;
  for (size_t b = 0; b < needed; ++b) {
    if (!has_block(*s, b)) return false;
  }
  s->done = true;
  *payload = Bytes{s->data.data(), s->total};
  return true;
}

void Reassembler::expire(uint64_t now_us) {
  for (Slot& s : slots_) {
    // The age counts from the first fragment, and later ones do not extend it.
    if (s.done || (s.used && now_us - s.started_at >= kTimeoutUs)) reset(&s);
  }
}

size_t Reassembler::in_progress() const {
  size_t n = 0;
  for (const Slot& s : slots_) n += s.used && !s.done ? 1 : 0;
  return n;
}

}  // namespace kernel::net
