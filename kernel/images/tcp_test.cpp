// Runs the embedded TCP program (kernel/programs/tcp_traffic) as the
// kernel's program: the command line's words say which traffic it makes.

#include "kernel/images/embedded_program.h"
