// Runs the embedded conformance program as the kernel's program: its lines
// on the console must be the ones it prints on Linux.

#include "kernel/images/embedded_program.h"
