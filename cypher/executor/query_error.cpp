/*
 * Builds the text a client receives for an error by visiting its payload, with one lambda per kind
 * that puts a fixed prefix before the carried message. There is no catch-all lambda, so a kind
 * added to the payload variant does not compile until it has a text here.
 */
#include "cypher/executor/query_error.h"

#include "core/util/overloaded.h"

namespace cypher::executor {

std::string QueryError::message() const {
  return std::visit(core::util::Overloaded{
                        [](const Graph& e) { return fmt::format("graph error: {}", e.error.message()); },
                        [](const Syntax& e) {
                          return fmt::format("syntax error at position {}: {}", e.position, e.message);
                        },
                        [](const Type& e) { return fmt::format("type error: {}", e.message); },
                        [](const Semantic& e) { return fmt::format("semantic error: {}", e.message); },
                        [](const Runtime& e) { return fmt::format("runtime error: {}", e.message); },
                    },
                    payload_);
}

}  // namespace cypher::executor
