/*
 * Adapts the time-stamp counter, RDRAND, the scheduler, futexes, the console and the PCI scan to
 * the function pointers of one NetMachine. init_machine fills that table and installs it before it
 * registers the tick, because the tick reads its clock through the table. The two waiting adapters
 * return at once until the scheduler runs, so a caller that waits during early boot simply loops.
 */
#include "kernel/net/machine.h"

#include "kernel/arch/x86_64/cpu.h"
#include "kernel/interrupts/dispatch.h"
#include "kernel/logging/kprint.h"
#include "kernel/net/device_mq.h"
#include "kernel/net/net_state.h"
#include "kernel/pci/config.h"
#include "kernel/pci/scan.h"
#include "kernel/sched/futex.h"
#include "kernel/sched/scheduler.h"
#include "kernel/sched/signals.h"

namespace kernel::net {

namespace {
namespace x86 = arch::x86_64;

bool rdrand_present = false;

uint64_t read_tsc() { return x86::rdtsc(); }

uint64_t random_bits() {
  uint64_t v;
  // RDRAND can fail to deliver, so v counts only when the call returns true; otherwise the counter
  // stands in.
  if (rdrand_present && x86::rdrand64(&v)) return v;
  return x86::rdtsc();
}

void wait_a_round() {
  if (!sched::scheduler_running()) return;
  sched::reschedule();
  sched::check_signals();
}

// A wake that went astray costs at most this long.
constexpr uint64_t kSleepLimitNs = 20'000'000;

// The caller reads seen before it tests its condition: if the word has moved since, the sleep ends
// at once instead of missing the wake.
void sleep_on(const uint32_t* word, uint32_t seen) {
  if (!sched::scheduler_running()) return;
  (void)sched::futex_wait_outcome(word, seen, true, kSleepLimitNs);
  sched::check_signals();
}

void wake(const uint32_t* word) { (void)sched::futex_wake(word, 2'147'483'647); }

uint64_t caller() { return sched::current_task_id(); }

void print(const char* text, size_t length) { logging::print_message(logging::Level::Info, text, length); }

// The first virtio network device of bus 0, set up; none: the network
// stays down (and the next bring-up looks again).
Device* open_device(MacAddress* mac) {
  pci::ScanResult found = pci::scan(pci::kNetwork);
  if (found.found == 0) return nullptr;
  MqNetDevice* device = MqNetDevice::init(found.transport);
  if (device == nullptr) return nullptr;
  *mac = device->mac();
  return device;
}
}  // namespace

void init_machine() {
  rdrand_present = x86::has_rdrand();
  NetMachine m;
  m.read_tsc = read_tsc;
  m.random = random_bits;
  m.wait = wait_a_round;
  m.sleep_on = sleep_on;
  m.wake = wake;
  m.print = print;
  m.open_device = open_device;
  m.caller = caller;
  m.hold_processor = sched::hold_processor;
  m.release_processor = sched::release_processor;
  set_machine(m);
  interrupts::set_tick_work(tick);
}

}  // namespace kernel::net
