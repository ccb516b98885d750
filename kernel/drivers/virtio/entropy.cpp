/*
 * Fetches random bytes from a virtio device by polling, one request at a time, through queue 0 and
 * a one-page buffer. init_entropy has to succeed first: it negotiates, creates the queue,
 * allocates the buffer and then publishes the global that the other functions test.
 * read_entropy_device holds the device's lock for the whole read, cuts it into requests of at most
 * a page and copies each answer out. One failed request marks the device broken, and later reads
 * are refused.
 */
#include "kernel/drivers/virtio/entropy.h"

#include <new>

#include "kernel/arch/x86_64/cpu.h"
#include "kernel/clock/clock.h"
#include "kernel/hal/dma.h"
#include "kernel/sched/scheduler.h"
#include "kernel/sync/spin_lock.h"

namespace kernel::drivers::virtio {

namespace {
constexpr uint16_t kEntropyQueueSize = 8;
constexpr uint32_t kPausePolls = 2000;
// A device that has not answered within this long is taken for broken.
constexpr uint64_t kAnswerLimitNs = 2'000'000'000;

struct EntropyDevice {
  explicit EntropyDevice(const PciTransport& windows) : transport(windows) {}
  Transport transport;
  VirtQueue* queue = nullptr;
  hal::DmaRegion buffer{0, nullptr};  // one page the device fills
  sync::SpinLock lock;
  bool broken = false;
};
EntropyDevice* device = nullptr;

// One request: up to a page of bytes into the device buffer; the count the
// device wrote, 0 on failure.
uint32_t request(EntropyDevice& d, uint32_t wanted) {
  Buffer b{d.buffer.physical, wanted};
  uint16_t token;
  QueueError error;
  if (!d.queue->add(nullptr, 0, &b, 1, &token, &error)) return 0;
  if (d.queue->should_notify()) d.transport.notify(0);
  uint64_t start = clock::monotonic_ns();
  for (uint32_t polls = 0; !d.queue->can_pop(); ++polls) {
    if (clock::monotonic_ns() - start > kAnswerLimitNs) return 0;
    if (polls < kPausePolls || !sched::scheduler_running()) {
      arch::x86_64::pause();
    } else {
      sched::reschedule();
    }
  }
  Completion c;
  if (!d.queue->pop_used(&c, &error) || c.token != token) return 0;
  return c.length;
}
}  // namespace

bool init_entropy(const PciTransport& windows, const char** reason) {
  auto* d = new (std::nothrow) EntropyDevice(windows);
  if (d == nullptr) {
    *reason = "out of memory";
    return false;
  }
  uint64_t accepted = 0;
  TransportError error;
  QueueError queue_error = QueueError::Full;
  QueueHandle handle;
  // The || runs negotiate first, so accepted is filled in before the event index choice is taken
  // from it.
  if (!d->transport.negotiate(kFeatureVersion1 | kFeatureEventIndex, &accepted, &error) ||
      !virtqueue_create(d->transport, 0, kEntropyQueueSize, false, (accepted & kFeatureEventIndex) != 0,
                        &handle, &error, &queue_error)) {
    *reason = error == TransportError::Queue ? error_text(queue_error) : error_text(error);
    d->transport.fail();
    delete d;
    return false;
  }
  d->queue = handle.queue;
  d->buffer = hal::dma_alloc(1, hal::Direction::FromDevice);
  d->transport.driver_ok();
  // Published last, so a non-null device has its queue and buffer.
  device = d;
  return true;
}

bool entropy_device_ready() { return device != nullptr && !device->broken; }

bool read_entropy_device(void* buffer, uint64_t length) {
  if (device == nullptr) return false;
  sync::SpinGuard guard(device->lock);
  if (device->broken) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  for (uint64_t done = 0; done < length;) {
    uint64_t left = length - done;
    // A length of 5,000 asks for 4,096 and then 904. A short answer only moves done on by what
    // came, and the loop asks for the rest.
    uint32_t got = request(*device, left < 4096 ? static_cast<uint32_t>(left) : 4096);
    if (got == 0) {
      // A request left in flight may still be written: the device is not
      // used again.
      device->broken = true;
      return false;
    }
    // got cannot exceed what was asked for, because pop_used cuts the device's claimed length to
    // the chain's writable bytes.
    for (uint32_t i = 0; i < got; ++i) out[done + i] = device->buffer.virt[i];
    done += got;
  }
  return true;
}

}  // namespace kernel::drivers::virtio
