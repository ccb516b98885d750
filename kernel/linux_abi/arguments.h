#pragma once
// How the handlers read a call's raw arguments: descriptors, pointers into
// the program's memory (one address space: a pointer is the number), and
// the object a descriptor names.

#include <cstdint>

#include "kernel/fd/fd_table.h"

namespace kernel::linux_abi {

inline int32_t fd_arg(uint64_t a) { return static_cast<int32_t>(a); }

template <typename T>
T* ptr(uint64_t a) {
  return reinterpret_cast<T*>(a);
}

// The object of a descriptor; an empty reference before the table exists
// or for a free descriptor.
inline fd::ObjectRef lookup(int32_t descriptor) {
  fd::FdTable* table = fd::fd_table();
  return table != nullptr ? table->get(descriptor) : fd::ObjectRef();
}

}  // namespace kernel::linux_abi
