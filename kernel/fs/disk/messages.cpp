/*
 * Hands each line to one replaceable writer; lines written before one is set are dropped.
 */
#include "kernel/fs/disk/messages.h"

namespace kernel::fs::disk {
namespace {
LineWriter line_writer = nullptr;
}

void set_line_writer(LineWriter writer) { line_writer = writer; }

void write_line(const char* text, size_t length) {
  if (line_writer != nullptr) line_writer(text, length);
}

}  // namespace kernel::fs::disk
