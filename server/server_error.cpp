/*
 * Renders a ServerError as text in two forms and gives access to the I/O error it may wrap. Both
 * renderings visit payload_ with one lambda per alternative and no catch-all, so a new alternative
 * in Payload does not compile until message() and debug_string() each handle it. The kind that the
 * five query failures carry appears in neither text; a caller that needs it reads the payload.
 */
#include "server/server_error.h"

#include <fmt/format.h>

#include "core/format/debug_text.h"
#include "core/util/overloaded.h"

namespace server {

std::string ServerError::message() const {
  using core::util::Overloaded;
  return std::visit(Overloaded{
                        [](const Io& e) { return fmt::format("I/O error: {}", e.error.message()); },
                        [](const PackStream& e) { return fmt::format("PackStream error: {}", e.message); },
                        [](const Protocol& e) { return fmt::format("protocol error: {}", e.message); },
                        [](const Handshake& e) { return fmt::format("handshake error: {}", e.message); },
                        [](const SyntaxError& e) { return fmt::format("syntax error: {}", e.message); },
                        [](const TypeError& e) { return fmt::format("type error: {}", e.message); },
                        [](const SemanticError& e) { return fmt::format("semantic error: {}", e.message); },
                        [](const Query& e) { return fmt::format("query error: {}", e.message); },
                        [](const Graph& e) { return fmt::format("graph error: {}", e.message); },
                        [](const ConnectionClosed&) { return std::string("connection closed"); },
                    },
                    payload_);
}

// Works in two steps: the visit reduces the variant to a name and a rendered payload, and the
// lines after it choose the layout. An alternative therefore supplies only those two parts.
std::string ServerError::debug_string(bool pretty) const {
  using core::util::Overloaded;
  struct Parts {
    // Points to a string literal in each case, so it outlives Parts without being owned.
    const char* name;
    std::string payload;  // empty for a variant without one
  };
  const auto text = [](const char* name, const std::string& message) {
    return Parts{name, core::format::debug_string(message)};
  };
  const Parts parts = std::visit(Overloaded{
                                     [&](const Io& e) {
                                       // The 4 matches the four spaces that the pretty layout
                                       // below puts before the payload.
                                       return Parts{"Io", e.error.debug_string(pretty, 4)};
                                     },
                                     [&](const PackStream& e) { return text("PackStream", e.message); },
                                     [&](const Protocol& e) { return text("Protocol", e.message); },
                                     [&](const Handshake& e) { return text("Handshake", e.message); },
                                     [&](const SyntaxError& e) { return text("SyntaxError", e.message); },
                                     [&](const TypeError& e) { return text("TypeError", e.message); },
                                     [&](const SemanticError& e) { return text("SemanticError", e.message); },
                                     [&](const Query& e) { return text("Query", e.message); },
                                     [&](const Graph& e) { return text("Graph", e.message); },
                                     [](const ConnectionClosed&) {
                                       return Parts{"ConnectionClosed", {}};
                                     },
                                 },
                                 payload_);
  // ConnectionClosed leaves its payload empty and goes out here in both forms, so it gets no
  // parentheses.
  if (parts.payload.empty()) return parts.name;
  if (pretty) return fmt::format("{}(\n    {},\n)", parts.name, parts.payload);
  return fmt::format("{}({})", parts.name, parts.payload);
}

const IoError* ServerError::source() const {
  // Points into payload_ itself, not to a copy: assigning another value to this error also ends
  // the pointer's use.
  const Io* io = get_if<Io>();
  return io ? &io->error : nullptr;
}

}  // namespace server
