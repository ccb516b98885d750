#pragma once
// DorvaniFS's lines: the kernel sends them to its console, host tests keep
// them. Formatting allocates nothing.

#include <cstddef>

#include "kernel/lib/text.h"

namespace kernel::fs::disk {

using LineWriter = void (*)(const char* text, size_t length);

// Where lines go from now on (nowhere when null). Set once at boot, or by a
// test around its own calls.
void set_line_writer(LineWriter writer);
void write_line(const char* text, size_t length);

template <typename... Args>
void say(const char* templ, Args... args) {
  lib::FixedBuffer<256> text;
  lib::format(text.sink(), templ, args...);
  write_line(text.data(), text.size());
}

}  // namespace kernel::fs::disk
