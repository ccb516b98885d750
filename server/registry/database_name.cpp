#include "server/registry/database_name.h"

#include "core/unicode/properties.h"

namespace server::registry {

std::string_view normalise_database_name(std::string_view raw) {
  return core::unicode::trim_white_space(raw);
}

}  // namespace server::registry
