#include "cypher/operators/load_csv/csv_reader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "core/format/escape.h"
#include "cypher/frame/query_context.h"

namespace cypher::operators::load_csv::tests::csv_reader_test {
namespace {

// Every record of `text`, one per line, fields debug-quoted and joined by
// ", ", or the records before the error and then the error's text. The text
// is handed over `chunk` bytes at a time.
std::string read_all(std::string_view text, char delimiter, size_t chunk) {
  CsvReader reader = CsvReader::over_text(std::string(text), ReaderSettings{delimiter, false}, chunk);
  std::string out;
  std::vector<std::string> fields;
  while (true) {
    auto more = reader.read_record(fields);
    if (!more) return out + "error: " + more.error().text;
    if (!*more) return out;
    std::string line;
    for (const std::string& f : fields) line += (line.empty() ? "" : ", ") + core::format::debug_quoted(f);
    out += "[" + line + "]\n";
  }
}

TEST(CsvReader, RecordsFieldsAndErrors) {
  struct Case {
    std::string_view text;
    std::string_view want;
    char delimiter = ',';
  };
  const Case cases[] = {
      {"", ""},
      {"a,b\n", "[\"a\", \"b\"]\n"},
      {"a,b", "[\"a\", \"b\"]\n"},  // no line end after the last record
      {"a,,b\n", "[\"a\", \"\", \"b\"]\n"},
      // LF, CR and CRLF all end a record; a blank line is one empty field.
      {"a\r\nb\rc\n\nd\n", "[\"a\"]\n[\"b\"]\n[\"c\"]\n[\"\"]\n[\"d\"]\n"},
      // Quotes keep delimiters and line ends; a doubled quote is one quote.
      {"\"x,y\",\"line\nbreak\",\"say \"\"hi\"\"\"\n", "[\"x,y\", \"line\\nbreak\", \"say \\\"hi\\\"\"]\n"},
      {"\"a\r\nb\"\n", "[\"a\\r\\nb\"]\n"},
      // A quote inside an unquoted field is text; an unclosed quote runs to
      // the end of the file.
      {"a\"b,c\n", "[\"a\\\"b\", \"c\"]\n"},
      {"\"open,x\n", "[\"open,x\\n\"]\n"},
      // Nothing is trimmed.
      {" a , b \n", "[\" a \", \" b \"]\n"},
      // A byte-order mark is not part of the first field; a partial one is
      // text (here the start of U+FEFE).
      {"\xEF\xBB\xBFname,age\n", "[\"name\", \"age\"]\n"},
      {"\xEF\xBB\xBF", ""},
      {"\xEF\xBB\xBE\n", "[\"\xEF\xBB\xBE\"]\n"},
      {"a;b,c\n", "[\"a\", \"b,c\"]\n", ';'},
      {"a\tb\n", "[\"a\", \"b\"]\n", '\t'},
      // Records of another width, with their record number, line and byte.
      {"a,b\n1,2\n3\n",
       "[\"a\", \"b\"]\n[\"1\", \"2\"]\nerror: CSV error: record 2 (line: 3, byte: 8): found record with 1 "
       "fields, but the previous record has 2 fields"},
      {"\"a\nb\",c\n1,2,3\n",
       "[\"a\\nb\", \"c\"]\nerror: CSV error: record 1 (line: 3, byte: 8): found record with 3 fields, but "
       "the "
       "previous record has 2 fields"},
      // Fields that are not UTF-8.
      {"ok\nx,ab\xFF\n",
       "[\"ok\"]\nerror: CSV parse error: record 1 (line 2, field: 1, byte: 3): invalid utf-8: invalid UTF-8 "
       "in "
       "field 1 near byte index 2"},
      {"\xC3\n",
       "error: CSV parse error: record 0 (line 1, field: 0, byte: 0): invalid utf-8: invalid UTF-8 in "
       "field 0 near byte index 0"},
  };
  for (const Case& c : cases)
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, kReadBuffer})
      EXPECT_EQ(read_all(c.text, c.delimiter, chunk), c.want)
          << core::format::debug_quoted(c.text) << " in chunks of " << chunk;
}

