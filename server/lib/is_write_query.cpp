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
  // One pass over the words: a keyword stands as a whole word exactly when
  // some maximal run of word characters is that keyword.
  for (size_t at = 0; at < text.size();) {
    if (!word_char(text[at])) {
      ++at;
      continue;
    }
    size_t end = at + 1;
    while (end < text.size() && word_char(text[end])) ++end;
    const std::string_view word = text.substr(at, end - at);
    for (std::string_view keyword : kKeywords) {
      if (word.size() != keyword.size()) continue;
      size_t i = 0;
      while (i < word.size() && fold(word[i]) == keyword[i]) ++i;
      if (i == word.size()) return true;
    }
    at = end;
  }
  return false;
}

}  // namespace server::lib
