#pragma once

// Whether a query text writes, decided from its bytes alone before it is
// parsed: the one notion of a write that Bolt RUN and the HTTP query roads
// share for choosing a write transaction and refusing writes to read-only
// databases.

#include <string_view>

namespace server::lib {

// True when CREATE, SET, DELETE, REMOVE, MERGE or DROP occurs as a whole
// word, in any ASCII letter case. Only ASCII letters and digits are word
// characters; every other byte, and either end of the text, is a boundary.
// String literals, comments and quoted names are scanned like the rest, so
// `RETURN 'drop'` counts as a write.
[[nodiscard]] bool is_write_query(std::string_view text);

}  // namespace server::lib
