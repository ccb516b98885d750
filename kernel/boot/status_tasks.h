#pragma once
// The kernel's own tasks that boot starts before the program: the log
// exporter (when "LOG=" named a collector) and the heartbeat.

namespace kernel::boot {

// When the log target is set: prints where the lines go and starts the
// exporter task (64 KiB stack). Otherwise nothing.
void start_log_exporter();
// Starts the heartbeat task (16 KiB stack): every 10 s a status line with
// the uptime, the timer ticks, whether the disk and network locks are free,
// and the open descriptors and sockets.
void start_heartbeat();

}  // namespace kernel::boot
