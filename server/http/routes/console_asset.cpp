/*
 * Answers paths without a route from the console's built-in files. console_asset screens path and
 * method, console_file picks the stored gzip bytes or their inflated form by the accept-encoding
 * header, and plain_console_bytes keeps each inflated file for the life of the process. Callers
 * with a fixed path enter at console_file directly.
 */
#include "server/http/routes/console_asset.h"

#include <array>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/http/console_assets.h"
#include "server/http/headers.h"
#include "server/outbound/gzip_decoder.h"

namespace server::http::routes {

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The q of one coding's parameters ("q=0.5"): 0 only for a zero ("0",
// "0.", "0.000"); 1 when absent.
bool positive_q(std::string_view params) {
  while (!params.empty()) {
    const size_t semi = params.find(';');
    const std::string_view param = trimmed(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    // Parameters other than q are skipped; the first q decides.
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
    const std::string_view value = trimmed(param.substr(2));
    if (value.empty() || value[0] != '0') return true;
    // For "0.5" the rest is ".5", whose 5 is neither dot nor zero, so the coding is wanted.
    return value.substr(1).find_first_not_of(".0") != std::string_view::npos;
  }
  return true;
}

// The stored bytes inflated; none when they do not decode (the table is
// built by our own build, so this is not expected).
std::optional<std::string> inflated(std::string_view compressed) {
  outbound::GzipDecoder decoder;
  decoder.feed(std::span(compressed.data(), compressed.size()));
  std::string out;
  std::array<char, 16384> piece{};
  for (;;) {
    auto n = decoder.decode(piece);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    out.append(piece.data(), *n);
  }
  // A zero count alone does not prove that the data was whole; a stream cut short is caught here.
  if (!decoder.at_member_end()) return std::nullopt;
  return out;
}

bool is_api_path(std::string_view path) { return path.starts_with("/api/"); }

}  // namespace

std::optional<std::string_view> plain_console_bytes(std::string_view stored) {
  // The table is a constant of the program: a file's bytes are known by
  // where they start, and each is inflated the first time a client needs it.
  static std::mutex mutex;
  // A failed inflation is stored as nullopt and not tried again. Entries are not erased and
  // unordered_map keeps its elements in place on a rehash, so the returned views stay valid after
  // the lock is released.
  static std::unordered_map<const char*, std::optional<std::string>> plain;
  // Held during inflation too, so two first requests for a file do not both inflate it.
  const std::scoped_lock lock(mutex);
  auto it = plain.find(stored.data());
  if (it == plain.end()) it = plain.emplace(stored.data(), inflated(stored)).first;
  if (!it->second) return std::nullopt;
  return std::string_view(*it->second);
}

bool accepts_gzip(std::optional<std::string_view> accept_encoding) {
  if (!accept_encoding) return false;
  std::optional<bool> gzip;
  std::optional<bool> any;
  std::string_view rest = *accept_encoding;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t semi = item.find(';');
    const std::string coding = lower_ascii(trimmed(item.substr(0, semi)));
    const bool q = positive_q(semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1));
    if (coding == "gzip" || coding == "x-gzip")
      gzip = q;
    else if (coding == "*")
      any = q;
  }
  // The entry for gzip itself outranks the wildcard wherever it stands: "gzip;q=0, *" gives false,
  // "br, *" gives true, and "br" alone gives false.
  return gzip.value_or(any.value_or(false));
}

boost::asio::awaitable<Response> console_asset(Request& request) {
  // Tested before the method, so POST /api/nope is 404 while POST /index.html is 405.
  if (is_api_path(request.path())) co_return Response::error(404, "not found");
  if (request.method != "GET" && request.method != "HEAD") {
    Response r = Response::text(405, "method not allowed");
    r.headers.add("allow", "GET,HEAD");
    co_return r;
  }
  co_return console_file(request, request.path());
}

Response console_file(const Request& request, std::string_view path) {
  const ConsoleAnswer answer = console_answer(path);
  Response r;
  r.status = answer.status;
  r.headers.add("content-type", std::string(answer.content_type));
  // Added whichever form is sent, so a cache keeps the gzip and plain answers apart.
  r.headers.add("vary", "accept-encoding");
  if (answer.gzip && accepts_gzip(request.headers.get("accept-encoding"))) {
    r.headers.add("content-encoding", "gzip");
    r.body = answer.body;
  } else if (answer.gzip) {
    const std::optional<std::string_view> plain = plain_console_bytes(answer.body);
    // A new Response, so the file's status and content type are not carried over.
    if (!plain) return Response::text(500, "the console file is damaged");
    r.body = *plain;
  } else {
    r.body = answer.body;
  }
  return r;
}

}  // namespace server::http::routes
