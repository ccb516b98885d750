// The machine's disk: the virtio block device that pci::scan found,
// brought up once by boot.

#include <new>

#include "kernel/arch/x86_64/cpu.h"
#include "kernel/arch/x86_64/panic.h"
#include "kernel/hal/dma.h"
#include "kernel/io/blk_mq.h"
#include "kernel/logging/kprint.h"
#include "kernel/mm/program_memory.h"
#include "kernel/sched/core_local.h"
#include "kernel/sched/scheduler.h"

namespace kernel::io::blk_mq {

namespace {
namespace virtio = drivers::virtio;

// Writes that large go through the bounce buffer in one piece.
constexpr uint64_t kBouncePages = 64;

// Set near the end of init_disk, once the device is running; null until then.
BlockDevice* the_disk = nullptr;
// One lock for every queue, since they all notify through the same Transport.
sync::SpinLock notify_lock;

template <typename... Args>
[[noreturn]] void stop(const char* templ, Args... args) {
  lib::FixedBuffer<160> text;
  lib::format(text.sink(), templ, args...);
  // One byte more than the text buffer holds, for the terminating zero that panic's string needs.
  char message[161];
  size_t n = text.size();
  for (size_t i = 0; i < n; ++i) message[i] = text.data()[i];
  message[n] = 0;
  arch::x86_64::panic(message);
}

// The context is the Transport that init_disk puts into the Platform.
void notify(void* context, uint16_t queue) {
  sync::SpinGuard guard(notify_lock);
  static_cast<virtio::Transport*>(context)->notify(queue);
}

// Polls 0 to 1999 pause and later ones yield. Before the scheduler runs there is no task to yield
// to, so every poll pauses.
void relax(uint32_t polls) {
  if (polls < kPausePolls || !sched::scheduler_running()) {
    arch::x86_64::pause();
  } else {
    sched::reschedule();
  }
}

// Without per-core data, early in boot, requests go to queue 0.
uint32_t core_index() {
  sched::CoreLocal* core = sched::current_core();
  return core != nullptr ? core->core_index : 0;
}

// Kernel memory (mapped one to one) is the device's as it is.
bool shareable(const void* buffer) {
  auto a = reinterpret_cast<uint64_t>(buffer);
  return a < (uint64_t{512} << 30) && !mm::in_program_memory(a);
}

void report(void*, const char* text, size_t length) {
  logging::print_message(logging::Level::Info, text, length);
}

// Stops the machine when the configuration is too short for the field; what names that field in
// the message.
uint64_t config_or_stop(virtio::Transport& t, uint32_t offset, uint32_t bytes, const char* what) {
  uint64_t value = 0;
  if (!t.read_config(offset, bytes, &value))
    stop("{}: {}", what, virtio::error_text(virtio::TransportError::ConfigTooShort));
  return value;
}
}  // namespace

// The order matters: features are negotiated first, because they decide the queue count and ring
// format, and every queue and buffer is in place before driver_ok. The transport, queues and
// bounce buffer are not freed here on success, since the BlockDevice keeps plain pointers to them.
BlockDevice* init_disk(const pci::ScanResult& found) {
  auto* transport = new (std::nothrow) virtio::Transport(found.transport);
  if (transport == nullptr) arch::x86_64::panic("blk_mq: out of memory");
  uint64_t accepted = 0;
  virtio::TransportError error;
  if (!transport->negotiate(kFeatureMask, &accepted, &error))
    stop("blk_mq: device set-up failed: {}", virtio::error_text(error));
  uint32_t length = transport->config_length();
  uint64_t low = config_or_stop(*transport, 0, 4, "blk config cap_lo");
  uint64_t high = config_or_stop(*transport, 4, 4, "blk config cap_hi");
  // The shift binds tighter than the or: low 0x20000 with high 1 gives 0x100020000 sectors.
  uint64_t capacity = low | high << 32;
  bool read_only = (accepted & kFeatureReadOnly) != 0;
  uint64_t field = 0;
  // With a shorter configuration the field stays 0, which queue_count turns into one queue.
  if (length >= 36) (void)transport->read_config(34, 2, &field);
  uint16_t count = queue_count(accepted, length, static_cast<uint16_t>(field));
  auto* queues = new (std::nothrow) RequestQueue[count];
  auto* bounce = new (std::nothrow) BounceBuffer;
  if (queues == nullptr || bounce == nullptr) arch::x86_64::panic("blk_mq: out of memory");
  bool indirect = (accepted & virtio::kFeatureIndirect) != 0;
  bool event_index = (accepted & virtio::kFeatureEventIndex) != 0;
  for (uint16_t i = 0; i < count; ++i) {
    virtio::QueueHandle handle;
    virtio::QueueError queue_error = virtio::QueueError::Full;
    if (!virtio::virtqueue_create(*transport, i, kQueueSize, indirect, event_index, &handle, &error,
                                  &queue_error)) {
      // The error Queue means that the details are in queue_error; any other value is itself the
      // reason.
      stop("blk_mq: VirtQueue {} init failed: {}", i,
           error == virtio::TransportError::Queue ? virtio::error_text(queue_error)
                                                  : virtio::error_text(error));
    }
    queues[i].queue = handle.queue;
    queues[i].index = i;
    // One page is enough: 64 slots of 32 bytes take 2048 bytes.
    hal::DmaRegion slots = hal::dma_alloc(1, hal::Direction::Both);
    queues[i].slots = reinterpret_cast<RequestSlot*>(slots.virt);
    queues[i].slots_address = slots.physical;
  }
  hal::DmaRegion region = hal::dma_alloc(kBouncePages, hal::Direction::Both);
  bounce->data = region.virt;
  bounce->address = region.physical;
  // 64 pages make 262144 bytes, the largest bounced request; submit_and_wait refuses anything
  // longer.
  bounce->bytes = kBouncePages * 4096;
  // Tells the device that set-up is over, so it may start serving the queues; requests must not be
  // notified earlier.
  transport->driver_ok();
  Platform platform{transport, notify, relax, core_index, shareable, lib::Sink{report, nullptr}};
  the_disk = new (std::nothrow) BlockDevice(platform, queues, count, bounce, capacity, read_only);
  if (the_disk == nullptr) arch::x86_64::panic("blk_mq: out of memory");
  lib::FixedBuffer<128> line;
  write_blk_line(line.sink(), capacity, read_only, count);
  logging::print_message(logging::Level::Info, line.data(), line.size());
  return the_disk;
}

BlockDevice* disk() { return the_disk; }

}  // namespace kernel::io::blk_mq
