#include "cypher/ast/ast.h"

#include "cypher/ast/debug_form.h"

namespace cypher::ast {

std::string Expr::fmt_debug() const { return debug_form(*this); }

}  // namespace cypher::ast
