// Any bytes given as the configuration file give either settings or one
// error message for the operator, never a crash, and the same answer twice.
// The values a file can carry then pass through the start-up syntaxes that
// read them (allowlist, memory limit, auth, HTTP switch) without a crash.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/config/file_config.h"
#include "server/config/ip_allowlist.h"
#include "server/startup/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto config = server::config::parse_file_text("fuzz.toml", text);
  if (config != server::config::parse_file_text("fuzz.toml", text)) std::abort();
  if (!config) {
    const std::string& e = config.error();
    if (!e.starts_with("failed to parse config file fuzz.toml: ") &&
        !e.starts_with("failed to read config file fuzz.toml: "))
      std::abort();
    return 0;
  }
  if (config->allowed_ips) {
    std::string joined;
    for (const std::string& entry : *config->allowed_ips) joined += entry + ",";
    if (auto entries = server::config::parse_allowed_ips(joined)) {
      const server::config::IpAllowlist list(std::move(*entries));
      (void)list.allows(server::config::IpAddress::v4({10, 0, 0, 1}));
    }
  }
  if (config->memory_limit) (void)server::startup::parse_memory_limit(*config->memory_limit);
  if (config->auth) (void)server::startup::parse_auth(*config->auth);
  if (config->http_listen) (void)server::startup::http_listen_disabled(*config->http_listen);
  return 0;
}
