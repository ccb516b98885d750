#pragma once
// COM1. The raw writers take no lock, allocate nothing and leave interrupts
// alone, so fatal reports work from any context; callers accept that output
// of several processors may interleave.

#include <cstddef>
#include <cstdint>

#include "kernel/lib/text.h"

namespace kernel::arch::x86_64 {

constexpr uint16_t kCom1 = 0x3F8;
constexpr uint16_t kCom1LineStatus = kCom1 + 5;
constexpr uint8_t kTransmitEmpty = 0x20;

// Programs COM1 for 38400 baud, 8N1, FIFOs on; records it as initialised.
void serial_init();
[[nodiscard]] bool serial_initialized();

void serial_write_raw(const char* bytes, size_t length);
void serial_write_raw(const char* text);
void serial_write_hex(uint64_t value);  // "0x" and 16 lower-case digits
void serial_write_dec(uint64_t value);
// A sink over serial_write_raw, for code that reports through lib::Sink.
[[nodiscard]] lib::Sink raw_sink();

}  // namespace kernel::arch::x86_64
