#include "kernel/arch/x86_64/serial.h"

#include <atomic>

#include "kernel/arch/x86_64/cpu.h"

namespace kernel::arch::x86_64 {

namespace {
std::atomic<bool> com1_initialized{false};

void raw_write(void*, const char* bytes, size_t length) { serial_write_raw(bytes, length); }
}  // namespace

void serial_init() {
  outb(kCom1 + 1, 0x00);  // no interrupts while programming
  outb(kCom1 + 3, 0x80);  // divisor latch
  outb(kCom1 + 0, 0x03);  // 115200 / 3 = 38400 baud
  outb(kCom1 + 1, 0x00);
  outb(kCom1 + 3, 0x03);  // 8 data bits, no parity, one stop bit
  outb(kCom1 + 2, 0xC7);  // FIFOs on and cleared, 14-byte threshold
  outb(kCom1 + 4, 0x0B);  // DTR, RTS, OUT2
  outb(kCom1 + 1, 0x01);
  com1_initialized.store(true, std::memory_order_release);
}

bool serial_initialized() { return com1_initialized.load(std::memory_order_acquire); }

void serial_write_raw(const char* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    while ((inb(kCom1LineStatus) & kTransmitEmpty) == 0) pause();
    outb(kCom1, static_cast<uint8_t>(bytes[i]));
  }
}

void serial_write_raw(const char* text) { serial_write_raw(text, lib::cstr_length(text)); }
void serial_write_hex(uint64_t value) { raw_sink().hex16(value); }
void serial_write_dec(uint64_t value) { raw_sink().dec(value); }
lib::Sink raw_sink() { return lib::Sink{&raw_write, nullptr}; }

}  // namespace kernel::arch::x86_64
