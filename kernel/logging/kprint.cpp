/*
 * Writes a message to the serial port by polling the transmitter, then, once json_log_ready is
 * set, queues it as a JSON line. The console lock is released before that line is built, so
 * messages from two CPUs can stand in the ring in another order than on the port.
 */
#include "kernel/logging/kprint.h"

#include "kernel/arch/x86_64/cpu.h"
#include "kernel/arch/x86_64/serial.h"
#include "kernel/clock/clock.h"

namespace kernel::logging {

bool json_log_ready = false;

namespace {
sync::SpinLock console_lock;
ExportRing ring;

// A stalled port costs at most this many waiting reads per message.
constexpr uint32_t kPollBudget = 50'000;

void console_write(void*, const char* text, size_t length) {
  namespace x86 = arch::x86_64;
  sync::IrqSpinGuard guard(console_lock);
  // Shared by the whole message, not renewed for each byte: once it is spent, the text ends at the
  // next byte that finds the port busy.
  uint32_t budget = kPollBudget;
  for (size_t i = 0; i < length; ++i) {
    while ((x86::inb(x86::kCom1LineStatus) & x86::kTransmitEmpty) == 0) {
      if (budget == 0) return;
      --budget;
      x86::pause();
    }
    x86::outb(x86::kCom1, static_cast<uint8_t>(text[i]));
  }
}
}  // namespace

ExportRing& export_ring() { return ring; }

lib::Sink console_sink() { return lib::Sink{&console_write, nullptr}; }

void print_message(Level level, const char* text, size_t length) {
  console_write(nullptr, text, length);
  write_json_line(level, text, length);
}

void write_json_line(Level level, const char* text, size_t length) {
  if (!json_log_ready) return;
  char line[kLineLimit];
  uint64_t up = clock::uptime_ms();
  uint64_t ts = clock::wall_ns() / 1'000'000;
  size_t n = build_json_line(line, ts, up, level, text, length);
  // Empty text or a lone newline gives 0 and takes no ring slot.
  if (n != 0) ring.append(line, n);
}

}  // namespace kernel::logging
