/*
 * Guards the step between a service and the connection that sends its answer. call_service runs
 * the handler, then checks every header of the response, and turns a thrown exception or an
 * unsendable header into a plain 500. http_date_now stands apart and formats the clock for a
 * header.
 */
#include "server/http/transport.h"

#include <algorithm>
#include <ctime>
#include <exception>

#include "server/logging/log.h"

namespace server::http {

// The names come from fixed English tables, so the locale has no influence. tm_year counts from
// 1900 and the day is padded to two digits.
std::string http_date_now() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[40];
  const int n =
      std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                    kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

namespace {

bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Bytes a field value may hold: visible characters, space, tab and bytes
// past ASCII; never a line break, which would end the field early.
bool value_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7F);
}

// An empty name is refused but an empty value passes, as all_of holds for an empty range.
bool sendable(const Headers& headers) {
  for (const auto& [name, value] : headers.fields()) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), token_char)) return false;
    if (!std::all_of(value.begin(), value.end(), value_char)) return false;
  }
  return true;
}

}  // namespace

boost::asio::awaitable<Response> call_service(const Service& service, Request& request) {
  std::string failure;
  try {
    Response response = co_await service.handle(request);
    // Replaces the whole response, so its body and stream are dropped together with the bad
    // header.
    if (!sendable(response.headers)) co_return Response::text(500, "failed to parse header value");
    co_return response;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // The exception's text goes to the log only; the client gets a fixed sentence.
  SKV_ERROR("skelvorn_server::http", "handler of {} {} failed: {}", request.method, request.path(), failure);
  co_return Response::text(500, "internal server error");
}

}  // namespace server::http
