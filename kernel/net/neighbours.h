#pragma once
// The ARP cache: IPv4 addresses of the local network with their link
// addresses, learnt from ARP (and from the sources of IPv4 packets), each
// good for a minute; and the requests in flight, so that one address is
// asked for at most once a second however many packets wait for it.
// Not thread-safe: the network lock guards it.

#include <cstddef>
#include <cstdint>

#include "kernel/net/wire.h"

namespace kernel::net {

class NeighbourCache {
 public:
  static constexpr size_t kEntries = 16;
  static constexpr size_t kPendingEntries = 8;
  static constexpr uint64_t kLifetimeUs = 60'000'000;
  static constexpr uint64_t kRequestIntervalUs = 1'000'000;

  // Records (or refreshes) ip at mac; when the cache is full the entry
  // closest to expiry makes room.
  void fill(Ipv4Address ip, MacAddress mac, uint64_t now_us);
  // The link address of ip when known and not expired.
  [[nodiscard]] bool lookup(Ipv4Address ip, uint64_t now_us, MacAddress* out) const;
  // Whether a request for ip may go out now; true also records it as sent.
  [[nodiscard]] bool request_due(Ipv4Address ip, uint64_t now_us);
  // Forgets everything (the interface's addresses changed).
  void flush();
  [[nodiscard]] size_t size(uint64_t now_us) const;

 private:
  struct Entry {
    Ipv4Address ip;
    MacAddress mac;
    uint64_t expires_at = 0;
    bool used = false;
  };
  struct Pending {
    Ipv4Address ip;
    uint64_t sent_at = 0;
    bool used = false;
  };
  Entry entries_[kEntries];
  Pending pending_[kPendingEntries];
};

}  // namespace kernel::net
