#include "cypher/lexer/token.h"

#include <array>

#include <fmt/format.h>

#include "core/format/debug_text.h"
#include "core/format/float_text.h"
#include "core/util/overloaded.h"

namespace cypher::lexer {

namespace {

constexpr std::array<std::string_view, kTokenKindCount> kNames = {
    "Integer",
    "OverflowInt",
    "Float",
    "StringLit",
    "Ident",
    "Parameter",
#define SKELVORN_NAME(kind, ...) #kind,
    SKELVORN_CYPHER_KEYWORDS(SKELVORN_NAME) SKELVORN_CYPHER_PUNCTUATION(SKELVORN_NAME)
#undef SKELVORN_NAME
        "Eof",
};

// A syntax error quotes at most this many characters of a token's text: the
// token can be as long as the whole query (megabytes), and the message is
// cut to a few hundred bytes anyway, so formatting it all would only cost
// time on every such message.
constexpr size_t kMaxShownChars = 64;

// The text up to its first kMaxShownChars characters (a byte that does not
// continue a UTF-8 sequence starts one), never cut inside a sequence.
std::string_view shown_prefix(std::string_view text) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == kMaxShownChars) return text.substr(0, i);
    ++chars;
  }
  return text;
}

}  // namespace

std::string_view token_kind_name(TokenKind kind) { return kNames[static_cast<size_t>(kind)]; }

bool is_name_keyword(TokenKind kind) {
  static constexpr auto kNameKeywords = [] {
    std::array<bool, kTokenKindCount> table{};
    using enum TokenKind;
    for (TokenKind k :
         {Optional, All,      Detach, On,        Order,      By,         Asc,      Desc,   Skip,
          Limit,    Distinct, Case,   When,      Then,       Else,       End,      And,    Or,
          Xor,      Not,      In,     Is,        Contains,   StartsWith, EndsWith, Exists, Count,
          Null,     True,     False,  Ascending, Descending, Call,       Yield,    Index,  Drop,
          For,      Analyze,  Graph,  Load,      Csv})
      table[static_cast<size_t>(k)] = true;
    return table;
  }();
  return kNameKeywords[static_cast<size_t>(kind)];
}

std::string Token::fmt_debug() const {
  std::string out(token_kind_name(kind));
  std::visit(
      core::util::Overloaded{
          [](std::monostate) {},
          [&](int64_t v) { fmt::format_to(std::back_inserter(out), "({})", v); },
          [&](double v) { fmt::format_to(std::back_inserter(out), "({})", core::format::debug_float(v)); },
          [&](const std::string& text) {
            out.push_back('(');
            const std::string_view shown = shown_prefix(text);
            core::format::append_debug_string(out, shown);
            if (shown.size() < text.size()) out += "\u2026";
            out.push_back(')');
          },
      },
      payload);
  return out;
}

}  // namespace cypher::lexer
