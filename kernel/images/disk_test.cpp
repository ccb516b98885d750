// Runs the embedded disk program as the kernel's program, on the machine's
// disk under "/data": its mode and directory come from the command line.

#include "kernel/images/embedded_program.h"
