/*
 * Looks a variable up in the live process environment or in a fixed map, as process_ decides;
 * text() filters what raw() finds.
 */
#include "server/config/environment.h"

#include <cstdlib>

#include "core/format/escape.h"

namespace server::config {

Environment Environment::process() {
  Environment env;
  env.process_ = true;
  return env;
}

Environment::Environment(std::map<std::string, std::string, std::less<>> variables)
    : variables_(std::move(variables)) {}

std::optional<std::string> Environment::raw(std::string_view name) const {
  if (process_) {
    // getenv needs a terminated name; names with a NUL cannot be set at all.
    const std::string key(name);
    // Without this, getenv would stop at the NUL, and "A\0B" would return the value of "A".
    if (key.find('\0') != std::string::npos) return std::nullopt;
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    // Copied, since a later setenv may overwrite getenv's storage; a variable set to nothing gives
    // an empty string, not nullopt.
    return std::string(value);
  }
  const auto it = variables_.find(name);
  if (it == variables_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Environment::text(std::string_view name) const {
  auto value = raw(name);
  if (value && !core::format::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace server::config
