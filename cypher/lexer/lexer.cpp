/*
 * Turns the bytes of a query text into tokens. `tokenize` calls `next` until an Eof token comes;
 * `next` moves `p_` past blanks and comments, and `token` then picks a scanner by the first byte
 * and the one behind it. A scanner starts with `p_` on the first byte of its token and moves it
 * behind the last one only on success. Decimal, hex and octal literals are read by the free
 * function `scan_number`, which works on a text and an offset and touches no lexer state. An error
 * carries a byte offset and ends the reading.
 */
#include "cypher/lexer/lexer.h"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/format/escape.h"
#include "core/unicode/utf8.h"
#include "core/util/checked.h"
#include "core/util/try.h"
#include "cypher/number_text.h"

namespace cypher::lexer {

namespace {

// `text` has to be in upper case, since `word` folds the query's spelling to upper case before it
// compares.
struct Keyword {
  std::string_view text;
  TokenKind kind;
};

constexpr Keyword kKeywords[] = {
#define SKELVORN_KEYWORD(kind, text) {text, TokenKind::kind},
    SKELVORN_CYPHER_KEYWORDS(SKELVORN_KEYWORD)
#undef SKELVORN_KEYWORD
};

// Bounds both the table below and the buffer in `word`. A longer keyword would index past
// `by_length` while the table is built at compile time, so it fails to compile until this is
// raised.
constexpr size_t kMaxKeywordLength = 10;

// Keywords grouped by length, so that a word is compared only with those of
// its own length.
struct KeywordsByLength {
  // Indexed by length 0 to 10, hence the one more. A row has room for the whole keyword list; only
  // its first `count` entries are filled.
  std::array<std::array<Keyword, std::size(kKeywords)>, kMaxKeywordLength + 1> by_length{};
  std::array<size_t, kMaxKeywordLength + 1> count{};
};

constexpr KeywordsByLength kByLength = [] {
  KeywordsByLength t;
  // The count of a length is also its next free slot, so the entries of a row stay without gaps.
  for (const Keyword& k : kKeywords) t.by_length[k.text.size()][t.count[k.text.size()]++] = k;
  return t;
}();

// Plain ASCII ranges, independent of the locale. Bytes from 0x80 on, negative where char is
// signed, fall in none of them, and neither does the '\0' that `at` gives past the end.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word_char(char c) { return is_letter(c) || is_digit(c) || c == '_'; }

// The text as UTF-8 for a message, with ill-formed bytes as U+FFFD.
std::string lossy(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    char32_t c;
    int n = core::unicode::decode_utf8(bytes, c);
    if (n == 0) {
      core::unicode::append_utf8(out, 0xFFFD);
      // Dropping a single byte lets a well-formed character right behind the bad one still come
      // through.
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, static_cast<size_t>(n)));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  return out;
}

// The character starting at `p` (an ill-formed byte as U+FFFD).
std::string char_at(std::string_view text, size_t p) {
  char32_t c;
  int n = core::unicode::decode_utf8(text.substr(p), c);
  // `lossy` gets exactly one character or one bad byte, so the message never shows what follows
  // it.
  return lossy(text.substr(p, n == 0 ? 1 : static_cast<size_t>(n)));
}

// Saturating decimal exponent of the first significant digit of a literal
// that std::from_chars found out of range: positive means too large.
int64_t magnitude(std::string_view int_digits, std::string_view frac_digits, std::string_view exp_text) {
  int64_t mag;
  size_t nz = int_digits.find_first_not_of('0');
  if (nz != std::string_view::npos) {
    // The first digit that is not zero sets the power of ten: `100` gives 2, and `0.001` has two
    // zeros behind the point and gives -3.
    mag = static_cast<int64_t>(int_digits.size() - nz - 1);
  } else {
    nz = frac_digits.find_first_not_of('0');
    mag = nz == std::string_view::npos ? 0 : -static_cast<int64_t>(nz) - 1;
  }
  bool negative = false;
  if (!exp_text.empty() && (exp_text[0] == '+' || exp_text[0] == '-')) {
    negative = exp_text[0] == '-';
    exp_text.remove_prefix(1);
  }
  int64_t exp = 0;
  // `scan_number` leaves only digits behind the sign. Saturation keeps an exponent such as
  // 999999999999999999999 at the int64 limit instead of overflowing.
  for (char d : exp_text)
    exp = core::util::saturating_add(core::util::saturating_mul<int64_t>(exp, 10), int64_t{d - '0'});
  // `exp` is never negative here, so its negation cannot overflow.
  return core::util::saturating_add(mag, negative ? -exp : exp);
}

}  // namespace

