#pragma once
// The network's hold on the machine (kernel images only; the host tests
// install machines of their own): the time-stamp counter, RDRAND, the
// scheduler's yield and signals, the console, the network device, and the
// timer tick's poll.

namespace kernel::net {

// Boot, before interrupts are enabled: installs the machine and the tick.
void init_machine();

}  // namespace kernel::net
