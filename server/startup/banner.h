#pragma once

// The start-up banner printed to standard output once both listeners are
// bound: the logo and version, the addresses clients use, the databases, the
// users, and the settings that decide them with their sources.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/registry/database_registry.h"

namespace server::startup {

struct BannerFacts {
  std::string version;
  // URL addresses (display_address); HTTP is on when http_display is set.
  std::string bolt_display;
  std::optional<std::string> http_display;
  std::optional<std::string> api_key;
  std::vector<registry::DatabaseSummary> databases;  // any order
  size_t users = 0;
  std::optional<std::string> config_path;
  // Local addresses as bound (address_text) and each setting's source
  // ("default", "toml", "env", "arg").
  std::string bolt_address;
  std::string listen_source;
  std::optional<std::string> http_address;
  std::string http_source;
  std::string data;
  std::string data_source;
  std::optional<std::string> memory_limit;  // as configured
  std::string memory_source;
  std::optional<std::string> log_dir;
  std::string auth_source;
};

// The whole banner, every line ending with a newline, with terminal colour
// sequences. Databases are listed by name in byte order; the default one is
// marked only when there are at least two.
[[nodiscard]] std::string banner_text(const BannerFacts& facts);

}  // namespace server::startup
