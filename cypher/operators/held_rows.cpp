/*
 * Hands out stored rows front to back, moving each out of the vector and lowering the budget
 * charge by the average row cost.
 */
#include "cypher/operators/held_rows.h"

namespace cypher::operators {

namespace {

// Rows handed out between two give-backs.
constexpr size_t kReleaseRows = 1024;

}  // namespace

HeldRows::HeldRows(std::vector<frame::Frame> rows, frame::BudgetCharge charge)
    : rows_(std::move(rows)), charge_(std::move(charge)), charged_(charge_.charged()) {}

std::optional<frame::Frame> HeldRows::next() {
  if (next_ >= rows_.size()) {
    if (!rows_.empty()) std::vector<frame::Frame>().swap(rows_);
    charge_.release_all();
    return std::nullopt;
  }
  frame::Frame row = std::move(rows_[next_++]);
  // With 4096 rows charged 409600, the charge falls to 307200 after 1024 rows.
  if (next_ % kReleaseRows == 0) {
    // Holding less never fails.
    (void)charge_.hold(charged_ / rows_.size() * (rows_.size() - next_));
  }
  return row;
}

}  // namespace cypher::operators