// A reader started where another stood between two records reads what the
// other reads next, errors and their record, line and byte numbers included,
// wherever the split falls (after a failed record, inside a record a failed
// field left half read, after a byte-order mark or a CRLF).
TEST(CsvReader, AReaderStartedAtAnothersPositionReadsOnAsItWould) {
  const struct {
    std::string_view text;
    bool headers;
  } cases[] = {
      {"a,b\n1,2\n3\n4,5\n", false},
      {"\xEF\xBB\xBFname,age\r\nAnn,42\r\n\r\nBo,7\r\n", true},
      {"\"x\ny\",\"q\"\"\"\r1,\"2\r\n3\"\n\"4\",5", false},
      {"ok,1\nx,ab\xFF,c\nd,e\n\xC3\nf,g\n", false},
      {"\xC3,1\n2,3\n4\n5,6,7\n", true},
      {"a\"b,c\n\"open,x\n", false},
      {"a\rb\r\rc", false},
  };
  const auto record_text = [](const std::expected<bool, ReaderError>& more,
                              const std::vector<std::string>& fields) {
    if (!more) return "error: " + more.error().text;
    if (!*more) return std::string("end");
    std::string line;
    for (const std::string& f : fields) line += (line.empty() ? "" : ", ") + core::format::debug_quoted(f);
    return line;
  };
  for (const auto& c : cases) {
    const ReaderSettings settings{',', c.headers};
    // One reader through the whole text, the position before each read.
    std::vector<std::string> reads;
    std::vector<CsvReader::Position> before;
    CsvReader whole = CsvReader::over_view(c.text, settings);
    std::vector<std::string> fields;
    for (size_t i = 0; i <= c.text.size() + 1; ++i) {
      before.push_back(whole.position());
      const auto more = whole.read_record(fields);
      reads.push_back(record_text(more, fields));
      if (more && !*more) break;
    }
    ASSERT_EQ(reads.back(), "end") << core::format::debug_quoted(c.text);
    for (size_t from = 0; from < before.size(); ++from) {
      CsvReader part = CsvReader::over_view(c.text, settings, before[from]);
      for (size_t i = from; i < reads.size(); ++i) {
        EXPECT_EQ(part.position(), before[i]);
        EXPECT_EQ(record_text(part.read_record(fields), fields), reads[i])
            << core::format::debug_quoted(c.text) << " from read " << from << ", read " << i;
      }
    }
  }
}

TEST(CsvReader, HeaderRecordAndValues) {
  struct Case {
    std::string_view text;
    bool headers;
    std::string_view want;
  };
  const Case cases[] = {
      {"name,age\nAnn,42\n", true, "Map({\"age\": String(\"42\"), \"name\": String(\"Ann\")})\n"},
      {"name,age\nAnn,42\n", false,
       "List([String(\"name\"), String(\"age\")])\nList([String(\"Ann\"), String(\"42\")])\n"},
      {"name,age\n", true, ""},  // a header alone gives no rows
      {"name,age\r\n", true, ""},
      {"", true, ""},
      {"\xEF\xBB\xBFid\n1\n", true, "Map({\"id\": String(\"1\")})\n"},
      {"a,a\n1,2\n", true, "Map({\"a\": String(\"2\")})\n"},
      {"a,b\n1\n", true,
       "error: LOAD CSV: error reading row: CSV error: record 1 (line: 2, byte: 4): found record with 1 "
       "fields, "
       "but the previous record has 2 fields"},
      {"a\xFF\n1\n", true,
       "error: LOAD CSV: error reading headers: CSV parse error: record 0 (line 1, field: 0, byte: 0): "
       "invalid "
       "utf-8: invalid UTF-8 in field 0 near byte index 1"},
  };
  for (const Case& c : cases) {
    std::string out;
    CsvReader reader = CsvReader::over_text(std::string(c.text), ReaderSettings{',', c.headers});
    auto read = read_values(reader, [&](CypherValue v) -> QueryExpected<void> {
      out += v.fmt_debug() + "\n";
      return {};
    });
    if (!read) out += "error: " + read.error().message().substr(read.error().message().find("LOAD CSV"));
    EXPECT_EQ(out, c.want) << core::format::debug_quoted(c.text);
  }
}

