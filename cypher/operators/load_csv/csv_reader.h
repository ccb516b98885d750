#pragma once

// The CSV source of LOAD CSV: where files may be read from, a streaming
// reader of delimiter-separated records, and the errors clients read.
//
// Files are read only inside the import directory: a relative path is taken
// from there; an absolute path, a ".." segment or a symbolic link that leads
// outside it is refused. Without an import directory no file is read.
//
// The reader reads 8192 bytes at a time and keeps one record: fields are
// split at the delimiter byte, a field between double quotes keeps
// delimiters and line ends as text and reads a doubled quote as one quote,
// and a record ends at LF, CR or CRLF. Nothing is trimmed or converted.
// Every record must have as many fields as the first one, and every field
// must be UTF-8. A blank line is a record of one empty field. A UTF-8
// byte-order mark at the start of the file is not part of the first field.
// On a thread bound to a query, once a record has passed 1 MiB each read of
// the buffer checks that the record read so far fits what is left of the
// query's memory budget (twice over: its fields, then the value made of
// them) and that the deadline has not passed, so one record of many
// gigabytes ends with the query's memory or timeout error instead of
// taking the machine.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/syscalls.h"
#include "core/util/function_ref.h"
#include "cypher/cypher_value.h"
#include "cypher/query_error.h"

namespace cypher::operators::load_csv {

inline constexpr size_t kReadBuffer = 8192;

// The directory LOAD CSV reads from, kept as given: every open resolves it
// anew, so it may be made or moved after it was set. None until the server
// configures one. Process-wide.
void set_import_directory(std::optional<std::string> path);
[[nodiscard]] std::optional<std::string> import_directory();

struct ReaderSettings {
  char delimiter = ',';
  bool headers = false;
};

// A failure of the reader: the text that goes into the client's message,
// and the query's own error when the query's memory budget or deadline
// stopped the read (passed on as it is).
struct ReaderError {
  std::string text;
  std::optional<QueryError> query_error;
};

class CsvReader {
 public:
  CsvReader(core::platform::syscalls::FileDescriptor file, ReaderSettings settings)
      : file_(std::move(file)), settings_(settings) {}

  // A reader over bytes held in memory, handed to it `chunk` bytes at a
  // time as reads of a file would be (tests and fuzzing).
  [[nodiscard]] static CsvReader over_text(std::string text, ReaderSettings settings,
                                           size_t chunk = kReadBuffer);
  // A reader over `text` without a copy of it: the text must outlive the
  // reader (a request body read in place).
  [[nodiscard]] static CsvReader over_view(std::string_view text, ReaderSettings settings);

  // Where the next record starts and what the reader knows there. A reader
  // started at the position of another over the same text reads exactly the
  // records (and errors) the other would read next, so a text may be read
  // in pieces by several readers.
  struct Position {
    uint64_t byte = 0;            // offset in the text
    uint64_t line = 1;            // line of that byte
    uint64_t records = 0;         // records read before it
    std::optional<size_t> width;  // fields every record must have
    bool operator==(const Position&) const = default;
  };
  [[nodiscard]] Position position() const { return {byte_, line_, records_, width_}; }
  // A reader over `text` (which must outlive it) from `at`.
  [[nodiscard]] static CsvReader over_view(std::string_view text, ReaderSettings settings,
                                           const Position& at);

  // The next record into `fields` (reused); false at the end of the file.
  [[nodiscard]] std::expected<bool, ReaderError> read_record(std::vector<std::string>& fields);
  [[nodiscard]] const ReaderSettings& settings() const { return settings_; }

 private:
  // The next byte, or none at the end of the file.
  [[nodiscard]] std::expected<std::optional<char>, ReaderError> next_byte();
  [[nodiscard]] std::expected<std::optional<char>, ReaderError> peek_byte();
  // Appends to `field` the buffered bytes up to the next one the record's
  // structure depends on (a quote inside quotes; a delimiter, quote or line
  // end outside), so plain text is copied in runs rather than byte by byte.
  void take_text(std::string& field, bool in_quotes);
  // Passes over a byte-order mark at the start of the file; the bytes of a
  // partial one, which are text.
  [[nodiscard]] std::expected<std::string, ReaderError> skip_bom();
  // The bound on the record being read (see above).
  [[nodiscard]] std::expected<void, ReaderError> check_record() const;

