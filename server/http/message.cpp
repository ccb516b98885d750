/*
 * Splits a request target at its first '?', looks up route parameters and builds the standard
 * answers, with error built on json and transient on error.
 */
#include "server/http/message.h"

#include "core/format/json_writer.h"

namespace server::http {

std::string_view Request::path() const {
  // The view points into `target`, so it is valid only while that string is unchanged.
  std::string_view t = target;
  const size_t q = t.find('?');
  if (q != std::string_view::npos) t = t.substr(0, q);
  return t.empty() ? std::string_view("/") : t;
}

std::optional<std::string_view> Request::query() const {
  const size_t q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  // A bare '?' gives an empty query, not none: "/a?" yields "" and "/a" yields nullopt.
  return std::string_view(target).substr(q + 1);
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  // The first entry of that name wins. The view points into `params` and must not outlive a change
  // to it.
  for (const auto& [key, value] : params)
    if (key == name) return std::string_view(value);
  return std::nullopt;
}

Response Response::text(unsigned status, std::string text) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

Response Response::json(unsigned status, std::string json_text) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = std::move(json_text);
  return r;
}

Response Response::error(unsigned status, std::string_view message) {
  std::string out;
  core::format::JsonWriter w(out);
  w.begin_object();
  w.key("error");
  w.string(message);
  w.end_object();
  return json(status, std::move(out));
}

Response Response::transient(std::string_view message) {
  Response r = error(503, message);
  r.headers.set("retry-after", kRetryAfterSeconds);
  return r;
}

}  // namespace server::http
