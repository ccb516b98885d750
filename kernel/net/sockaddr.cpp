/*
 * Converts between the system calls' address record and a separate address and port. The port
 * changes byte order on the way, while the address is copied as it stands, in network order both
 * ways.
 */
#include "kernel/net/sockaddr.h"

#include "kernel/net/wire.h"

namespace kernel::net {

bool read_sockaddr(const void* record, uint32_t length, uint32_t* address, uint16_t* port) {
  if (record == nullptr || length < 8) return false;
  const auto* p = static_cast<const uint8_t*>(record);
  *port = load_be16(p + 2);
  // Copied bytewise, so the record needs no alignment; bytes 4 to 7 are why 8 are required.
  __builtin_memcpy(address, p + 4, 4);
  return true;
}

void write_sockaddr(void* record, uint32_t* length, uint32_t address, uint16_t port) {
  if (record == nullptr || length == nullptr || *length < kSockaddrSize) return;
  auto* p = static_cast<uint8_t*>(record);
  p[0] = kSockaddrSize;
  p[1] = kAddressFamilyInet;
  store_be16(p + 2, port);
  __builtin_memcpy(p + 4, &address, 4);
  for (int i = 8; i < 16; ++i) p[i] = 0;
  *length = kSockaddrSize;
}

int32_t socket_fstat(fd::StatRecord* record) {
  *record = fd::StatRecord{};
  record->mode = kSocketMode;
  return 0;
}

}  // namespace kernel::net
