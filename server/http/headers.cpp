/*
 * Keeps header fields in a plain vector scanned from the front, with letter case folded by hand so
 * that the locale plays no part.
 */
#include "server/http/headers.h"

#include <algorithm>

namespace server::http {

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = fold(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal is given no end for b and would read past a shorter
  // one.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(lower_ascii(name), std::string(value));
}

void Headers::set(std::string_view name, std::string_view value) {
  // Removing first drops duplicates too; the new field then goes last, not into the old place.
  remove(name);
  add(name, value);
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals_ascii(f.first, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const Field& f : fields_)
    if (iequals_ascii(f.first, name)) return std::string_view(f.second);
  return std::nullopt;
}

}  // namespace server::http
