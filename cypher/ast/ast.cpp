/*
 * Computes a 64-bit hash of an expression tree and gives expressions their structural text. The
 * hash comes from one running state that every step mixes into: a node adds its kind, then the
 * fields it holds itself, and then its child expressions do the same in turn. The result therefore
 * depends on the order of the walk as well as on the values met. The text form is handed on to
 * debug_form.
 */
#include "cypher/ast/ast.h"

#include <bit>

#include "core/str_hash.h"
#include "core/util/overloaded.h"
#include "cypher/ast/debug_form.h"
#include "cypher/ast/walk.h"

namespace cypher::ast {

namespace {

using core::util::Overloaded;

class Hasher {
 public:
  Hasher() : seed_(core::process_hash_seed()), state_(seed_) {}

  // The old state enters the mix, so order counts: adding 1 then 2 generally ends elsewhere than 2
  // then 1. The arithmetic is unsigned and wraps by design.
  void add(uint64_t v) {
    // The finaliser of splitmix64 over the running state.
    uint64_t z = state_ ^ (v + 0x9e3779b97f4a7c15ULL + (state_ << 6) + (state_ >> 2));
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    state_ = z ^ (z >> 31);
  }
  // A string is reduced to one value first, so its boundaries count: "ab" then "c" is not fed in
  // as "a" then "bc".
  void add(std::string_view s) { add(core::seeded_str_hash(s, seed_)); }
  template <typename Enum>
  requires std::is_enum_v<Enum>
  void add(Enum e) { add(static_cast<uint64_t>(e)); }

  void expr(const Expr& e) {
    add(static_cast<uint64_t>(e.node.index()));
    // Leaving a field out here costs only extra collisions, but adding anything that operator==
    // ignores would let equal expressions hash differently.
    std::visit(Overloaded{
                   [&](const Expr::Literal& x) { literal(x.value); },
                   [&](const Expr::Variable& x) { add(x.name); },
                   [&](const Expr::Parameter& x) { add(x.name); },
                   [&](const Expr::Property& x) { add(x.key); },
                   [&](const Expr::BinaryOp& x) { add(x.op); },
                   [&](const Expr::UnaryOp& x) { add(x.op); },
                   [&](const Expr::Comparison& x) {
                     for (const auto& link : x.links) add(link.op);
                   },
                   [&](const Expr::OperatorChain& x) {
                     for (const auto& link : x.links) add(link.op);
                   },
                   [&](const Expr::FunctionCall& x) {
                     add(x.name);
                     add(uint64_t{x.distinct});
                     // Without the counts, f(g(), x) and f(g(x)) would feed in the same sequence
                     // f, g, x. With them the calls add 2 and 0 against 1 and 1.
                     add(uint64_t{x.args.size()});
                   },
                   [&](const Expr::ListLiteral& x) { add(uint64_t{x.items.size()}); },
                   [&](const Expr::MapLiteral& x) {
                     for (const auto& entry : x.entries) add(entry.key);
                   },
                   [&](const Expr::Case& x) {
                     add(uint64_t{x.operand.has_value()});
                     add(uint64_t{x.whens.size()});
                   },
                   [](const Expr::In&) {},
                   [](const Expr::IsNull&) {},
                   [](const Expr::IsNotNull&) {},
                   [&](const Expr::StringOp& x) { add(x.op); },
                   [](const Expr::ListIndex&) {},
                   [&](const Expr::ListSlice& x) {
                     // The two flags tell the bounds apart: xs[1..] adds 1, 0 and xs[..1] adds 0,
                     // 1, though both hold the same child expressions.
                     add(uint64_t{x.from.has_value()});
                     add(uint64_t{x.to.has_value()});
                   },
                   [&](const Expr::ListComprehension& x) {
                     add(x.variable);
                     add(uint64_t{x.filter.has_value()});
                   },
                   [](const Expr::ExistentialSubquery&) {},
                   [](const Expr::FullExistentialSubquery&) {},
                   [](const Expr::PatternPredicate&) {},
                   [](const Expr::CountSubquery&) {},
                   [&](const Expr::QuantifierExpr& x) {
                     add(x.kind);
                     add(x.variable);
                   },
                   [&](const Expr::PatternComprehension& x) {
                     if (x.variable) add(*x.variable);
                   },
                   [&](const Expr::Reduce& x) {
                     add(x.accumulator);
                     add(x.variable);
                   },
                   [&](const Expr::MapProjection& x) {
                     for (const std::string& key : x.properties) add(key);
                   },
               },
               e.node);
    for_each_child(e, [this](const Expr& child) { expr(child); });
  }

  [[nodiscard]] uint64_t value() const { return state_; }

 private:
  void literal(const LiteralValue& v) {
    // The index keeps equal-looking values of different types apart: true adds 1 then 1, the
    // integer 1 adds 2 then 1.
    add(static_cast<uint64_t>(v.value.index()));
    std::visit(Overloaded{
                   [](const LiteralValue::Null&) {},
                   [&](const LiteralValue::Bool& b) { add(uint64_t{b.value}); },
                   [&](const LiteralValue::Integer& i) { add(static_cast<uint64_t>(i.value)); },
                   // IEEE equality: 0.0 and -0.0 are equal, so hash alike.
                   [&](const LiteralValue::Float& f) {
                     add(std::bit_cast<uint64_t>(f.value == 0.0 ? 0.0 : f.value));
                   },
                   [&](const LiteralValue::String& s) { add(s.value); },
               },
               v.value);
  }

  // Must stay declared before state_, whose initialiser reads it.
  uint64_t seed_;
  uint64_t state_;
};

}  // namespace

// Depends on the process's seed, so a value is comparable only within the same process and must
// not be stored.
uint64_t structural_hash(const Expr& e) {
  Hasher h;
  h.expr(e);
  return h.value();
}

std::string Expr::fmt_debug() const { return debug_form(*this); }

}  // namespace cypher::ast
