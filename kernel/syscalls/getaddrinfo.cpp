/*
 * Turns a host name into a one-node address list, and frees such lists. The node and its socket
 * address record are separate kernel heap blocks, each freed with the alignment and size it was
 * allocated with. Both are allocated after the DNS query, so a failed query has nothing to free.
 */
#include <cstddef>

#include "kernel/heap/global.h"
#include "kernel/lib/utf8.h"
#include "kernel/net/sockaddr.h"
#include "kernel/net/socket.h"
#include "kernel/syscalls/syscalls.h"

namespace kernel::syscalls {

namespace {
constexpr size_t kNameLimit = 254;  // the NUL must come within these bytes
constexpr uint64_t kNodeSize = sizeof(AddrInfo);
// Six 4-byte fields and three 8-byte pointers: 24 + 24.
static_assert(sizeof(AddrInfo) == 48);
}  // namespace

int32_t getaddrinfo(const char* node, const char*, const void*, AddrInfo** result) {
  if (node == nullptr || result == nullptr) return -fd::kEINVAL;
  size_t length = 0;
  while (length < kNameLimit && node[length] != 0) ++length;
  // A 253-byte name stops at its NUL and passes; 254 bytes without a NUL reach the limit.
  if (length == kNameLimit || !lib::valid_utf8(node, length)) return -fd::kEINVAL;
  uint32_t address;
  if (!net::dns_query(node, length, &address)) return -fd::kENOENT;
  auto* record = static_cast<uint8_t*>(heap::global_alloc(1, net::kSockaddrSize));
  auto* info = static_cast<AddrInfo*>(heap::global_alloc(8, kNodeSize));
  if (record == nullptr || info == nullptr) {
    if (record != nullptr) heap::global_dealloc(record, 1, net::kSockaddrSize);
    if (info != nullptr) heap::global_dealloc(info, 8, kNodeSize);
    return -fd::kENOMEM;
  }
  uint32_t record_length = net::kSockaddrSize;
  net::write_sockaddr(record, &record_length, address, 0);
  *info = AddrInfo{};
  // The node's next stays null, which ends the list here and stops freeaddrinfo.
  info->family = net::kAddressFamilyInet;
  info->address_length = net::kSockaddrSize;
  info->address = record;
  *result = info;
  return 0;
}

void freeaddrinfo(AddrInfo* list) {
  while (list != nullptr) {
    // Read before the node that holds it is freed.
    AddrInfo* next = list->next;
    heap::global_dealloc(list->address, 1, net::kSockaddrSize);
    heap::global_dealloc(list, 8, kNodeSize);
    list = next;
  }
}

}  // namespace kernel::syscalls
