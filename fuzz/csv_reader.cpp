// The LOAD CSV reader takes any bytes: it gives records or one error, never
// a crash, every record as wide as the first, and the same answer whether
// the file arrives in one read or a few bytes at a time.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cypher/operators/load_csv/csv_reader.h"

namespace {

using namespace cypher::operators::load_csv;

struct Outcome {
  std::vector<std::vector<std::string>> records;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

Outcome read_all(const std::string& text, ReaderSettings settings, size_t chunk) {
  CsvReader reader = CsvReader::over_text(text, settings, chunk);
  Outcome out;
  std::vector<std::string> fields;
  size_t bytes = 0;
  while (true) {
    auto more = reader.read_record(fields);
    if (!more) {
      out.error = more.error().text;
      break;
    }
    if (!*more) break;
    if (!out.records.empty() && fields.size() != out.records.front().size()) std::abort();
    for (const std::string& f : fields) bytes += f.size();
    out.records.push_back(fields);
  }
  // Fields never hold more text than the input.
  if (bytes > text.size()) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the delimiter and the size of the reads.
  const uint8_t control = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const char delimiters[] = {',', ';', '\t', '"', '\n', '\r', 'a', '\xEF'};
  const ReaderSettings settings{delimiters[control & 7], false};
  const size_t chunk = 1 + (control >> 3);
  if (!(read_all(text, settings, kReadBuffer) == read_all(text, settings, chunk))) std::abort();
  return 0;
}
