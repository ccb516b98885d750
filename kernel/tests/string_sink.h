#pragma once
// A lib::Sink that collects what the kernel code under test writes.

#include <string>

#include "kernel/lib/text.h"

namespace kernel::testing {

struct StringSink {
  std::string text;
  lib::Sink sink() {
    return lib::Sink{[](void* self, const char* bytes, size_t n) {
                       static_cast<StringSink*>(self)->text.append(bytes, n);
                     },
                     this};
  }
};

}  // namespace kernel::testing
