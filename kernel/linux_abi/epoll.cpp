/*
 * Keeps the interest list behind an epoll descriptor and works out what to report from it. control
 * edits the list through change, while collect and poll walk it and ask each object through
 * epoll_ready; lock_ guards the list in all of them. An entry owns a reference to its object,
 * taken when it is added and given back by drop or the destructor. Closed descriptors are noticed
 * lazily, when collect or change next meets their entry.
 */
#include "kernel/linux_abi/epoll.h"

namespace kernel::linux_abi {

namespace {
constexpr uint32_t kAlwaysReported = kEpollErr | kEpollHup;
// Leaves out the mode bits 30 and 31. What remains fits in 16 bits, so the narrowing for poll
// loses nothing.
constexpr uint32_t kReadinessBits = kEpollIn | kEpollOut | kEpollErr | kEpollHup | kEpollRdHup | 0x2;
}  // namespace

// The answer passes through uint16_t so that a set top bit is not sign-extended, and is masked
// again in case the object reports more than was asked.
uint32_t epoll_ready(fd::FileObject* object, uint32_t events) {
  auto asked = static_cast<int16_t>((events | kAlwaysReported) & kReadinessBits);
  auto ready = static_cast<uint16_t>(object->poll(asked));
  return ready & (events | kAlwaysReported) & kReadinessBits;
}

EpollObject::~EpollObject() {
  for (Interest& interest : interests_) interest.object->drop();
}

// Returns size() when fd is not listed. The caller holds lock_.
size_t EpollObject::find(int32_t fd) const {
  for (size_t i = 0; i < interests_.size(); ++i) {
    if (interests_[i].fd == fd) return i;
  }
  return interests_.size();
}

void EpollObject::drop(size_t at) {
  interests_[at].object->drop();
  interests_.erase(at);
}

// change has released lock_ by the time the waiters are notified, so a woken pass can take it.
int32_t EpollObject::control(fd::FdTable* table, int32_t op, int32_t fd, const EpollEvent* event) {
  int32_t result = change(table, op, fd, event);
  // A waiter looks again: what an added or re-armed entry finds ready now
  // is reported at once (a re-arm is how a program wakes another thread's
  // wait, without writing anything).
  if (result == 0 && op != kEpollCtlDel) fd::notify_readiness();
  return result;
}

int32_t EpollObject::change(fd::FdTable* table, int32_t op, int32_t fd, const EpollEvent* event) {
  fd::ObjectRef object = table->get(fd);
  if (!object) return -fd::kEBADF;
  // Listing itself would make poll ask this same object and spin on the lock_ it already holds.
  if (object.get() == this) return -fd::kEINVAL;
  if (op != kEpollCtlDel && event == nullptr) return -fd::kEINVAL;
  sync::SpinGuard guard(lock_);
  size_t at = find(fd);
  // The entry's reference keeps its object alive, so no new object can have the same address and
  // comparing pointers is enough to spot a reused number.
  bool listed = at < interests_.size() && interests_[at].object == object.get();
  if (at < interests_.size() && !listed) {
    // The number was closed and now names another object: the old entry
    // went with its descriptor.
    drop(at);
    at = interests_.size();
  }
  switch (op) {
    case kEpollCtlAdd: {
      if (listed) return -fd::kEEXIST;
      Interest interest;
      interest.fd = fd;
      interest.object = object.get();
      interest.events = event->events;
      interest.data = event->data;
      // last_ready stays 0, so an edge-triggered entry that is ready already is reported on the
      // first pass.
      interest.last_sequence = object->event_sequence();
      // On success the entry takes over the reference through leak; on failure the ObjectRef still
      // has it.
      if (!interests_.push_back(interest)) return -fd::kENOSPC;
      (void)object.leak();
      return 0;
    }
    case kEpollCtlMod: {
      if (!listed) return -fd::kENOENT;
      Interest& interest = interests_[at];
      interest.events = event->events;
      interest.data = event->data;
      // Re-armed: what is ready now is reported once more, edge or not.
      interest.armed = true;
      interest.last_ready = 0;
      return 0;
    }
    case kEpollCtlDel:
      if (!listed) return -fd::kENOENT;
      drop(at);
      return 0;
    default:
      return -fd::kEINVAL;
  }
}

int32_t EpollObject::collect(fd::FdTable* table, EpollEvent* out, int32_t max, bool* unannounced) {
  *unannounced = false;
  int32_t n = 0;
  sync::SpinGuard guard(lock_);
  // The index moves on only after the stale check, because drop puts another entry at i. Entries
  // past a full output are not looked at, so their edges stay for a later pass.
  for (size_t i = 0; i < interests_.size() && n < max;) {
    Interest& interest = interests_[i];
    fd::ObjectRef current = table->get(interest.fd);
    if (current.get() != interest.object) {
      drop(i);
      continue;
    }
    ++i;
    if (interest.object->kind() == fd::ObjectKind::Console) *unannounced = true;
    if (!interest.armed) continue;
    uint32_t ready = epoll_ready(interest.object, interest.events);
    uint64_t sequence = interest.object->event_sequence();
    bool report;
    if ((interest.events & kEpollEt) != 0) {
      // With kEpollIn remembered, kEpollIn again with the same sequence is not fresh; an added
      // kEpollOut or a moved sequence is.
      bool fresh = (ready & ~interest.last_ready) != 0 || sequence != interest.last_sequence;
      report = ready != 0 && fresh;
      // Stored even when nothing is reported: once readiness goes away this becomes 0, and its
      // return counts as an edge.
      interest.last_ready = ready;
      interest.last_sequence = sequence;
    } else {
      report = ready != 0;
    }
    if (!report) continue;
    if ((interest.events & kEpollOneShot) != 0) interest.armed = false;
    out[n].events = ready;
    out[n].data = interest.data;
    ++n;
  }
  return n;
}

int16_t EpollObject::poll(int16_t events) {
  if ((events & fd::kPOLLIN) == 0) return 0;
  sync::SpinGuard guard(lock_);
  for (Interest& interest : interests_) {
    if (interest.armed && epoll_ready(interest.object, interest.events) != 0) return fd::kPOLLIN;
  }
  return 0;
}

}  // namespace kernel::linux_abi
