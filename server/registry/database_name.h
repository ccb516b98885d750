#pragma once

// A database or alias name as a client gives it, read the one way on every
// road that takes one (an HTTP path, body member or query parameter, an
// import's request): Unicode white space trimmed at both ends, letter case
// as written. So the name a file is uploaded under is the name it is
// downloaded, loaded, deleted and queried by, and a stored file is found by
// its own name. What cannot become a file name is refused by the registry
// (valid_database_name in database_registry.h) or by the file routes.

#include <string_view>

namespace server::registry {

// `raw` without the white space at its ends (a view into `raw`).
[[nodiscard]] std::string_view normalise_database_name(std::string_view raw);

}  // namespace server::registry
