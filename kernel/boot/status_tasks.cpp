#include "kernel/boot/status_tasks.h"

#include "kernel/arch/x86_64/reset.h"
#include "kernel/boot/boot.h"
#include "kernel/clock/clock.h"
#include "kernel/fd/fd_table.h"
#include "kernel/fs/disk/disk_fs.h"
#include "kernel/interrupts/dispatch.h"
#include "kernel/logging/exporter.h"
#include "kernel/logging/kprint.h"
#include "kernel/net/net_state.h"
#include "kernel/net/tcp_socket.h"
#include "kernel/sched/scheduler.h"
#include "kernel/sched/task.h"

namespace kernel::boot {

namespace {

constexpr uint8_t kStatusPriority = 1;
constexpr uint64_t kExporterStack = 65'536;
constexpr uint64_t kHeartbeatStack = 0x4000;
constexpr int32_t kAnyCore = -1;
constexpr uint64_t kHeartbeatUs = 10'000'000;

// The exporter on the machine: TCP through the socket set, the boot's
// clock and the scheduler's sleeps.
class MachinePort final : public logging::ExporterPort {
 public:
  bool halted() override { return arch::x86_64::halt_flag.load() != 0; }
  bool network_up() override {
    net::NetGuard guard;
    return guard->up();
  }
  void bring_up_network() override { net::init(); }
  int32_t connect(uint64_t* socket) override {
    uint64_t handle = 0;
    if (int32_t r = net::socket::tcp_create(&handle); r < 0) return r;
    // The target's first octet is its most significant byte; the socket
    // set takes addresses as they lie in a packet.
    if (int32_t r = net::socket::tcp_connect(handle, __builtin_bswap32(log_target.address), log_target.port);
        r < 0) {
      net::socket::tcp_release(handle);
      return r;
    }
    *socket = handle;
    return 0;
  }
  logging::ExportSocketState state(uint64_t socket) override {
    const int32_t r = net::socket::tcp_connect_result(socket);
    if (r == 0) return logging::ExportSocketState::Open;
    return r == kInProgress ? logging::ExportSocketState::Opening : logging::ExportSocketState::Closed;
  }
  int64_t send(uint64_t socket, const char* bytes, size_t length) override {
    return net::socket::tcp_send(socket, bytes, length);
  }
  void close(uint64_t socket) override { net::socket::tcp_release(socket); }
  uint64_t uptime_ms() override { return clock::uptime_ms(); }
  void sleep_ms(uint64_t ms) override { sched::sleep_us(ms * 1000); }
  void yield() override { sched::sleep_us(0); }
  bool take_line(char* out, size_t* length) override { return logging::export_ring().take(out, length); }

 private:
  static constexpr int32_t kInProgress = -115;
};

// The kernel's own tasks take no signal: a process signal (the power
// button's) must reach the program's threads, not wake these from a sleep.
void refuse_signals() { sched::current_task()->blocked_signals.store(~uint64_t{0}); }

void exporter_task(uint64_t) {
  refuse_signals();
  MachinePort port;
  logging::Exporter exporter(port);
  exporter.run();
}

[[noreturn]] void heartbeat_task(uint64_t) {
  refuse_signals();
  for (;;) {
    sched::sleep_us(kHeartbeatUs);
    const uint64_t up = clock::uptime_ms() / 1000;
    const uint64_t ticks = interrupts::tick_mark_counter.load();
    // One attempt at DISK_FS, so the line never waits for a disk
    // operation; the sockets are counted under the network lock, which is
    // held only briefly.
    const bool disk_free = fs::disk::disk_fs().lock.probe();
    const net::NetStatus net = net::net_status();
    fd::FdTable* table = fd::fd_table();
    const uint32_t fds = table != nullptr ? table->open_count() : 0;
    logging::kdebug("heartbeat: up={}s ticks={} disk_fs={} net={} fds={} socks={}\n", up, ticks,
                    disk_free ? "free" : "locked", net.lock_free ? "free" : "locked", fds, net.sockets);
  }
}

}  // namespace

void start_log_exporter() {
  if (!log_target.enabled) return;
  const uint32_t a = log_target.address;
  logging::kprint("Dorvani: log exporter \xe2\x86\x92 {}.{}.{}.{}:{}\n", a >> 24, (a >> 16) & 0xff,
                  (a >> 8) & 0xff, a & 0xff, log_target.port);
  if (sched::task::spawn(exporter_task, 0, kStatusPriority, kExporterStack, kAnyCore) == 0)
    logging::kprint("Dorvani: log exporter not started (no memory)\n");
}

void start_heartbeat() {
  if (sched::task::spawn(heartbeat_task, 0, kStatusPriority, kHeartbeatStack, kAnyCore) == 0)
    logging::kprint("Dorvani: heartbeat not started (no memory)\n");
}

}  // namespace kernel::boot