// Tries the radix prefixes first, then takes whole digits, fraction and exponent in that order,
// with `e` moving behind each part. What cannot continue the literal is left to the next token:
// `0x1G` reads as 1 and then the word `G`.
QueryExpected<Token> scan_number(std::string_view text, uint64_t start) {
  const size_t s = start;
  auto at = [&](size_t i) { return i < text.size() ? text[i] : '\0'; };
  auto fail = [&](const char* message) { return std::unexpected(QueryError::syntax(message, s)); };

  // Setting bit 0x20 folds an ASCII letter to lower case, so `0X` and `0O` count as prefixes too.
  if (s + 1 < text.size() && text[s] == '0' && ((text[s + 1] | 0x20) == 'x' || (text[s + 1] | 0x20) == 'o')) {
    const bool hex = (text[s + 1] | 0x20) == 'x';
    size_t e = s + 2;
    while (e < text.size() && (hex ? is_hex_digit(text[e]) : is_octal_digit(text[e]))) ++e;
    if (e == s + 2) return fail(hex ? "expected hex digits after 0x" : "expected octal digits after 0o");
    const std::string_view digits = text.substr(s + 2, e - s - 2);
    auto value = parse_int_radix(digits, hex ? 16 : 8);
    if (value) return Token{TokenKind::Integer, *value, s, e};
    // The digits were checked above, so a failed parse means a value beyond int64, such as
    // 0x8000000000000000. That is a token and not an error; its text gets a lower-case prefix,
    // while the digits keep their spelling.
    return Token{TokenKind::OverflowInt, std::string(hex ? "0x" : "0o") + std::string(digits), s, e};
  }

  size_t e = s;
  while (is_digit(at(e))) ++e;
  const std::string_view int_digits = text.substr(s, e - s);
  std::string_view frac_digits;
  std::string_view exp_text;
  bool is_float = false;
  // The point belongs to the number only before a digit. So `1..3` gives 1, DotDot and 3, and `1.`
  // gives 1 and Dot.
  if (at(e) == '.' && is_digit(at(e + 1))) {
    is_float = true;
    size_t f = e + 1;
    while (is_digit(at(f))) ++f;
    frac_digits = text.substr(e + 1, f - e - 1);
    e = f;
  }
  // An `e` right behind the digits always opens an exponent. `3else` is therefore an error and not
  // 3 followed by ELSE, which needs a blank between them.
  if (at(e) == 'e' || at(e) == 'E') {
    is_float = true;
    size_t x = e + 1;
    if (at(x) == '+' || at(x) == '-') ++x;
    const size_t digits_start = x;
    while (is_digit(at(x))) ++x;
    if (x == digits_start) return fail("expected exponent digits");
    // Keeps the sign but not the `e`, as `magnitude` expects: `2.5e-5` gives "-5".
    exp_text = text.substr(e + 1, x - e - 1);
    e = x;
  }

  if (!is_float) {
    auto value = parse_int_radix(int_digits, 10);
    if (value) return Token{TokenKind::Integer, *value, s, e};
    return Token{TokenKind::OverflowInt, std::string(int_digits), s, e};
  }

  // from_chars is locale-independent and correctly rounded; it wants a digit
  // before the point.
  std::string literal;
  if (int_digits.empty()) literal.push_back('0');
  literal.append(text.substr(s, e - s));
  double value = 0;
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  // from_chars reports too large and too small with the same code and leaves `value` alone, so the
  // power of ten decides: `1e309` gives 309 and fails, `1e-400` gives -400 and reads as zero.
  if (ec == std::errc::result_out_of_range) {
    if (magnitude(int_digits, frac_digits, exp_text) > 0) return fail("floating point number is too large");
    value = 0.0;  // underflow reads as zero
  } else if (ec != std::errc{} || ptr != literal.data() + literal.size() || std::isinf(value)) {
    return fail("floating point number is too large");
  }
  return Token{TokenKind::Float, value, s, e};
}