// One record is bounded by the query it is read for: a line longer than
// what is left of the budget ends with the budget's error, and a long one
// past the deadline with the timeout, before the line's end is reached;
// the same reader gives short records under the same bounds.
TEST(CsvReader, ARecordIsBoundedByTheQuerysBudgetAndDeadline) {
  struct Case {
    std::string text;
    std::optional<uint64_t> deadline;  // on the monotonic clock
    uint64_t budget;
    std::optional<QueryError::Kind> kind;
  };
  const std::string long_line = std::string(size_t{8} << 20, 'x') + "\n1\n";
  const std::string short_lines = [] {
    std::string out;
    for (int i = 0; i < 20000; ++i) out += fmt::format("{},{}\n", i, i * 2);
    return out;
  }();
  // Few bytes a field: the fields, not the bytes, take the memory.
  std::string many_fields;
  for (int i = 0; i < 1500000; ++i) many_fields += "a,";
  many_fields += "a\n1\n";
  const Case cases[] = {
      {long_line, std::nullopt, uint64_t{4} << 20, QueryError::Kind::Memory},
      {many_fields, std::nullopt, uint64_t{16} << 20, QueryError::Kind::Memory},
      {"\"" + long_line, std::nullopt, uint64_t{4} << 20, QueryError::Kind::Memory},  // one quoted field
      {long_line, uint64_t{0}, uint64_t{256} << 20, QueryError::Kind::Timeout},
      {short_lines, std::nullopt, uint64_t{4} << 20, std::nullopt},
      {short_lines, uint64_t{0}, uint64_t{4} << 20, std::nullopt},  // short records: the caller looks
  };
  for (const Case& c : cases) {
    auto context = std::make_shared<frame::QueryContext>(ValueMap{}, c.deadline, c.budget);
    frame::QueryContextScope bound(context);
    CsvReader reader = CsvReader::over_text(c.text, ReaderSettings{',', false});
    size_t records = 0;
    auto read = read_values(reader, [&](CypherValue) -> QueryExpected<void> {
      ++records;
      return {};
    });
    if (!c.kind) {
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_EQ(records, 20000u);
      continue;
    }
    ASSERT_FALSE(read.has_value()) << c.text.size();
    EXPECT_EQ(read.error().kind(), *c.kind) << read.error().message();
    EXPECT_EQ(records, 0u);
  }
}

// Paths are read only inside the import directory.
TEST(CsvReader, PathsStayInsideTheImportDirectory) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / fmt::format("skelvorn_csv_paths_{}", ::getpid());
  fs::remove_all(root);
  fs::create_directories(root / "import" / "sub");
  std::ofstream(root / "import" / "a.csv") << "1\n";
  std::ofstream(root / "secret.csv") << "s\n";
  set_import_directory((root / "import").string());
  std::ofstream(root / "import" / "b c.csv") << "1\n";
  fs::create_directory_symlink(root, root / "import" / "up");
  const std::string inside = (root / "import" / "a.csv").string();
  const std::string secret = (root / "secret.csv").string();
  const std::pair<std::string, bool> cases[] = {
      {"a.csv", true},
      {"file://a.csv", true},
      {"file:///a.csv", true},
      {"FILE:///a.csv", true},
      {"file://localhost/a.csv", true},
      {"file:///b%20c.csv", true},
      {"file://" + inside, true},
      {inside, true},
      {"sub/../a.csv", false},
      {"../secret.csv", false},
      {"file:///../secret.csv", false},
      {"file:///%2e%2e/secret.csv", false},
      {"file:///sub/%2E%2E/%2e%2e/secret.csv", false},
      {"file:///up/secret.csv", false},
      {"up/secret.csv", false},
      {"file:///" + secret, false},
      {"/../" + secret, false},
      {secret, false},
      {(root / "import" / ".." / "secret.csv").string(), false},
      {std::string("a.csv\0.txt", 11), false},
      {"file:///a.csv%00.txt", false},
      {"file:///a%zz.csv", false},
      {"http://example.com/a.csv", false},
      {"https://example.com/a.csv", false},
  };
  for (const auto& [from, opens] : cases) {
    const auto source = source_of(from);
    EXPECT_EQ(source && open_file(ReaderSettings{}, source->path, source->url).has_value(), opens) << from;
  }
  // Another scheme is told what is read instead.
  EXPECT_EQ(source_of("http://example.com/a.csv").error().text,
            "LOAD CSV reads only files under the import directory ('file:///name.csv' or a path relative to "
            "it), not http URLs");
  // A directory set before it exists is found once it is made.
  set_import_directory((root / "later").string());
  const auto missing = open_file(ReaderSettings{}, "b.csv");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text.find("does not exist"), std::string::npos) << missing.error().text;
  fs::create_directories(root / "later");
  std::ofstream(root / "later" / "b.csv") << "1\n";
  EXPECT_TRUE(open_file(ReaderSettings{}, "b.csv").has_value());
  // A link set as the directory is followed where it points at each open.
  fs::create_directories(root / "two");
  std::ofstream(root / "two" / "c.csv") << "1\n";
  fs::create_directory_symlink(root / "later", root / "link");
  set_import_directory((root / "link").string());
  EXPECT_FALSE(open_file(ReaderSettings{}, "c.csv").has_value());
  fs::remove(root / "link");
  fs::create_directory_symlink(root / "two", root / "link");
  EXPECT_TRUE(open_file(ReaderSettings{}, "c.csv").has_value());
  set_import_directory(std::nullopt);
  fs::remove_all(root);
}

}  // namespace
}  // namespace cypher::operators::load_csv::tests::csv_reader_test
