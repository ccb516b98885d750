/*
 * Keeps two small fixed tables, one of known link addresses and one of requests already sent, both
 * searched from the front. fill joins them: learning an address also ends its pending request.
 * Expired entries are not swept out; lookup and size pass over them, and fill reuses their slots.
 */
#include "kernel/net/neighbours.h"

namespace kernel::net {

void NeighbourCache::fill(Ipv4Address ip, MacAddress mac, uint64_t now_us) {
  Entry* slot = nullptr;
  for (Entry& e : entries_) {
    if (e.used && e.ip == ip) {
      slot = &e;
      break;
    }
  }
  if (slot == nullptr) {
    for (Entry& e : entries_) {
      if (!e.used || e.expires_at <= now_us) {
        slot = &e;
        break;
      }
    }
  }
  // Each fill sets the same lifetime, so the earliest expiry marks the entry that was refreshed
  // longest ago.
  if (slot == nullptr) {
    slot = &entries_[0];
    for (Entry& e : entries_) {
      if (e.expires_at < slot->expires_at) slot = &e;
    }
  }
  *slot = Entry{ip, mac, now_us + kLifetimeUs, true};
  for (Pending& p : pending_) {
    if (p.used && p.ip == ip) p.used = false;
  }
}

bool NeighbourCache::lookup(Ipv4Address ip, uint64_t now_us, MacAddress* out) const {
  for (const Entry& e : entries_) {
    if (e.used && e.ip == ip && e.expires_at > now_us) {
      *out = e.mac;
      return true;
    }
  }
  return false;
}

bool NeighbourCache::request_due(Ipv4Address ip, uint64_t now_us) {
  Pending* slot = nullptr;
  for (Pending& p : pending_) {
    if (p.used && p.ip == ip) {
      // A request sent at 5,000,000 blocks the next one until 6,000,000. If the clock reads
      // earlier than sent_at, the subtraction wraps, and the second test lets the request go out.
      if (now_us - p.sent_at < kRequestIntervalUs && now_us >= p.sent_at) return false;
      slot = &p;
      break;
    }
  }
  if (slot == nullptr) {
    for (Pending& p : pending_) {
      if (!p.used) {
        slot = &p;
        break;
      }
    }
  }
  if (slot == nullptr) {
    slot = &pending_[0];
    for (Pending& p : pending_) {
      if (p.sent_at < slot->sent_at) slot = &p;
    }
  }
  *slot = Pending{ip, now_us, true};
  return true;
}

void NeighbourCache::flush() {
  for (Entry& e : entries_) e = Entry{};
  for (Pending& p : pending_) p = Pending{};
}

size_t NeighbourCache::size(uint64_t now_us) const {
  size_t n = 0;
  for (const Entry& e : entries_) n += e.used && e.expires_at > now_us ? 1 : 0;
  return n;
}

}  // namespace kernel::net
