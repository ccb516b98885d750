#pragma once

// Table tests of built-in functions: a call by name with argument values and
// the value or error it must give. Values are compared by their debug text,
// so an INTEGER never passes for a FLOAT, -0.0 differs from 0.0 and NaN
// equals NaN.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cypher/cypher_value.h"
#include "cypher/functions/builtin.h"
#include "cypher/query_error.h"
#include "cypher/tests/value_builders.h"

namespace cypher::functions::testing {

struct Want {
  std::optional<CypherValue> value;
  // The whole display text ("type error: ...") when no value is wanted.
  std::string error;
  QueryError::Kind kind = QueryError::Kind::Type;
};

inline Want V(CypherValue value) { return Want{std::move(value), {}, {}}; }
inline Want TypeErr(std::string text) {
  return Want{std::nullopt, "type error: " + std::move(text), QueryError::Kind::Type};
}
inline Want Err(std::string display_text, QueryError::Kind kind) {
  return Want{std::nullopt, std::move(display_text), kind};
}

struct CallCase {
  std::string name;
  std::vector<CypherValue> args;
  Want want;
};

inline std::string describe_call(const CallCase& c) {
  std::string out = c.name + "(";
  for (size_t i = 0; i < c.args.size(); ++i) {
    if (i > 0) out += ", ";
    out += c.args[i].fmt_debug();
  }
  return out + ")";
}

inline void expect_call(const CallCase& c) {
  SCOPED_TRACE(describe_call(c));
  auto got = call_builtin(c.name, c.args);
  if (c.want.value) {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->fmt_debug(), c.want.value->fmt_debug());
  } else {
    ASSERT_FALSE(got.has_value()) << got->fmt_debug();
    EXPECT_EQ(got.error().message(), c.want.error);
    EXPECT_EQ(got.error().kind(), c.want.kind);
  }
}

inline void expect_calls(const std::vector<CallCase>& cases) {
  for (const CallCase& c : cases) expect_call(c);
}

}  // namespace cypher::functions::testing
