#include "server/http/routes/openapi.h"

#include "server/config/cli.h"

// The build names the document and its digest (server/CMakeLists.txt). The
// digest is compiled in so that an edited document changes this file's
// preprocessed text: the compiler cache cannot see what .incbin reads.
#if !defined(SKELVORN_OPENAPI_PATH) || !defined(SKELVORN_OPENAPI_SHA256)
#error "the build must define SKELVORN_OPENAPI_PATH and SKELVORN_OPENAPI_SHA256"
#endif

[[maybe_unused]] static constexpr char kOpenApiSha256[] = SKELVORN_OPENAPI_SHA256;

asm(".pushsection .rodata.skelvorn_openapi,\"a\"\n"
    ".globl skelvorn_openapi_begin\n"
    ".hidden skelvorn_openapi_begin\n"
    "skelvorn_openapi_begin:\n"
    ".incbin \"" SKELVORN_OPENAPI_PATH
    "\"\n"
    ".globl skelvorn_openapi_end\n"
    ".hidden skelvorn_openapi_end\n"
    "skelvorn_openapi_end:\n"
    ".byte 0\n"
    ".popsection\n");

extern "C" const char skelvorn_openapi_begin[];
extern "C" const char skelvorn_openapi_end[];

namespace server::http::routes {

std::string_view openapi_template() {
  return {skelvorn_openapi_begin, static_cast<size_t>(skelvorn_openapi_end - skelvorn_openapi_begin)};
}

std::string openapi_text() {
  static constexpr std::string_view kPlaceholder = "${VERSION}";
  const std::string_view stored = openapi_template();
  std::string out;
  out.reserve(stored.size());
  size_t at = 0;
  for (size_t found; (found = stored.find(kPlaceholder, at)) != std::string_view::npos;
       at = found + kPlaceholder.size()) {
    out.append(stored.substr(at, found - at));
    out.append(config::kServerVersion);
  }
  out.append(stored.substr(at));
  return out;
}

boost::asio::awaitable<Response> openapi_document(Request&) { co_return Response::json(200, openapi_text()); }

}  // namespace server::http::routes
