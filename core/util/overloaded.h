#pragma once

namespace core::util {

// A visitor built from lambdas, one per alternative: std::visit(Overloaded{...}, v).
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Needed by compilers without aggregate deduction (clang before 17).
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace core::util
