#include "server/config/file_config.h"

// The reader's exceptions stay off: this file is the only user of the TOML
// library, and its failures become error values here.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include <fmt/format.h>

#include "core/format/escape.h"
#include "core/format/float_text.h"
#include "core/format/utf8.h"
#include "core/platform/clock.h"
#include "core/platform/syscalls.h"
#include "core/unicode/utf8.h"
#include "core/util/assert.h"
#include "core/util/try.h"

namespace server::config {

namespace {

namespace sys = core::platform::syscalls;

// A configuration handed over through a pipe (`--config <(…)`) or a device
// is read to its end within this time and size: a FIFO that no one writes,
// or a device that never ends, cannot hold the start for ever.
constexpr uint64_t kStreamPatienceNanos = 10'000'000'000;
constexpr size_t kStreamLimit = size_t{16} << 20;

// A source line longer than this is not quoted under an error: the position
// alone says where the fault is.
constexpr size_t kMaxQuotedLine = 500;

struct Position {
  uint32_t line = 0;    // from 1; 0: unknown
  uint32_t column = 0;  // from 1, in characters of the line
};

// A problem found in the document, before it is rendered.
struct Problem {
  std::string cause;
  Position begin;
  Position end;     // exclusive; on another line the mark runs to the line's end
  std::string key;  // empty when the problem is not tied to a key
};

Position position_of(const toml::source_position& p) { return Position{p.line, p.column}; }

// The TOML reader asks "is this white space?" of characters in many places,
// and for many non-ASCII characters its answer is undefined behaviour. So it
// never sees one: every character from U+0080 to U+FFFF (but a leading
// byte-order mark) is handed over moved by 0xF0000 into the private use
// plane 15, which the reader treats like any other non-ASCII character, and
// moved back in every text that comes out of it. One character stays one
// character, so positions are unchanged; the reader's leniency for Unicode
// white space goes with it (TOML's white space is space and tab). Plane 15
// in the file itself, or an escape that would produce it, is refused: it
// could not be told apart.
constexpr char32_t kShelter = 0xF0000;

std::expected<std::string, Problem> shelter(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  Position at{1, 1};
  size_t pos = 0;
  if (text.starts_with("\xEF\xBB\xBF")) {
    out.append(text.substr(0, 3));
    pos = 3;
  }
  while (pos < text.size()) {
    char32_t c;
    const int n = core::unicode::decode_utf8(text.substr(pos), c);
    VERIFY(n > 0);  // the text was checked to be UTF-8
    const auto problem = [&](std::string cause) {
      return std::unexpected(Problem{std::move(cause), at, Position{at.line, at.column + 1}, ""});
    };
    if (c >= kShelter && c <= 0xFFFFF)
      return problem(
          fmt::format("unsupported character U+{:05X} (private use plane 15)", static_cast<uint32_t>(c)));
    if (c == '\\' && (text.substr(pos, 6) == "\\U000F" || text.substr(pos, 6) == "\\U000f"))
      return problem(
          fmt::format("unsupported escape sequence '{}' (private use plane 15)", text.substr(pos, 10)));
    if (c >= 0x80 && c <= 0xFFFF)
      core::unicode::append_utf8(out, kShelter + c);
    else
      out.append(text.substr(pos, static_cast<size_t>(n)));
    pos += static_cast<size_t>(n);
    if (c == '\n') {
      ++at.line;
      at.column = 1;
    } else {
      ++at.column;
    }
  }
  return out;
}

// Three parsers of the reader take a character for what they expect without
// looking at it, which fails an assertion where assertions are kept and is
// undefined behaviour where they are not; such text is refused here instead:
// - the table header's takes the first character after "[" or "[[" and
//   white space as the start of a key: any other character ("=", "#", a
//   line break, a control, anything non-ASCII) is refused;
// - the date-time's takes the character after a date's "T" as the hour's
//   first digit: a value that starts with a date and "T" must go on with a
//   digit; with a space for the "T", it looks at the character after the
//   hour's first digit as part of the time: a value that ends there is
//   refused;
// - the array's takes whatever follows "[" or "," (but "," and "]") for the
//   start of a value: a "}" there is refused.
// Strings, comments and the brackets of values are stepped over, so that
// only a "[" that starts a line outside any value is taken for a header.
std::expected<void, Problem> check_reader_assumptions(std::string_view text) {
  Position at{1, 1};
  size_t pos = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  const auto step = [&] {
    const char c = text[pos++];
    if (c == '\n') {
      ++at.line;
      at.column = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++at.column;
    }
  };
  const auto rest = [&] { return text.substr(pos); };
  // Steps over the string that starts at `pos`; an unterminated one is left
  // to the reader to report.
  const auto skip_string = [&] {
    const char quote = text[pos];
    const std::string_view triple = quote == '"' ? "\"\"\"" : "'''";
    const bool multi_line = rest().starts_with(triple);
    const size_t delimiter = multi_line ? 3 : 1;
    for (size_t i = 0; i < delimiter; ++i) step();
    while (pos < text.size()) {
      const char c = text[pos];
      if (c == '\\' && quote == '"') {
        step();
        if (pos < text.size()) step();
      } else if (!multi_line && c == '\n') {
        return;
      } else if (multi_line ? rest().starts_with(triple) : c == quote) {
        for (size_t i = 0; i < delimiter; ++i) step();
        // Up to two more quotes are still the content of a multi-line string.
        for (int i = 0; multi_line && i < 2 && rest().starts_with(quote); ++i) step();
        return;
      } else {
        step();
      }
    }
  };
  const auto starts_key = [](char c) {
    // "]": the reader refuses an empty key itself.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '"' || c == '\'' || c == ']';
  };
  // The character at `pos`, quoted for a message.
  const auto first_character = [&] {
    char32_t saw = 0;
    const int n = core::unicode::decode_utf8(rest(), saw);
    return core::format::debug_quoted(rest().substr(0, n > 0 ? static_cast<size_t>(n) : 1));
  };
  // A date and "T" (or "t") at `pos` without the hour's digit after them.
  const auto date_without_hour = [&] {
    const std::string_view s = rest();
    const auto digit = [&](size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
    return s.size() > 10 && digit(0) && digit(1) && digit(2) && digit(3) && s[4] == '-' && digit(5) &&
           digit(6) && s[7] == '-' && digit(8) && digit(9) && (s[10] == 'T' || s[10] == 't') && !digit(11);
  };
  // A value at `pos` that looks like a date (a digit first, ten characters
  // but "_", "-" fifth and eighth), then " ", one digit and the value's end:
  // how far the end is, or 0.
  const auto date_space_digit_end = [&]() -> size_t {
    const std::string_view s = rest();
    const auto ends_value = [](char c) {
      return c == ' ' || c == '\t' || (c >= '\n' && c <= '\r') || c == ']' || c == '}' || c == ',' ||
             c == '#';
    };
    const auto digit = [&](size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
    if (!digit(0)) return 0;
    size_t i = 0;
    std::string shape;  // the first characters but "_", a byte for each
    while (i < s.size() && !ends_value(s[i])) {
      if (s[i] != '_' && (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) shape.push_back(s[i]);
      ++i;
    }
    const bool date_like = shape.size() == 10 && shape[4] == '-' && shape[7] == '-';
    return date_like && s.substr(i).starts_with(' ') && digit(i + 1) && i + 2 < s.size() &&
                   ends_value(s[i + 2])
               ? i + 2
               : 0;
  };
  std::string open;          // the brackets and braces open in a value, innermost last
  bool line_start = true;    // only white space so far on a line outside any value
  bool value_start = false;  // after "=", or "[" or "," in a value
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == ' ' || c == '\t') {
      step();
    } else if (c == '\n') {
      step();
      line_start = open.empty();
      value_start = value_start && !open.empty();
    } else if (c == '#') {
      while (pos < text.size() && text[pos] != '\n') step();
    } else if (c == '"' || c == '\'') {
      skip_string();
      line_start = false;
      value_start = false;
    } else if (c == '[' && line_start) {
      line_start = false;
      step();
      if (rest().starts_with('[')) step();
      while (rest().starts_with(' ') || rest().starts_with('\t')) step();
      if (pos < text.size() && !starts_key(text[pos]))
        return std::unexpected(Problem{
            fmt::format("expected a bare or quoted key in the table header, saw {}", first_character()), at,
            Position{at.line, at.column + 1}, ""});
    } else {
      if (value_start && date_without_hour()) {
        for (int i = 0; i < 11; ++i) step();
        return std::unexpected(Problem{fmt::format("expected the hour after the date and 'T', saw {}",
                                                   pos < text.size() ? first_character() : "the end"),
                                       at, Position{at.line, at.column + 1}, ""});
      }
      if (const size_t end = value_start ? date_space_digit_end() : 0; end > 0) {
        for (size_t i = 0; i < end; ++i) step();
        return std::unexpected(Problem{
            fmt::format("expected the hour's second digit after the date and ' ', saw {}", first_character()),
            at, Position{at.line, at.column + 1}, ""});
      }
      if (c == '}' && value_start && open.ends_with('['))
        return std::unexpected(Problem{"expected a value or closing ']' in the array, saw \"}\"", at,
                                       Position{at.line, at.column + 1}, ""});
      line_start = false;
      if (c == '[' || c == '{') open.push_back(c);
      if ((c == ']' || c == '}') && !open.empty()) {
        // The reader stops at a closer of the wrong kind; what follows is not read.
        if (open.back() != (c == ']' ? '[' : '{')) return {};
        open.pop_back();
      }
      value_start = c == '=' || (!open.empty() && (c == '[' || c == ','));
      step();
    }
  }
  return {};
}

// A text that came out of the reader, with the moved characters back.
std::string unshelter(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t c;
    const int n = core::unicode::decode_utf8(text, c);
    const size_t len = n > 0 ? static_cast<size_t>(n) : 1;
    if (n > 0 && c >= kShelter + 0x80 && c <= kShelter + 0xFFFF &&
        !(c >= kShelter + 0xD800 && c <= kShelter + 0xDFFF))
      core::unicode::append_utf8(out, c - kShelter);
    else
      out.append(text.substr(0, len));
    text.remove_prefix(len);
  }
  return out;
}

// Line `number` (from 1) of `text`, without its line break.
std::string_view source_line(std::string_view text, uint32_t number) {
  for (uint32_t n = 1; n < number; ++n) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return {};
    text.remove_prefix(nl + 1);
  }
  text = text.substr(0, text.find('\n'));
  if (text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

// The characters (code points) of a line, each as its bytes.
std::vector<std::string_view> characters(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    char32_t c;
    const int n = core::unicode::decode_utf8(line, c);
    const size_t len = n == 0 ? 1 : static_cast<size_t>(n);
    out.push_back(line.substr(0, len));
    line.remove_prefix(len);
  }
  return out;
}

// "line L, column C (key `k`): cause", then the source line under a gutter
// with the faulty span marked by carets.
std::string render(const Problem& problem, std::string_view text) {
  std::string out;
  if (problem.begin.line == 0) {
    out = problem.cause;
    if (!problem.key.empty()) out += fmt::format(" (key `{}`)", problem.key);
    return out;
  }
  out = fmt::format("line {}, column {}", problem.begin.line, problem.begin.column);
  if (!problem.key.empty()) out += fmt::format(" (key `{}`)", problem.key);
  out += fmt::format(": {}", problem.cause);

  const std::string_view line = source_line(text, problem.begin.line);
  if (line.size() > kMaxQuotedLine) return out;
  const std::vector<std::string_view> chars = characters(line);
  const size_t start = std::min<size_t>(problem.begin.column - 1, chars.size());
  size_t stop = chars.size();
  if (problem.end.line == problem.begin.line && problem.end.column > problem.begin.column)
    stop = std::min<size_t>(problem.end.column - 1, chars.size());
  const size_t marks = std::max<size_t>(stop > start ? stop - start : 0, 1);

  const std::string number = fmt::format("{}", problem.begin.line);
  const std::string gutter(number.size() + 1, ' ');
  // Tabs before the mark are repeated so the carets line up under them.
  std::string indent;
  for (size_t i = 0; i < start; ++i) indent.push_back(chars[i] == "\t" ? '\t' : ' ');
  out += fmt::format("\n{} | {}\n{}| {}{}", number, line, gutter, indent, std::string(marks, '^'));
  return out;
}

// How a found value is named in "invalid type: {}, expected {}".
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return fmt::format("string {}", core::format::debug_quoted(unshelter(node.as_string()->get())));
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", core::format::debug_float(node.as_floating_point()->get()));
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: {
      std::ostringstream text;
      node.visit([&](const auto& value) { text << value; });
      const char* kind = node.type() == toml::node_type::date   ? "date"
                         : node.type() == toml::node_type::time ? "time"
                                                                : "date-time";
      return fmt::format("{} `{}`", kind, text.str());
    }
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

Problem wrong_type(const toml::node& node, std::string_view key, std::string_view expected) {
  return Problem{fmt::format("invalid type: {}, expected {}", describe(node), expected),
                 position_of(node.source().begin), position_of(node.source().end), std::string(key)};
}

using Converted = std::expected<void, Problem>;

Converted read_string(const toml::node& node, std::string_view key, std::optional<std::string>& out) {
  const auto* value = node.as_string();
  if (value == nullptr) return std::unexpected(wrong_type(node, key, "a string"));
  out = unshelter(value->get());
  return {};
}

Converted read_u64(const toml::node& node, std::string_view key, std::optional<uint64_t>& out) {
  const auto* value = node.as_integer();
  if (value == nullptr) return std::unexpected(wrong_type(node, key, "u64"));
  if (value->get() < 0)
    return std::unexpected(Problem{fmt::format("invalid value: integer `{}`, expected u64", value->get()),
                                   position_of(node.source().begin), position_of(node.source().end),
                                   std::string(key)});
  out = static_cast<uint64_t>(value->get());
  return {};
}

Converted read_bool(const toml::node& node, std::string_view key, std::optional<bool>& out) {
  const auto* value = node.as_boolean();
  if (value == nullptr) return std::unexpected(wrong_type(node, key, "a boolean"));
  out = value->get();
  return {};
}

Converted read_string_list(const toml::node& node, std::string_view key,
                           std::optional<std::vector<std::string>>& out) {
  const auto* array = node.as_array();
  if (array == nullptr) return std::unexpected(wrong_type(node, key, "a sequence"));
  std::vector<std::string> items;
  items.reserve(array->size());
  for (const toml::node& element : *array) {
    const auto* text = element.as_string();
    if (text == nullptr) return std::unexpected(wrong_type(element, key, "a string"));
    items.push_back(unshelter(text->get()));
  }
  out = std::move(items);
  return {};
}

Converted read_key(FileConfig& config, std::string_view key, const toml::node& node) {
  if (key == "listen") return read_string(node, key, config.listen);
  if (key == "http_listen") return read_string(node, key, config.http_listen);
  if (key == "data") return read_string(node, key, config.data);
  if (key == "default_db") return read_string(node, key, config.default_db);
  if (key == "memory_limit") return read_string(node, key, config.memory_limit);
  if (key == "auth") return read_string(node, key, config.auth);
  if (key == "query_timeout") return read_u64(node, key, config.query_timeout);
  if (key == "slow_query_threshold") return read_u64(node, key, config.slow_query_threshold);
  if (key == "idle_tx_timeout") return read_u64(node, key, config.idle_tx_timeout);
  if (key == "allowed_ips") return read_string_list(node, key, config.allowed_ips);
  if (key == "connections_per_ip") return read_u64(node, key, config.connections_per_ip);
  if (key == "allow_drop_database") return read_bool(node, key, config.allow_drop_database);
  if (key == "api_key") return read_string(node, key, config.api_key);
  if (key == "api_base") return read_string(node, key, config.api_base);
  if (key == "log_level") return read_string(node, key, config.log_level);
  if (key == "log_dir") return read_string(node, key, config.log_dir);
  return {};  // unknown keys are skipped
}

std::expected<FileConfig, Problem> convert(std::string_view text) {
  TRY(check_reader_assumptions(text));
  auto sheltered = shelter(text);
  if (!sheltered) return std::unexpected(std::move(sheltered).error());
  toml::parse_result parsed = toml::parse(*sheltered);
  if (!parsed) {
    const toml::parse_error& error = parsed.error();
    return std::unexpected(Problem{unshelter(error.description()), position_of(error.source().begin),
                                   position_of(error.source().end), ""});
  }
  // The reader keeps keys sorted; the document's order decides which of
  // several faulty keys is reported.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, node] : parsed.table()) entries.emplace_back(&key, &node);
  std::ranges::stable_sort(entries, [](const auto& a, const auto& b) {
    const toml::source_position& pa = a.first->source().begin;
    const toml::source_position& pb = b.first->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  FileConfig config;
  for (const auto& [key, node] : entries) {
    if (auto r = read_key(config, key->str(), *node); !r) return std::unexpected(std::move(r).error());
  }
  return config;
}

}  // namespace

std::expected<FileConfig, std::string> parse_file_text(std::string_view path, std::string_view text) {
  const std::string shown = core::format::lossy_utf8(path);
  if (!core::format::is_valid_utf8(text))
    return std::unexpected(fmt::format("failed to read config file {}: the file is not valid UTF-8", shown));
  auto config = convert(text);
  if (!config)
    return std::unexpected(
        fmt::format("failed to parse config file {}: {}", shown, render(config.error(), text)));
  return std::move(*config);
}

std::expected<FileConfig, std::string> load_file(std::string_view path) {
  const std::string shown = core::format::lossy_utf8(path);
  const auto failure = [&](int error) {
    return std::unexpected(fmt::format("failed to read config file {}: {}", shown, sys::error_text(error)));
  };
  const auto refused = [&](std::string_view why) {
    return std::unexpected(fmt::format("failed to read config file {}: {}", shown, why));
  };
  // The open never waits: a FIFO no one writes comes back open, and its
  // reading below is bounded.
  const sys::FileDescriptor fd(sys::open(path, sys::OpenMode::ReadOnly));
  if (!fd.valid()) return failure(fd.get());
  sys::FileStatus status;
  if (const int r = sys::fstat(fd.get(), status); r < 0) return failure(r);
  if (status.is_directory) return failure(-EISDIR);
  const bool stream = status.kind == sys::FileKind::Fifo || status.kind == sys::FileKind::CharacterDevice;
  if (!status.is_regular && !stream)
    return refused(fmt::format("it is {}, not a regular file or a pipe", sys::kind_text(status.kind)));
  std::string text;
  // The size is a hint: the file may change while it is read.
  if (status.is_regular)
    text.reserve(static_cast<size_t>(std::min<uint64_t>(status.size, uint64_t{1} << 20)));
  const uint64_t deadline = core::platform::clock::monotonic_nanos() + kStreamPatienceNanos;
  char buffer[16384];
  for (;;) {
    if (stream) {
      // Waited for before every read: a FIFO that never had a writer reads
      // as ended at once, while the wait tells it from one whose writer is
      // done.
      const uint64_t now = core::platform::clock::monotonic_nanos();
      const int ready = now < deadline ? sys::wait_readable(fd.get(), deadline - now) : 0;
      if (ready < 0) return failure(ready);
      if (ready == 0)
        return refused(
            fmt::format("it is {} and did not come to its end within {} s (a pipe needs a writer "
                        "that finishes)",
                        sys::kind_text(status.kind), kStreamPatienceNanos / 1'000'000'000));
    }
    const int64_t n = sys::read(fd.get(), buffer, sizeof buffer);
    if (n == -EAGAIN) continue;
    if (n < 0) return failure(static_cast<int>(n));
    if (n == 0) break;
    if (stream && text.size() + static_cast<size_t>(n) > kStreamLimit)
      return refused(
          fmt::format("it is {} and longer than {} MiB", sys::kind_text(status.kind), kStreamLimit >> 20));
    text.append(buffer, static_cast<size_t>(n));
  }
  return parse_file_text(path, text);
}

}  // namespace server::config

#undef TOML_EXCEPTIONS
