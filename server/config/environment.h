#pragma once

// The environment variables that settings and the log filter read. The
// server reads its own process environment; tests hand in a fixed set, so
// nothing global has to be changed to test a combination.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace server::config {

class Environment {
 public:
  // The process environment, read at each lookup. Lookups are not safe
  // against a concurrent setenv; the server only reads it during start-up.
  [[nodiscard]] static Environment process();
  // Exactly these variables (name to raw value), nothing else.
  explicit Environment(std::map<std::string, std::string, std::less<>> variables);

  // The value's bytes when the variable is set, whatever their encoding.
  [[nodiscard]] std::optional<std::string> raw(std::string_view name) const;
  // The value when the variable is set and its value is valid UTF-8; a value
  // that is not counts as unset.
  [[nodiscard]] std::optional<std::string> text(std::string_view name) const;

 private:
  Environment() = default;

  bool process_ = false;
  std::map<std::string, std::string, std::less<>> variables_;
};

}  // namespace server::config
