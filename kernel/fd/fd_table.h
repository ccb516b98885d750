#pragma once
// The descriptor table: descriptor numbers 0 to 4095 mapped to shared
// FileObjects. The status flags (O_NONBLOCK, O_APPEND, the access mode) are
// the objects', shared by duplicates as on Linux. One spin lock guards the
// slots; it is held for slot scans, reads and writes and reference
// increments, never while an operation runs.

#include <cstdint>

#include "kernel/fd/file_object.h"
#include "kernel/sync/spin_lock.h"

namespace kernel::fd {

constexpr int32_t kDescriptorCount = 4096;
// New descriptors are never given numbers below this: 0 to 2 are the
// console's and are not reused after they are closed.
constexpr int32_t kFirstFreeDescriptor = 3;

class FdTable {
 public:
  // An empty table (no slot occupied).
  FdTable() = default;
  FdTable(const FdTable&) = delete;
  FdTable& operator=(const FdTable&) = delete;
  ~FdTable();

  // Installs object (taking over its one reference) in the lowest free
  // slot from 3. -24 when none is free (the reference is dropped,
  // destroying the object).
  [[nodiscard]] int32_t insert(FileObject* object) { return insert_from(kFirstFreeDescriptor, object); }
  // The same from slot lowest upwards (the Linux layer's dup).
  [[nodiscard]] int32_t insert_from(int32_t lowest, FileObject* object);
  // Installs object in slot fd (0..4095), replacing what was there as a
  // close of fd would (dup2); takes over object's reference. -9 for a
  // number out of range.
  [[nodiscard]] int32_t insert_at(int32_t fd, FileObject* object);
  // A reference to the object of fd, or an empty one for a number out of
  // range or an empty slot.
  [[nodiscard]] ObjectRef get(int32_t fd);
  // Empties slot fd (the number is free again at once) and, when it was
  // the object's last descriptor, runs the object's close: its result, else
  // 0. -9 for an empty slot or a number out of range. The slot's reference
  // goes when this returns; a call still running keeps the object alive.
  [[nodiscard]] int32_t close(int32_t fd);
  // Closes every descriptor whose object is of kind (the disk files at exit,
  // so that what they wrote is published and unlinked files are released).
  void close_all(ObjectKind kind);
  // The status flags of fd's object; false for an empty slot or a number
  // out of range.
  [[nodiscard]] bool flags(int32_t fd, uint32_t* out);
  // Sets or clears status flags of fd's object (for every descriptor that
  // names it); false when the slot is empty or out of range.
  [[nodiscard]] bool update_flags(int32_t fd, uint32_t clear, uint32_t set);
  // Occupied slots (the heartbeat's figure).
  [[nodiscard]] uint32_t open_count();

 private:
  // Drops a slot's reference, closing the object when the slot held its
  // last descriptor. Never under lock_: close may block.
  static int32_t vacate(FileObject* object);

  sync::SpinLock lock_;
  FileObject* slots_[kDescriptorCount] = {};
};

// The machine's table; null before boot creates it.
[[nodiscard]] FdTable* fd_table();
// Boot: creates the table with the three console objects in slots 0 to 2
// (replacing a table that existed) and prints "Dorvani: FD table
// initialized". Stops the machine when the allocation fails.
void init_fd_table();
// Installs object (taking over its reference) in the machine's table: the
// new descriptor, or -24 when there is no table or no free slot.
[[nodiscard]] int32_t install(FileObject* object);
// Installs table as the machine's (tests and boot); returns the previous one.
FdTable* install_fd_table(FdTable* table);

}  // namespace kernel::fd