  core::platform::syscalls::FileDescriptor file_;  // none for a reader over text
  std::string text_;
  std::optional<std::string_view> view_;  // read instead of text_ when set
  size_t text_pos_ = 0;
  size_t chunk_ = kReadBuffer;
  ReaderSettings settings_;
  std::string buffer_;
  size_t pos_ = 0;
  bool eof_ = false;
  uint64_t byte_ = 0;           // offset of the next byte in the file
  uint64_t line_ = 1;           // line of the next byte
  uint64_t records_ = 0;        // records read so far
  uint64_t record_start_ = 0;   // offset of the record being read
  uint64_t record_fields_ = 0;  // fields of the record being read so far
  std::optional<size_t> width_;
};

// What a FROM value names. A text that starts with a scheme and "://" is a
// URL: only "file" (in any case) is read, its path percent-decoded, and
// "localhost" as its host is dropped; any other scheme is refused with a
// text saying that files under the import directory are read. Anything
// else is a path as written. A NUL in the path is refused.
struct Source {
  std::string path;
  bool url = false;
};
[[nodiscard]] std::expected<Source, ReaderError> source_of(std::string_view from);

// Opens `path` under the import directory: a relative path is taken from
// it; an absolute one must lie inside it, except that of a file URL
// (`url`), which outside it is taken from the directory too.
[[nodiscard]] std::expected<CsvReader, ReaderError> open_file(ReaderSettings settings, std::string_view path,
                                                              bool url = false);
// The header record: the first record of the file.
[[nodiscard]] std::expected<std::vector<std::string>, ReaderError> read_headers(CsvReader& reader);

// "LOAD CSV: cannot open '{}': {}", "LOAD CSV: error reading headers: {}",
// "LOAD CSV: error reading row: {}": runtime errors.
[[nodiscard]] QueryError open_error(std::string_view path, ReaderError error);
[[nodiscard]] QueryError header_error(ReaderError error);
[[nodiscard]] QueryError row_error(ReaderError error);

// LOAD CSV of one FROM value: the file it names (a string, else the type
// error "LOAD CSV FROM expects a string path, got {}") read to its end, each
// record handed to `record` in file order as the value the row variable
// takes: a list of strings, or with headers a map from header name to
// string (a later column of a repeated name wins). The delimiter is the
// terminator's low 8 bits, a comma without one. The first error, of the
// reader or of `record`, ends the read.
struct CsvOptions {
  bool with_headers = false;
  std::optional<char32_t> field_terminator;
};
[[nodiscard]] QueryExpected<void> read_csv_values(
    const CypherValue& url, const CsvOptions& options,
    core::util::FunctionRef<QueryExpected<void>(CypherValue)> record);

// The same values taken one at a time, for a caller that hands each on
// before it reads the next. `open` fails as read_csv_values does before
// its first record; the header record is read by the first `next`.
class CsvValues {
 public:
  [[nodiscard]] static QueryExpected<CsvValues> open(const CypherValue& url, const CsvOptions& options);
  // Over a reader the caller keeps, which must outlive this.
  explicit CsvValues(CsvReader& reader) : reader_(&reader) {}

  // The next record's value; none at the end of the file.
  [[nodiscard]] QueryExpected<std::optional<CypherValue>> next();
  // The next record as next reads it, its fields left in fields() until
  // the next call (record_value makes next's value of them); false at the
  // end of the file. The header record is headers() once it was read.
  [[nodiscard]] QueryExpected<bool> next_fields();
  [[nodiscard]] std::vector<std::string>& fields() { return fields_; }
  [[nodiscard]] const std::optional<std::vector<std::string>>& headers() const { return headers_; }

 private:
  explicit CsvValues(std::unique_ptr<CsvReader> reader) : owned_(std::move(reader)), reader_(owned_.get()) {}

  std::unique_ptr<CsvReader> owned_;
  CsvReader* reader_;
  bool started_ = false;
  std::optional<std::vector<std::string>> headers_;
  std::vector<std::string> fields_;
};
// The value the row variable takes for a record's fields: a list of them,
// or with `headers` (may be null) a map from header name to field (a later
// column of a repeated name wins). The fields' texts may be taken.
[[nodiscard]] CypherValue record_value(std::vector<std::string>& fields,
                                       const std::vector<std::string>* headers);

// The same over a reader already open.
[[nodiscard]] QueryExpected<void> read_values(
    CsvReader& reader, core::util::FunctionRef<QueryExpected<void>(CypherValue)> record);

}  // namespace cypher::operators::load_csv
