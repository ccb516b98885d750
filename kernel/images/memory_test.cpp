// Runs the embedded memory program (see programs/memory) with the words of
// the command line.

#include "kernel/images/embedded_program.h"
