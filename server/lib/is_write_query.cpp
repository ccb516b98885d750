#include "server/lib/is_write_query.h"

#include <array>

namespace server::lib {

namespace {

bool word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_write_query(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kKeywords = {"create", "set",   "delete",
                                                                "remove", "merge", "drop"};
  for (std::string_view keyword : kKeywords) {
    const size_t n = keyword.size();
    for (size_t j = 0; j + n <= text.size(); ++j) {
      if (j > 0 && word_char(text[j - 1])) continue;
      if (j + n < text.size() && word_char(text[j + n])) continue;
      size_t i = 0;
      while (i < n && fold(text[j + i]) == keyword[i]) ++i;
      if (i == n) return true;
    }
  }
  return false;
}

}  // namespace server::lib
