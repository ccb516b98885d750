#include "cypher/operators/load_csv/load_csv.h"

#include <fmt/format.h>

#include "core/util/try.h"
#include "cypher/executor/build_operator.h"
#include "cypher/executor/eval_expr.h"
#include "cypher/operators/load_csv/csv_reader.h"

namespace cypher::operators::load_csv {

namespace {

// Records between two looks at the query's deadline.
constexpr uint64_t kDeadlineRecords = 4096;

CypherValue record_value(std::vector<std::string>& fields,
                         const std::optional<std::vector<std::string>>& headers) {
  if (!headers) {
    CypherList list;
    list.reserve(fields.size());
    for (std::string& field : fields) list.emplace_back(field);
    return CypherValue(std::move(list));
  }
  CypherMap map;
  for (size_t i = 0; i < fields.size(); ++i)
    map.set(i < headers->size() ? (*headers)[i] : std::to_string(i), CypherValue(fields[i]));
  return CypherValue(std::move(map));
}

}  // namespace

QueryExpected<std::vector<frame::Frame>> LoadCsv::load(core::graph::GraphAccess& graph,
                                                       const executor::ExecContext& ctx) {
  std::vector<frame::Frame> input;
  {
    executor::OperatorPtr op = executor::build_operator(*node_.input);
    input = TRY(executor::drain_rows(*op, graph, ctx));
  }
  std::vector<frame::Frame> out;
  if (input.empty()) return out;
  const std::optional<size_t> slot = ctx.slot_of(node_.row_alias);
  if (!slot)
    return std::unexpected(
        QueryError::runtime(fmt::format("LOAD CSV alias '{}' has no slot", node_.row_alias))
            .with_kind(QueryError::Kind::Internal));
  ReaderSettings settings;
  settings.delimiter = node_.field_terminator ? static_cast<char>(*node_.field_terminator & 0xFF) : ',';
  settings.headers = node_.with_headers;
  uint64_t records = 0;
  std::vector<std::string> fields;
  for (const frame::Frame& row : input) {
    const CypherValue url = TRY(executor::eval_expr(node_.url, row, graph, ctx));
    if (url.kind() != CypherValue::Kind::String)
      return std::unexpected(
          QueryError::type(fmt::format("LOAD CSV FROM expects a string path, got {}", url.type_name())));
    const std::string_view path = strip_file_scheme(url.as_string());
    auto reader = open_file(settings, path);
    if (!reader) return std::unexpected(open_error(path, std::move(reader.error())));
    std::optional<std::vector<std::string>> headers;
    if (node_.with_headers) {
      auto read = read_headers(*reader);
      if (!read) return std::unexpected(header_error(std::move(read.error())));
      headers = std::move(*read);
    }
    while (true) {
      auto more = reader->read_record(fields);
      if (!more) return std::unexpected(row_error(std::move(more.error())));
      if (!*more) break;
      if (++records % kDeadlineRecords == 0) TRY(executor::check_query_deadline());
      frame::Frame copy = row.clone();
      copy[*slot] = frame::FrameValue::from_value(record_value(fields, headers));
      out.push_back(std::move(copy));
    }
  }
  return out;
}

executor::PullResult LoadCsv::next(core::graph::GraphAccess& graph, const executor::ExecContext& ctx) {
  if (!rows_) rows_ = TRY(load(graph, ctx));
  if (next_row_ >= rows_->size()) return std::nullopt;
  return std::move((*rows_)[next_row_++]);
}

}  // namespace cypher::operators::load_csv