// Loops because blanks and comments can follow each other in whatever order. It returns with `p_`
// at the end or on the first byte of a token; a lone `/` stays for `token` to read as Slash.
QueryExpected<void> Lexer::skip_space_and_comments() {
  for (;;) {
    while (has(p_) && (text_[p_] == ' ' || text_[p_] == '\t' || text_[p_] == '\n' || text_[p_] == '\r')) ++p_;
    if (at(p_) != '/' || !has(p_ + 1)) return {};
    if (text_[p_ + 1] == '/') {
      size_t nl = text_.find('\n', p_ + 2);
      // The newline itself is left to the blank loop; a comment on the last line may end without
      // one.
      p_ = nl == std::string_view::npos ? text_.size() : nl;
    } else if (text_[p_ + 1] == '*') {
      size_t close = text_.find("*/", p_ + 2);
      if (close == std::string_view::npos)
        return std::unexpected(QueryError::syntax("unterminated block comment", p_));
      p_ = close + 2;
    } else {
      return {};
    }
  }
}

// For tokens whose kind says it all: the payload stays empty.
Token Lexer::make(TokenKind kind, size_t start, size_t end) {
  p_ = end;
  return Token{kind, {}, start, end};
}

// Needs `p_` inside the text, which `next` has checked. Two-byte operators are tested before their
// one-byte beginnings, or `<=` would come out as Lt and Eq.
QueryExpected<Token> Lexer::token() {
  const size_t s = p_;
  const char c = text_[s];
  const char n = at(s + 1);
  switch (c) {
    case '(':
      return make(TokenKind::LParen, s, s + 1);
    case ')':
      return make(TokenKind::RParen, s, s + 1);
    case '[':
      return make(TokenKind::LBracket, s, s + 1);
    case ']':
      return make(TokenKind::RBracket, s, s + 1);
    case '{':
      return make(TokenKind::LBrace, s, s + 1);
    case '}':
      return make(TokenKind::RBrace, s, s + 1);
    case ',':
      return make(TokenKind::Comma, s, s + 1);
    case ':':
      return make(TokenKind::Colon, s, s + 1);
    case ';':
      return make(TokenKind::Semicolon, s, s + 1);
    case '|':
      return make(TokenKind::Pipe, s, s + 1);
    case '^':
      return make(TokenKind::Caret, s, s + 1);
    case '%':
      return make(TokenKind::Percent, s, s + 1);
    case '*':
      return make(TokenKind::Star, s, s + 1);
    case '/':
      return make(TokenKind::Slash, s, s + 1);
    // There are no arrow tokens: `-->` comes out as Minus, Minus, Gt, and `<-` as Lt, Minus.
    case '-':
      return make(TokenKind::Minus, s, s + 1);
    case '+':
      return n == '=' ? make(TokenKind::PlusEq, s, s + 2) : make(TokenKind::Plus, s, s + 1);
    case '=':
      return n == '~' ? make(TokenKind::RegexMatch, s, s + 2) : make(TokenKind::Eq, s, s + 1);
    case '<':
      if (n == '=') return make(TokenKind::Lte, s, s + 2);
      if (n == '>') return make(TokenKind::Neq, s, s + 2);
      return make(TokenKind::Lt, s, s + 1);
    case '>':
      return n == '=' ? make(TokenKind::Gte, s, s + 2) : make(TokenKind::Gt, s, s + 1);
    case '.':
      if (n == '.') return make(TokenKind::DotDot, s, s + 2);
      // A point before a digit opens a float, so `1.5.2` reads as 1.5 and 0.2.
      if (is_digit(n)) return number();
      return make(TokenKind::Dot, s, s + 1);
    case '\'':
    case '"':
      return string_literal();
    case '`':
      return quoted_identifier();
    case '$':
      return parameter();
    default:
      break;
  }
  if (is_digit(c)) return number();
  if (is_letter(c) || c == '_') return word();
  // Letters outside ASCII end up here too; a name that holds them has to stand in backticks.
  return std::unexpected(QueryError::syntax(fmt::format("unexpected character '{}'", char_at(text_, s)), s));
}

