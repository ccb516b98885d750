#pragma once
// epoll: an interest list of descriptors, each with the events asked for,
// the program's 64-bit datum and its triggering mode. Readiness comes from
// the objects' poll operation, looked at on every pass (nothing is pushed to
// the list). Level-triggered entries report while ready; edge-triggered
// ones when readiness appears or the object's event sequence moved since
// they last reported, and again after EPOLL_CTL_MOD re-arms them; one-shot
// entries report once until re-armed.

#include <cstdint>

#include "kernel/fd/fd_table.h"
#include "kernel/lib/vector.h"
#include "kernel/sync/spin_lock.h"

namespace kernel::linux_abi {

constexpr uint32_t kEpollIn = 0x1;
constexpr uint32_t kEpollOut = 0x4;
constexpr uint32_t kEpollErr = 0x8;
constexpr uint32_t kEpollHup = 0x10;
constexpr uint32_t kEpollRdHup = 0x2000;
constexpr uint32_t kEpollOneShot = 1u << 30;
constexpr uint32_t kEpollEt = 1u << 31;
constexpr int32_t kEpollCtlAdd = 1;
constexpr int32_t kEpollCtlDel = 2;
constexpr int32_t kEpollCtlMod = 3;

struct [[gnu::packed]] EpollEvent {
  uint32_t events;
  uint64_t data;
};
static_assert(sizeof(EpollEvent) == 12);

class EpollObject final : public fd::FileObject {
 public:
  [[nodiscard]] fd::ObjectKind kind() const override { return fd::ObjectKind::Epoll; }
  int64_t read(void*, uint64_t) override { return -fd::kEINVAL; }
  int64_t write(const void*, uint64_t) override { return -fd::kEINVAL; }
  int64_t read_nonblocking(void*, uint64_t) override { return -fd::kEINVAL; }
  int64_t write_nonblocking(const void*, uint64_t) override { return -fd::kEINVAL; }
  // Readable when a pass would report something.
  int16_t poll(int16_t events) override;

  // EPOLL_CTL_ADD, _MOD and _DEL for descriptor fd of table: -17 adding one
  // twice, -2 changing or removing one not listed, -9 for a closed
  // descriptor, -22 for the epoll descriptor itself, -28 out of memory.
  [[nodiscard]] int32_t control(fd::FdTable* table, int32_t op, int32_t fd, const EpollEvent* event);
  // One pass: up to max events written to out; entries whose descriptor was
  // closed (or now names another object) leave the list. *unannounced tells
  // whether a listed object cannot announce its readiness (the console).
  [[nodiscard]] int32_t collect(fd::FdTable* table, EpollEvent* out, int32_t max, bool* unannounced);

 private:
  struct Interest {
    int32_t fd = -1;
    fd::FileObject* object = nullptr;  // one reference held
    uint32_t events = 0;
    uint64_t data = 0;
    uint64_t last_sequence = 0;
    uint32_t last_ready = 0;
    bool armed = true;
  };
  [[nodiscard]] int32_t change(fd::FdTable* table, int32_t op, int32_t fd, const EpollEvent* event);
  [[nodiscard]] size_t find(int32_t fd) const;
  void drop(size_t at);

  sync::SpinLock lock_;
  lib::Vector<Interest> interests_;

 public:
  ~EpollObject() override;
};

// Readiness bits of an object for the events of an interest (poll's bits
// and epoll's agree for these).
[[nodiscard]] uint32_t epoll_ready(fd::FileObject* object, uint32_t events);

}  // namespace kernel::linux_abi
