#pragma once
// Kernel messages: the text goes unchanged to COM1 under the console lock;
// with a log collector configured (and the clocks read), the same message is
// also queued as a JSON line for the exporter. No allocation on this path.

#include "kernel/lib/text.h"
#include "kernel/logging/log_line.h"

namespace kernel::logging {

// Lines waiting for the log exporter.
ExportRing& export_ring();
// Set by boot once the TSC and the CMOS clock have been read, when the
// command line named a log collector.
extern bool json_log_ready;

void print_message(Level level, const char* text, size_t length);
// COM1 alone, under the console lock: each put goes out whole, never into
// the exported log. For the memory reports, which also run before the clocks.
[[nodiscard]] lib::Sink console_sink();
void write_json_line(Level level, const char* text, size_t length);

// The message as formatted text; what does not fit 1024 bytes is cut.
template <typename... Args>
void kprint(const char* templ, Args... args) {
  lib::FixedBuffer<1024> text;
  lib::format(text.sink(), templ, args...);
  print_message(Level::Info, text.data(), text.size());
}

template <typename... Args>
void kdebug(const char* templ, Args... args) {
  lib::FixedBuffer<1024> text;
  lib::format(text.sink(), templ, args...);
  print_message(Level::Debug, text.data(), text.size());
}

}  // namespace kernel::logging