QueryExpected<Token> Lexer::number() {
  Token t = TRY(scan_number(text_, p_));
  p_ = t.end;
  return t;
}

// Takes the longest run of word characters and only then looks for a keyword, so `matches` and
// `MATCH_2` stay identifiers.
Token Lexer::word() {
  const size_t s = p_;
  size_t e = s;
  while (has(e) && is_word_char(text_[e])) ++e;
  const std::string_view w = text_.substr(s, e - s);
  p_ = e;
  // The upper bound keeps the loop inside `upper`. A keyword of one letter would not be found.
  if (w.size() >= 2 && w.size() <= kMaxKeywordLength) {
    char upper[kMaxKeywordLength];
    for (size_t i = 0; i < w.size(); ++i)
      upper[i] = w[i] >= 'a' && w[i] <= 'z' ? static_cast<char>(w[i] - 'a' + 'A') : w[i];
    const std::string_view u(upper, w.size());
    for (size_t i = 0; i < kByLength.count[w.size()]; ++i)
      if (kByLength.by_length[w.size()][i].text == u)
        return Token{kByLength.by_length[w.size()][i].kind, {}, s, e};
  }
  // An identifier keeps the spelling of the query; the folded copy serves the comparison only.
  return Token{TokenKind::Ident, std::string(w), s, e};
}

QueryExpected<Token> Lexer::quoted_identifier() {
  const size_t s = p_;
  // The first backtick closes the name, with no escape for one inside it: two names written back
  // to back are two tokens. An empty name is accepted, and a quoted keyword is a plain Ident.
  size_t close = text_.find('`', s + 1);
  if (close == std::string_view::npos)
    return std::unexpected(QueryError::syntax("unterminated backtick-quoted identifier", s));
  const std::string_view name = text_.substr(s + 1, close - s - 1);
  // `valid` is the length of the well-formed start, so the error points at the first bad byte.
  if (const size_t valid = core::format::valid_utf8_prefix(name); valid < name.size())
    return std::unexpected(QueryError::syntax("invalid UTF-8 in quoted name", s + 1 + valid));
  p_ = close + 1;
  return Token{TokenKind::Ident, std::string(text_.substr(s + 1, close - s - 1)), s, p_};
}

QueryExpected<Token> Lexer::parameter() {
  const size_t s = p_;
  // The name may begin with a digit, as in `$0` or `$1x`. The span includes the `$`, the payload
  // does not.
  size_t e = s + 1;
  while (has(e) && is_word_char(text_[e])) ++e;
  if (e == s + 1) return std::unexpected(QueryError::syntax("expected parameter name after '$'", s));
  p_ = e;
  return Token{TokenKind::Parameter, std::string(text_.substr(s + 1, e - s - 1)), s, e};
}

