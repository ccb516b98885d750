#pragma once
// The allocator of a program that runs on the kernel: malloc, free and the
// rest of the C library's allocation functions (and so operator new) go to
// the kernel's heaps through the service table the loader hands over, with
// no system call per allocation. The database-heap flag is this thread's:
// while it is set, new blocks come from the database heap.
//
// Off the kernel (the same program run on Linux, for the tests) the table
// is absent and each block is a mapping of its own.

namespace kernel::programs::shim {

// The calling thread's database-heap flag.
void set_database_heap(bool on);
[[nodiscard]] bool database_heap();
// Whether the kernel's allocator serves this program.
[[nodiscard]] bool on_kernel();

}  // namespace kernel::programs::shim
