#pragma once
// What every socket object shares: the socket address record of the system
// calls (16 bytes: length 16, family 3, the port and the address in network
// order, 8 zero bytes) and the stat record of a socket.

#include <cstdint>

#include "kernel/fd/records.h"

namespace kernel::net {

constexpr uint32_t kSockaddrSize = 16;
constexpr uint8_t kAddressFamilyInet = 3;
constexpr uint32_t kSocketMode = 0xC1B6;  // a socket, permissions 0666

// Reads the port (host order) and the address (network order) of a record
// that is not null and given as at least 8 bytes long; the family is not
// looked at. False otherwise.
[[nodiscard]] bool read_sockaddr(const void* record, uint32_t length, uint32_t* address, uint16_t* port);
// Writes a whole record and sets *length to 16 when both pointers are
// given and *length is at least 16; otherwise writes nothing.
void write_sockaddr(void* record, uint32_t* length, uint32_t address, uint16_t port);
// Zeros but the mode.
int32_t socket_fstat(fd::StatRecord* record);

}  // namespace kernel::net