QueryExpected<Token> Lexer::string_literal() {
  const size_t s = p_;
  const char quote = text_[s];
  std::string value;
  size_t i = s + 1;
  // On each round `i` is the first unread byte: a plain run is copied, then the quote or escape
  // behind it is handled. The other kind of quote is part of a run.
  for (;;) {
    // Copy the run up to the next quote or backslash in one go.
    size_t stop = i;
    while (has(stop) && text_[stop] != quote && text_[stop] != '\\') ++stop;
    // A quote or backslash byte is never inside a UTF-8 sequence, so each
    // run holds whole characters or is not UTF-8.
    const std::string_view run = text_.substr(i, stop - i);
    if (const size_t valid = core::format::valid_utf8_prefix(run); valid < run.size())
      return std::unexpected(QueryError::syntax("invalid UTF-8 in string literal", i + valid));
    value.append(run);
    i = stop;
    if (!has(i)) return std::unexpected(QueryError::syntax("unterminated string literal", s));
    if (text_[i] == quote) {
      // A doubled quote stands for one: `'a''b'` is the single literal a'b.
      if (at(i + 1) == quote && has(i + 1)) {
        value.push_back(quote);
        i += 2;
        continue;
      }
      p_ = i + 1;
      return Token{TokenKind::StringLit, std::move(value), s, p_};
    }
    // A backslash escape.
    const size_t e = i + 1;
    if (!has(e)) return std::unexpected(QueryError::syntax("unterminated string escape", e));
    switch (text_[e]) {
      case 'n':
        value.push_back('\n');
        break;
      case 'r':
        value.push_back('\r');
        break;
      case 't':
        value.push_back('\t');
        break;
      case 'b':
        value.push_back('\b');
        break;
      case 'f':
        value.push_back('\f');
        break;
      case '\\':
        value.push_back('\\');
        break;
      case '\'':
        value.push_back('\'');
        break;
      case '"':
        value.push_back('"');
        break;
      case 'u': {
        const size_t h = e + 1;
        // `e` is inside the text, so `h` is at most its size and the subtraction cannot wrap.
        if (text_.size() - h < 4) return std::unexpected(QueryError::syntax("incomplete unicode escape", h));
        const std::string_view four = text_.substr(h, 4);
        char32_t cp = 0;
        bool valid = true;
        for (size_t k = 0; k < 4; ++k) {
          const char d = four[k];
          if (k == 0 && d == '+') continue;
          if (!is_hex_digit(d)) {
            valid = false;
            break;
          }
          cp = cp * 16 + static_cast<char32_t>(is_digit(d) ? d - '0' : (d | 0x20) - 'a' + 10);
        }
        // The four bytes may cut a UTF-8 character in two, so they go through `lossy`; in the next
        // message they are known to be ASCII.
        if (!valid)
          return std::unexpected(
              QueryError::syntax(fmt::format("invalid unicode escape: \\u{}", lossy(four)), h));
        // Surrogates have no UTF-8 form. Escapes are judged one by one, so a surrogate pair is
        // refused at its first half.
        if (cp >= 0xD800 && cp <= 0xDFFF)
          return std::unexpected(
              QueryError::syntax(fmt::format("invalid unicode codepoint: \\u{}", four), h));
        core::unicode::append_utf8(value, cp);
        // Steps over the four digits itself; the step at the end of the loop fits only escapes of
        // one character.
        i = h + 4;
        continue;
      }
      default:
        return std::unexpected(
            QueryError::syntax(fmt::format("invalid escape sequence: \\{}", char_at(text_, e)), e));
    }
    i = e + 1;
  }
}
QueryExpected<Token> Lexer::next() {
  TRY(skip_space_and_comments());
  // Tested after the skipping, so that a text ending in blanks or a comment gives Eof, placed at
  // the text length.
  if (p_ >= text_.size()) return Token{TokenKind::Eof, {}, text_.size(), text_.size()};
  return token();
}

QueryExpected<std::vector<Token>> tokenize(std::string_view text) {
  Lexer lexer(text);
  std::vector<Token> tokens;
  for (;;) {
    tokens.push_back(TRY(lexer.next()));
    if (tokens.back().is(TokenKind::Eof)) return tokens;
  }
}

}  // namespace cypher::lexer
