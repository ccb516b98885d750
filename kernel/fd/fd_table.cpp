#include "kernel/fd/fd_table.h"

#include <atomic>

namespace kernel::fd {

namespace {
std::atomic<FdTable*> machine_table{nullptr};
std::atomic<void (*)()> readiness_notifier{nullptr};

bool in_range(int32_t fd) { return fd >= 0 && fd < kDescriptorCount; }
}  // namespace

FdTable::~FdTable() {
  for (FileObject*& slot : slots_) {
    if (slot != nullptr) slot->drop();
    slot = nullptr;
  }
}

int32_t FdTable::insert_from(int32_t lowest, FileObject* object) {
  {
    sync::SpinGuard guard(lock_);
    for (int32_t fd = lowest < 0 ? 0 : lowest; fd < kDescriptorCount; ++fd) {
      if (slots_[fd] != nullptr) continue;
      slots_[fd] = object;
      flags_[fd] = 0;
      return fd;
    }
  }
  object->drop();
  return -kEMFILE;
}

int32_t FdTable::insert_at(int32_t fd, FileObject* object, uint32_t flags) {
  if (!in_range(fd)) {
    object->drop();
    return -kEBADF;
  }
  FileObject* old;
  {
    sync::SpinGuard guard(lock_);
    old = slots_[fd];
    slots_[fd] = object;
    flags_[fd] = flags;
  }
  // Dropped outside the lock: the last reference runs a destructor.
  if (old != nullptr) old->drop();
  return fd;
}

ObjectRef FdTable::get(int32_t fd) {
  if (!in_range(fd)) return ObjectRef();
  sync::SpinGuard guard(lock_);
  FileObject* object = slots_[fd];
  if (object == nullptr) return ObjectRef();
  object->retain();
  return ObjectRef(object);
}

ObjectRef FdTable::take(int32_t fd) {
  if (!in_range(fd)) return ObjectRef();
  sync::SpinGuard guard(lock_);
  FileObject* object = slots_[fd];
  slots_[fd] = nullptr;
  flags_[fd] = 0;
  return ObjectRef(object);
}

bool FdTable::flags(int32_t fd, uint32_t* out) {
  if (!in_range(fd)) return false;
  sync::SpinGuard guard(lock_);
  if (slots_[fd] == nullptr) return false;
  *out = flags_[fd];
  return true;
}

bool FdTable::update_flags(int32_t fd, uint32_t clear, uint32_t set) {
  if (!in_range(fd)) return false;
  sync::SpinGuard guard(lock_);
  if (slots_[fd] == nullptr) return false;
  flags_[fd] = (flags_[fd] & ~clear) | set;
  return true;
}

uint32_t FdTable::open_count() {
  sync::SpinGuard guard(lock_);
  uint32_t n = 0;
  for (FileObject* slot : slots_) n += slot != nullptr ? 1 : 0;
  return n;
}

void notify_readiness() {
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
