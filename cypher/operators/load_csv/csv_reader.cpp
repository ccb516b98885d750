/*
 * Reads CSV records from a file under the import directory, or from text in memory, and turns each
 * into a query value. CsvValues::open sends the source text through source_of and open_file to get
 * a CsvReader, and CsvValues::next then pulls records from it, taking the first as headers when
 * the settings ask for them. Inside the reader, peek_byte refills the buffer, while next_byte and
 * take_text advance through it. Failures travel as ReaderError until open_error, header_error or
 * row_error turns them into a QueryError.
 */
#include "cypher/operators/load_csv/csv_reader.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/format/escape.h"
#include "core/storage_error.h"
#include "core/util/try.h"
#include "cypher/frame/query_context.h"
#include "cypher/frame/query_room.h"

namespace cypher::operators::load_csv {

namespace sys = core::platform::syscalls;

namespace {

// A record at least this long is checked against the query's bounds at
// every read of the buffer.
constexpr uint64_t kLongRecordBytes = uint64_t{1} << 20;
// What one field of a record takes beside its bytes once it is a value: its
// text, the value and the entry that hold it.
constexpr uint64_t kBytesPerField = 96;

std::mutex g_import_mutex;
std::optional<std::string> g_import_directory;  // guarded by g_import_mutex

// Takes the negative result of a failed system call and gets its message by way of StorageError.
std::string os_text(int rc) {
  const core::StorageError error = core::StorageError::io(rc);
  return std::get<core::StorageError::Io>(error.payload()).message;
}

// Compares whole segments, so "a/../b" is caught and "a..b" is not. The loop ends because the last
// segment sets start to one past the size.
bool has_dot_dot_segment(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Compares text only and touches no file. A prefix must end at a segment border: "/data/import2"
// starts with "/data/import", but the character at index 12 is "2" and not a slash, so it is not
// inside. That index is valid because real is longer than dir once the first two tests have
// passed.
bool inside(std::string_view real, std::string_view dir) {
  if (real == dir) return true;
  if (!real.starts_with(dir)) return false;
  return dir.ends_with('/') || real[dir.size()] == '/';
}

}  // namespace

void set_import_directory(std::optional<std::string> path) {
  std::lock_guard lock(g_import_mutex);
  g_import_directory = std::move(path);
}

// Returns a copy, so callers use the value without holding the lock while another thread may set a
// new one.
std::optional<std::string> import_directory() {
  std::lock_guard lock(g_import_mutex);
  return g_import_directory;
}

std::expected<Source, ReaderError> source_of(std::string_view from) {
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then "://".
  size_t colon = 0;
  while (colon < from.size() &&
         (std::isalnum(static_cast<unsigned char>(from[colon])) != 0 ||
          ((from[colon] == '+' || from[colon] == '-' || from[colon] == '.') && colon > 0)))
    ++colon;
  // Without "://" the whole text is a path, so "a:b.csv" is a file name and not a URL.
  const bool url = colon > 0 && std::isalpha(static_cast<unsigned char>(from[0])) != 0 &&
                   from.substr(colon).starts_with("://");
  if (!url) {
    if (from.find('\0') != std::string_view::npos)
      return std::unexpected(ReaderError{"a NUL character is not allowed in a path"});
    // A plain path is kept as written: a percent sign in it is an ordinary character.
    return Source{std::string(from), false};
  }
  std::string scheme(from.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "file")
    return std::unexpected(ReaderError{fmt::format(
        "LOAD CSV reads only files under the import directory ('file:///name.csv' or a path relative to "
        "it), not {} URLs",
        scheme)});
  std::string_view rest = from.substr(colon + 3);
  // file://localhost/x is file:///x; file://x.csv (no host) is read as the
  // relative path it was always taken for.
  if (rest.starts_with("localhost/")) rest.remove_prefix(9);
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path += rest[i];
      continue;
    }
    const auto hex = [&](size_t at) -> int {
      // A position past the end counts as a bad digit, so a URL that ends in "%4" is refused.
      if (at >= rest.size()) return -1;
      const char c = rest[at];
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int high = hex(i + 1);
    const int low = hex(i + 2);
    if (high < 0 || low < 0) return std::unexpected(ReaderError{"invalid percent-encoding in the URL"});
    // "%41" gives 4 * 16 + 1 = 65, the letter A. The loop's own step passes the percent sign and
    // the 2 added below passes the digits.
    path += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Tested after decoding, because "%00" brings in a NUL that the raw text does not show.
  if (path.find('\0') != std::string::npos)
    return std::unexpected(ReaderError{"a NUL character is not allowed in a path"});
  return Source{std::move(path), true};
}

std::expected<CsvReader, ReaderError> open_file(ReaderSettings settings, std::string_view path, bool url) {
  const std::optional<std::string> dir = import_directory();
  if (!dir) return std::unexpected(ReaderError{"no import directory is configured"});
  // The path of a URL arrives here already decoded, so ".." written with percent codes is found as
  // well.
  if (has_dot_dot_segment(path)) return std::unexpected(ReaderError{"'..' is not allowed in a path"});
  // Resolved at every open: the directory may be made after it was set.
  std::string real_dir;
  if (sys::real_path(*dir, real_dir) < 0)
    return std::unexpected(ReaderError{fmt::format("the import directory {} does not exist", *dir)});
  // A file URL's path is taken from the import directory, as other Cypher
  // servers take it (file:///x.csv is import/x.csv), unless it names a
  // place inside that directory already, as such URLs always could.
  if (url && path.starts_with('/') && !inside(path, *dir) && !inside(path, real_dir))
    while (path.starts_with('/')) path.remove_prefix(1);
  // An absolute path is judged by its words before anything is looked up,
  // so the answer for a file outside the directory tells nothing of it
  // (whether it exists, whether it may be read).
  if (path.starts_with('/') && !inside(path, *dir) && !inside(path, real_dir))
    return std::unexpected(ReaderError{"the file is outside the import directory"});
  // A path that is still absolute here has passed the test above; any other is placed under the
  // resolved directory.
  const std::string full = path.starts_with('/') ? std::string(path) : fmt::format("{}/{}", real_dir, path);
  std::string real;
  if (const int rc = sys::real_path(full, real); rc < 0) return std::unexpected(ReaderError{os_text(rc)});
  // The earlier test saw only the words of the path. This one sees where symbolic links lead, so a
  // link in the directory that points elsewhere is refused.
  if (!inside(real, real_dir))
    return std::unexpected(ReaderError{"the file is outside the import directory"});
  sys::FileStatus status;
  if (const int rc = sys::stat(real, status); rc < 0) return std::unexpected(ReaderError{os_text(rc)});
  // Must come before the open, since opening a FIFO for reading can wait for a writer.
  if (!status.is_regular) return std::unexpected(ReaderError{"not a regular file"});
  const int fd = sys::open(real, sys::OpenMode::ReadOnly);
  if (fd < 0) return std::unexpected(ReaderError{os_text(fd)});
  return CsvReader(sys::FileDescriptor(fd), settings);
}

CsvReader CsvReader::over_text(std::string text, ReaderSettings settings, size_t chunk) {
  CsvReader reader(sys::FileDescriptor(), settings);
  reader.text_ = std::move(text);
  // At least 1, because a refill of no bytes is what peek_byte takes for the end of the input.
  reader.chunk_ = std::max<size_t>(chunk, 1);
  return reader;
}

CsvReader CsvReader::over_view(std::string_view text, ReaderSettings settings) {
  return over_view(text, settings, Position{});
}

// Starts in the middle of a text that the caller must keep alive. The position should be the start
// of a record, as parsing begins outside quotes with an empty field. Byte, record count and width
// carry on from there, so errors count from the start of the whole text, and a byte above 0 keeps
// skip_bom from running.
CsvReader CsvReader::over_view(std::string_view text, ReaderSettings settings, const Position& at) {
  CsvReader reader(sys::FileDescriptor(), settings);
  reader.view_ = text;
  reader.text_pos_ = at.byte;
  reader.byte_ = at.byte;
  reader.line_ = at.line;
  reader.records_ = at.records;
  reader.width_ = at.width;
  return reader;
}

// Shows the next byte without taking it, or none at the end. Once the end is seen, eof_ stops
// further reads, so it may be called again.
std::expected<std::optional<char>, ReaderError> CsvReader::peek_byte() {
  if (pos_ == buffer_.size()) {
    if (eof_) return std::nullopt;
    int64_t n = 0;
    if (file_.valid()) {
      buffer_.resize(kReadBuffer);
      n = sys::read(file_.get(), buffer_.data(), buffer_.size());
      if (n < 0) return std::unexpected(ReaderError{os_text(static_cast<int>(n))});
      buffer_.resize(static_cast<size_t>(n));
    } else {
      const std::string_view text = view_ ? *view_ : std::string_view(text_);
      // The min keeps substr from throwing when the start position lies past the end of the text.
      buffer_.assign(text.substr(std::min(text_pos_, text.size()), chunk_));
      text_pos_ += buffer_.size();
      n = static_cast<int64_t>(buffer_.size());
    }
    pos_ = 0;
    if (n == 0) {
      eof_ = true;
      return std::nullopt;
    }
    // Runs once per refill, so a single huge record still meets the memory and deadline checks
    // while it is being read.
    TRY(check_record());
  }
  return buffer_[pos_];
}

std::expected<void, ReaderError> CsvReader::check_record() const {
  // Records this short are left to the caller's own look every so many
  // records.
  if (byte_ - record_start_ < kLongRecordBytes) return {};
  const frame::QueryContext* context = frame::current_query_context();
  if (context == nullptr) return {};
  // Keeps the QueryError inside the ReaderError, so that header_error and row_error can return it
  // unchanged.
  auto stopped = [](QueryError error) {
    std::string text = error.message();
    return std::unexpected(ReaderError{std::move(text), std::move(error)});
  };
  // Asks for twice the bytes read so far, 96 for each finished field and one read buffer. At 2 MiB
  // and 1000 fields that is 4194304 + 96000 = 4290304 bytes plus the buffer.
  if (auto room = frame::check_query_room(2 * (byte_ - record_start_) + record_fields_ * kBytesPerField +
                                          kReadBuffer);
      !room)
    return stopped(std::move(room).error());
  if (auto in_time = context->check_deadline(); !in_time) return stopped(std::move(in_time).error());
  return {};
}

std::expected<std::optional<char>, ReaderError> CsvReader::next_byte() {
  std::optional<char> c = TRY(peek_byte());
  if (c) {
    ++pos_;
    ++byte_;
    if (*c == '\n') ++line_;
  }
  return c;
}

// Appends a run of ordinary bytes in one step, for speed over going byte by byte. It never
// refills: at the end of the buffer it stops, perhaps having taken nothing, and the next_byte call
// that follows in read_record loads more.
void CsvReader::take_text(std::string& field, bool in_quotes) {
  const char* begin = buffer_.data() + pos_;
  const char* end = buffer_.data() + buffer_.size();
  const char* stop = begin;
  if (in_quotes) {
    stop = static_cast<const char*>(std::memchr(begin, '"', static_cast<size_t>(end - begin)));
    if (stop == nullptr) stop = end;
    // These newlines bypass next_byte, so they are counted here. Outside quotes the run stops
    // before a newline and there is nothing to count.
    line_ += static_cast<uint64_t>(std::count(begin, stop, '\n'));
  } else {
    const char delimiter = settings_.delimiter;
    while (stop != end && *stop != delimiter && *stop != '"' && *stop != '\n' && *stop != '\r') ++stop;
  }
  const auto n = static_cast<size_t>(stop - begin);
  field.append(begin, n);
  pos_ += n;
  byte_ += n;
}

// Returns the bytes it took if they turn out not to be a whole mark. A text that starts with EF BC
// 81, a valid character, gives back EF, and read_record puts it at the front of the first field.
std::expected<std::string, ReaderError> CsvReader::skip_bom() {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  size_t matched = 0;
  while (matched < kBom.size()) {
    const std::optional<char> c = TRY(peek_byte());
    if (!c || *c != kBom[matched]) break;
    TRY(next_byte());
    ++matched;
  }
  // A partial mark is no mark: its bytes are the start of the first field.
  return std::string(kBom.substr(0, matched == kBom.size() ? 0 : matched));
}

// Fills fields with the next record and returns true, or returns false at the end of the input.
// Each round takes a run of plain text, then one byte that decides what happens. A blank line is a
// record with one empty field.
std::expected<bool, ReaderError> CsvReader::read_record(std::vector<std::string>& fields) {
  fields.clear();
  record_start_ = byte_;
  record_fields_ = 0;
  std::string field;
  if (byte_ == 0) field = TRY(skip_bom());
  std::optional<char> first = TRY(peek_byte());
  // Bytes left from a partial mark still make a record, even when the input ends right after them.
  if (!first && field.empty()) return false;
  // The bytes that skip_bom gave back belong to this record, so its start moves back over them.
  const uint64_t start_byte = byte_ - field.size();
  const uint64_t start_line = line_;
  bool quoted = false;
  bool in_quotes = false;
  auto end_field = [&]() -> std::expected<void, ReaderError> {
    if (const size_t bad = core::format::valid_utf8_prefix(field); bad < field.size())
      return std::unexpected(
          ReaderError{fmt::format("CSV parse error: record {} (line {}, field: {}, byte: {}): invalid utf-8: "
                                  "invalid UTF-8 in field {} "
                                  "near byte index {}",
                                  records_, start_line, fields.size(), start_byte, fields.size(), bad)});
    fields.push_back(std::move(field));
    record_fields_ = fields.size();
    // A moved-from string has no promised content, so it is cleared before the next field uses it.
    field.clear();
    quoted = false;
    return {};
  };
  while (true) {
    take_text(field, in_quotes);
    std::optional<char> c = TRY(next_byte());
    if (!c) {
      // An unclosed quote runs to the end of the file: its text is the field.
      TRY(end_field());
      break;
    }
    if (in_quotes) {
      // Reached when take_text stopped at the end of the buffer and not at a quote: the byte is
      // the first of the new buffer and plain field text.
      if (*c != '"') {
        field.push_back(*c);
        continue;
      }
      // A doubled quote stands for one: "a""b" in quotes reads as a"b. Peeking refills when the
      // pair is split between two buffers. A single quote ends the quoted part, and text after it
      // still joins the same field.
      std::optional<char> after = TRY(peek_byte());
      if (after && *after == '"') {
        TRY(next_byte());
        field.push_back('"');
      } else {
        in_quotes = false;
      }
      continue;
    }
    // A quote opens a quoted part only at the start of a field; in a"b it falls through to the
    // last line of the loop and is kept.
    if (*c == '"' && field.empty() && !quoted) {
      in_quotes = true;
      quoted = true;
      continue;
    }
    if (*c == settings_.delimiter) {
      TRY(end_field());
      continue;
    }
    if (*c == '\n' || *c == '\r') {
      if (*c == '\r') {
        // Takes the newline of a CR LF pair too; left in place, it would be read as a blank
        // record.
        std::optional<char> after = TRY(peek_byte());
        if (after && *after == '\n') TRY(next_byte());
        ++line_;
      }
      TRY(end_field());
      break;
    }
    field.push_back(*c);
  }
  const uint64_t index = records_++;
  // The first record sets the width, headers included. After the header a,b,c the row 1,2 fails as
  // record 1, since records count from 0.
  if (!width_) {
    width_ = fields.size();
  } else if (fields.size() != *width_) {
    return std::unexpected(
        ReaderError{fmt::format("CSV error: record {} (line: {}, byte: {}): found record with {} fields, but "
                                "the previous record has {} fields",
                                index, start_line, start_byte, fields.size(), *width_)});
  }
  return true;
}

std::expected<std::vector<std::string>, ReaderError> read_headers(CsvReader& reader) {
  std::vector<std::string> fields;
  // An empty input gives no headers and no error; the read for the first row then finds the end
  // again.
  TRY(reader.read_record(fields));
  return fields;
}

namespace {

QueryExpected<void> read_all(CsvValues& values,
                             core::util::FunctionRef<QueryExpected<void>(CypherValue)> record) {
  while (true) {
    std::optional<CypherValue> value = TRY(values.next());
    if (!value) return {};
    TRY(record(std::move(*value)));
  }
}

}  // namespace

CypherValue record_value(std::vector<std::string>& fields, const std::vector<std::string>* headers) {
  if (headers == nullptr) {
    CypherList list;
    list.reserve(fields.size());
    // Moves the strings out, so fields holds nothing useful afterwards; read_record clears it
    // before filling it again.
    for (std::string& field : fields) list.emplace_back(std::move(field));
    return CypherValue(std::move(list));
  }
  // Made at once: one allocation, where one insertion per field grew the
  // map a step at a time. A later column of a repeated name wins, as a
  // later entry does there.
  std::vector<CypherMap::Entry> entries;
  entries.reserve(fields.size());
  // A field beyond the last header is keyed by its index, such as "3" for the fourth. An empty
  // field becomes an empty string, not null.
  for (size_t i = 0; i < fields.size(); ++i)
    entries.emplace_back(i < headers->size() ? (*headers)[i] : std::to_string(i), CypherValue(fields[i]));
  return CypherValue(CypherMap(std::move(entries)));
}

// Opens the file but parses nothing; headers and rows are read from the first call of next on.
QueryExpected<CsvValues> CsvValues::open(const CypherValue& url, const CsvOptions& options) {
  if (url.kind() != CypherValue::Kind::String)
    return std::unexpected(
        QueryError::type(fmt::format("LOAD CSV FROM expects a string path, got {}", url.type_name())));
  ReaderSettings settings;
  settings.delimiter = options.field_terminator ? static_cast<char>(*options.field_terminator & 0xFF) : ',';
  settings.headers = options.with_headers;
  const std::string_view from = url.as_string();
  auto source = source_of(from);
  if (!source) return std::unexpected(open_error(from, std::move(source.error())));
  auto reader = open_file(settings, source->path, source->url);
  // A URL is shown as written: the path it comes down to is relative.
  if (!reader)
    return std::unexpected(
        open_error(source->url ? from : std::string_view(source->path), std::move(reader.error())));
  return CsvValues(std::make_unique<CsvReader>(std::move(*reader)));
}

QueryExpected<bool> CsvValues::next_fields() {
  if (!started_) {
    // Set before the read, so headers that failed are not tried again from the middle of the file.
    started_ = true;
    if (reader_->settings().headers) {
      auto read = read_headers(*reader_);
      if (!read) return std::unexpected(header_error(std::move(read.error())));
      headers_ = std::move(*read);
    }
  }
  auto more = reader_->read_record(fields_);
  if (!more) return std::unexpected(row_error(std::move(more.error())));
  return *more;
}

QueryExpected<std::optional<CypherValue>> CsvValues::next() {
  if (!TRY(next_fields())) return std::nullopt;
  return record_value(fields_, headers_ ? &*headers_ : nullptr);
}

// Calls record once per row, in file order, and stops at the first error, whether from the reader
// or from record itself.
QueryExpected<void> read_csv_values(const CypherValue& url, const CsvOptions& options,
                                    core::util::FunctionRef<QueryExpected<void>(CypherValue)> record) {
  CsvValues values = TRY(CsvValues::open(url, options));
  return read_all(values, record);
}

// Works on the caller's reader from where it stands, with headers as that reader's settings say.
QueryExpected<void> read_values(CsvReader& reader,
                                core::util::FunctionRef<QueryExpected<void>(CypherValue)> record) {
  CsvValues values(reader);
  return read_all(values, record);
}

QueryError open_error(std::string_view path, ReaderError error) {
  return QueryError::runtime(fmt::format("LOAD CSV: cannot open '{}': {}", path, error.text));
}

QueryError header_error(ReaderError error) {
  // An exceeded memory or time bound goes out as the query's own error, without CSV wording around
  // it.
  if (error.query_error) return std::move(*error.query_error);
  return QueryError::runtime(fmt::format("LOAD CSV: error reading headers: {}", error.text));
}

QueryError row_error(ReaderError error) {
  if (error.query_error) return std::move(*error.query_error);
  return QueryError::runtime(fmt::format("LOAD CSV: error reading row: {}", error.text));
}

}  // namespace cypher::operators::load_csv
