/*
 * Maps descriptor numbers to reference-counted objects and holds the machine's table and readiness
 * notifier in atomics. An object enters a slot with one reference and one descriptor count;
 * leaving it goes through vacate, which undoes both. The methods change slots under lock_ but call
 * vacate after releasing it, since close may block.
 */
#include "kernel/fd/fd_table.h"

#include <atomic>

namespace kernel::fd {

namespace {
std::atomic<FdTable*> machine_table{nullptr};
std::atomic<void (*)()> readiness_notifier{nullptr};

bool in_range(int32_t fd) { return fd >= 0 && fd < kDescriptorCount; }
}  // namespace

// Takes no lock, so nobody else may still be using the table.
FdTable::~FdTable() {
  for (FileObject*& slot : slots_) {
    if (slot != nullptr) (void)vacate(slot);
    slot = nullptr;
  }
}

int32_t FdTable::vacate(FileObject* object) {
  // close needs a living object, so it runs before the slot's reference goes.
  int32_t result = object->detach_descriptor() ? object->close() : 0;
  object->drop();
  return result;
}

int32_t FdTable::insert_from(int32_t lowest, FileObject* object) {
  {
    sync::SpinGuard guard(lock_);
    // A negative lowest starts at 0; one of 4096 or more finds no slot and ends in -24.
    for (int32_t fd = lowest < 0 ? 0 : lowest; fd < kDescriptorCount; ++fd) {
      if (slots_[fd] != nullptr) continue;
      object->attach_descriptor();
      slots_[fd] = object;
      return fd;
    }
  }
  object->drop();
  return -kEMFILE;
}

int32_t FdTable::insert_at(int32_t fd, FileObject* object) {
  if (!in_range(fd)) {
    object->drop();
    return -kEBADF;
  }
  FileObject* old;
  // Counted before old is vacated: putting an object over itself goes from 1 descriptor to 2 and
  // back to 1, so close does not run.
  object->attach_descriptor();
  {
    sync::SpinGuard guard(lock_);
    old = slots_[fd];
    slots_[fd] = object;
  }
  // Outside the lock: a close or a destructor may block. Its result is
  // not the caller's, as with dup2 on Linux.
  if (old != nullptr) (void)vacate(old);
  return fd;
}

ObjectRef FdTable::get(int32_t fd) {
  if (!in_range(fd)) return ObjectRef();
  sync::SpinGuard guard(lock_);
  FileObject* object = slots_[fd];
  if (object == nullptr) return ObjectRef();
  // Taken under the lock; otherwise a close on another thread could destroy the object first.
  object->retain();
  return ObjectRef(object);
}

int32_t FdTable::close(int32_t fd) {
  if (!in_range(fd)) return -kEBADF;
  FileObject* object;
  {
    sync::SpinGuard guard(lock_);
    object = slots_[fd];
    slots_[fd] = nullptr;
  }
  return object != nullptr ? vacate(object) : -kEBADF;
}

void FdTable::close_all(ObjectKind kind) {
  // The lock is taken anew for each slot, so a descriptor installed behind the scan stays open.
  for (int32_t fd = 0; fd < kDescriptorCount; ++fd) {
    FileObject* object = nullptr;
    {
      sync::SpinGuard guard(lock_);
      if (slots_[fd] != nullptr && slots_[fd]->kind() == kind) {
        object = slots_[fd];
        slots_[fd] = nullptr;
      }
    }
    if (object != nullptr) (void)vacate(object);
  }
}

bool FdTable::flags(int32_t fd, uint32_t* out) {
  if (!in_range(fd)) return false;
  sync::SpinGuard guard(lock_);
  if (slots_[fd] == nullptr) return false;
  *out = slots_[fd]->status_flags();
  return true;
}

bool FdTable::update_flags(int32_t fd, uint32_t clear, uint32_t set) {
  if (!in_range(fd)) return false;
  sync::SpinGuard guard(lock_);
  if (slots_[fd] == nullptr) return false;
  slots_[fd]->update_status_flags(clear, set);
  return true;
}

uint32_t FdTable::open_count() {
  sync::SpinGuard guard(lock_);
  uint32_t n = 0;
  for (FileObject* slot : slots_) n += slot != nullptr ? 1 : 0;
  return n;
}

void notify_readiness() {
  // Loaded once, so the pointer tested is the one called.
  if (void (*notifier)() = readiness_notifier.load(); notifier != nullptr) notifier();
}

void set_readiness_notifier(void (*notifier)()) { readiness_notifier.store(notifier); }

FdTable* fd_table() { return machine_table.load(); }

int32_t install(FileObject* object) {
  FdTable* table = fd_table();
  if (table != nullptr) return table->insert(object);
  object->drop();
  return -kEMFILE;
}

FdTable* install_fd_table(FdTable* table) { return machine_table.exchange(table); }

}  // namespace kernel::fd
