#include "server/outbound/ca_bundle.h"

// The build names the bundle file and its digest (server/CMakeLists.txt).
// The digest is compiled in so that a changed bundle changes this file's
// preprocessed text: the compiler cache cannot see what .incbin reads.
#if !defined(SKELVORN_CA_BUNDLE_PATH) || !defined(SKELVORN_CA_BUNDLE_SHA256)
#error "the build must define SKELVORN_CA_BUNDLE_PATH and SKELVORN_CA_BUNDLE_SHA256"
#endif

[[maybe_unused]] static constexpr char kBundleSha256[] = SKELVORN_CA_BUNDLE_SHA256;

// The assembler copies the file in; a generated array literal of 200 KB
// would cost the compiler far more than the bytes are worth.
asm(".pushsection .rodata.skelvorn_ca_bundle,\"a\"\n"
    ".globl skelvorn_ca_bundle_begin\n"
    ".hidden skelvorn_ca_bundle_begin\n"
    "skelvorn_ca_bundle_begin:\n"
    ".incbin \"" SKELVORN_CA_BUNDLE_PATH
    "\"\n"
    ".globl skelvorn_ca_bundle_end\n"
    ".hidden skelvorn_ca_bundle_end\n"
    "skelvorn_ca_bundle_end:\n"
    ".byte 0\n"
    ".popsection\n");

extern "C" const char skelvorn_ca_bundle_begin[];
extern "C" const char skelvorn_ca_bundle_end[];

namespace server::outbound {

std::string_view embedded_ca_bundle() {
  return {skelvorn_ca_bundle_begin, static_cast<size_t>(skelvorn_ca_bundle_end - skelvorn_ca_bundle_begin)};
}

}  // namespace server::outbound
