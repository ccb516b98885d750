/*
 * Reads console input by polling the serial port and sends output as log messages. ConsoleInput
 * takes bytes straight from the port; ConsoleOutput cuts or converts a buffer into UTF-8 pieces
 * sized by kPiece and passes them to print. init_fd_table builds the descriptor table with these
 * objects in slots 0 to 2 and makes it the machine's.
 */
#include "kernel/fd/console.h"

#include <new>

#include "kernel/arch/x86_64/cpu.h"
#include "kernel/arch/x86_64/panic.h"
#include "kernel/arch/x86_64/serial.h"
#include "kernel/fd/fd_table.h"
#include "kernel/lib/utf8.h"
#include "kernel/logging/kprint.h"
#include "kernel/sched/scheduler.h"
#include "kernel/sched/signals.h"

namespace kernel::fd {

namespace {
namespace x86 = arch::x86_64;

constexpr uint8_t kReceived = 0x01;

bool byte_ready() { return (x86::inb(x86::kCom1LineStatus) & kReceived) != 0; }

// One message per piece: a console message holds at most this many bytes.
constexpr size_t kPiece = 1024;

void print(const char* bytes, size_t length) { logging::print_message(logging::Level::Info, bytes, length); }
}  // namespace

int64_t ConsoleInput::read(void* buffer, uint64_t length) {
  if (length == 0) return 0;
  while (!byte_ready()) {
    // Before the scheduler runs there is nothing to yield to, so the loop just spins on the port.
    if (sched::scheduler_running()) {
      sched::reschedule();
      sched::check_signals();
    }
  }
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t n = 0;
  while (n < length && byte_ready()) out[n++] = x86::inb(x86::kCom1);
  return static_cast<int64_t>(n);
}

int32_t ConsoleInput::fstat(StatRecord* record) {
  clear(record);
  record->mode = kModeCharDevice | 0444;
  return 0;
}

int16_t ConsoleInput::poll(int16_t events) { return (events & kPOLLIN) != 0 && byte_ready() ? kPOLLIN : 0; }

int64_t ConsoleOutput::write(const void* buffer, uint64_t length) {
  const auto* bytes = static_cast<const char*>(buffer);
  // The buffer is judged as a whole: one invalid byte sends all of it through the byte-by-byte
  // path below.
  if (lib::valid_utf8(bytes, length)) {
    // Long output goes in pieces cut between characters, so that no message
    // is cut short and each exported line stays valid text.
    uint64_t done = 0;
    while (done < length) {
      size_t n = lib::utf8_cut(bytes + done, length - done, kPiece);
      print(bytes + done, n);
      done += n;
    }
    return static_cast<int64_t>(length);
  }
  char piece[kPiece];
  size_t used = 0;
  for (uint64_t i = 0; i < length; ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    // Room for two bytes is kept whatever comes next, so no character is split between messages.
    if (used + 2 > kPiece) {
      print(piece, used);
      used = 0;
    }
    if (c < 0x80) {
      piece[used++] = static_cast<char>(c);
    } else {
      // Two-byte UTF-8: 0xE9 becomes 0xC3, then 0xA9.
      piece[used++] = static_cast<char>(0xC0 | (c >> 6));
      piece[used++] = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  if (used > 0) print(piece, used);
  return static_cast<int64_t>(length);
}

int32_t ConsoleOutput::fstat(StatRecord* record) {
  clear(record);
  record->mode = kModeCharDevice | 0222;
  return 0;
}

}  // namespace kernel::fd

namespace kernel::fd {

void init_fd_table() {
  auto* table = new (std::nothrow) FdTable;
  auto* input = new (std::nothrow) ConsoleInput;
  auto* output = new (std::nothrow) ConsoleOutput;
  // A second object, so status flags set on descriptor 2 do not change those of 1.
  auto* error = new (std::nothrow) ConsoleOutput;
  if (table == nullptr || input == nullptr || output == nullptr || error == nullptr)
    arch::x86_64::panic("FdTable allocation failed");
  (void)table->insert_at(0, input);
  (void)table->insert_at(1, output);
  (void)table->insert_at(2, error);
  // The slots are filled before the table becomes visible to others; the previous table, if any,
  // closes its descriptors in its destructor.
  delete install_fd_table(table);
  logging::kprint("Dorvani: FD table initialized\n");
}

}  // namespace kernel::fd
