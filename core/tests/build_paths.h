#pragma once

// Paths of the build a test or benchmark program belongs to. Each one a
// program uses is defined in a small file the build generates for it
// (skelvorn_build_path in cmake/skelvorn.cmake): as a compile definition of
// every unit, an absolute path would make each checkout miss the compiler
// cache that others filled.

namespace core::testing_support {

extern const char kSourceDir[];           // the project's root
extern const char kProgram[];             // the built skelvorn program
extern const char kConformanceProgram[];  // the kernel's conformance program

}  // namespace core::testing_support
