// The server image: the kernel with the server as its program.

#include "kernel/images/embedded_program.h"
