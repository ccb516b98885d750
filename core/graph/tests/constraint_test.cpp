/*
 * Exercises uniqueness and existence constraints on labelled nodes, in two halves. The first
 * declares and drops constraints: creation scans the data already stored and refuses the
 * constraint if a node breaks it. The second writes freely through the store and then calls the
 * constraint checks by hand, since the writes themselves go through even when they break a rule.
 * Results are flattened to "ok" or the full error text, and those texts name nodes by id, so the
 * order in which a test creates its nodes is part of what it expects.
 */
#include "core/graph/constraint_checks.h"
#include "core/graph/tests/read_view.h"
#include "core/graph/tests/store_test_support.h"
#include "core/util/try.h"

namespace core::graph::tests::constraint_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::props;
using testing_support::ReadView;

constexpr ConstraintKind kUnique = ConstraintKind::Unique;
constexpr ConstraintKind kExists = ConstraintKind::Exists;

// Shared helpers for both halves. The store and the node() shorthand come from the base fixture.
class Constraints : public testing_support::StoreFixture {
 protected:
  // Turns success into "ok" and failure into its message, so one string comparison covers both
  // outcomes and a mismatch prints the actual error.
  std::string create_error(std::string_view name, std::string_view label, std::string_view key,
                           ConstraintKind kind) {
    auto r = store.create_constraint(name, label, key, kind);
    return r ? "ok" : r.error().message();
  }
  // Keeps the order of the store's own list, which the tests compare exactly: a refused constraint
  // must be absent and a new one must come last.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Constraint& c : store.constraints()->list()) out.push_back(c.name);
    return out;
  }
};

// One mixed data set serves all the cases. The first four nodes, ids 0 to 3, carry P; the later
// ones carry Q or R.
TEST_F(Constraints, ExistingDataIsCheckedAtCreation) {
  for (int i = 0; i < 3; ++i) node({"P"}, props({{"name", fmt::format("n{}", i)}}));
  // A Null property counts as a missing one, so this node is the one that breaks existence of
  // `name`, although the key is given.
  node({"P"}, props({{"name", nullptr}}));  // node 3
  // The integer 3 and the float 3.0 are the same value to a unique constraint, so this pair must
  // collide. The message has to name both nodes, the lower id first.
  node({"Q"}, props({{"v", int64_t{3}}}));  // node 4
  node({"Q"}, props({{"v", 3.0}}));         // node 5
  node({"Q"}, props({{"s", "a"}}));
  node({"Q"}, props({{"s", "A"}}));
  node({"Q"}, props({{"w", nullptr}}));
  node({"Q"}, props({{"w", nullptr}}));
  // Two identical lists, which would collide if lists took part in uniqueness.
  node({"Q"}, props({{"w", PropertyList{int64_t{1}}}}));
  node({"Q"}, props({{"w", PropertyList{int64_t{1}}}}));
  // An empty list, an empty map and a date are present values, so existence must accept them.
  node({"R"}, props({{"t", DateTimeValue{5}}, {"l", PropertyList{}}, {"m", PropertyMap()}}));

  struct Case {
    std::string_view label, key;
    ConstraintKind kind;
    std::string_view want;
  };
  const Case cases[] = {
      {"P", "name", kExists,
       "constraint error: existing data violates existence constraint: node(3) with label `P` is missing "
       "property `name`"},
      {"P", "missing", kExists,
       "constraint error: existing data violates existence constraint: node(0) with label `P` is missing "
       "property `missing`"},
      {"Q", "v", kUnique,
       "constraint error: existing data violates unique constraint: node(4) and node(5) both have label `Q` "
       "with property `v` = same value"},
      {"Q", "s", kUnique, "ok"},     // texts compare byte-wise: a and A differ
      {"Q", "w", kUnique, "ok"},     // Null and lists never collide
      {"P", "name", kUnique, "ok"},  // a Null beside distinct texts
      {"R", "t", kExists, "ok"},     // any non-null value satisfies existence
      {"R", "l", kExists, "ok"},
      {"R", "m", kExists, "ok"},
      {"Nobody", "k", kUnique, "ok"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}.{} {}", c.label, c.key, constraint_kind_text(c.kind)));
    // The counter moves on for refused cases too, so a name gives the row: row 0 is c0 and row 9
    // is c9.
    EXPECT_EQ(create_error(fmt::format("c{}", n++), c.label, c.key, c.kind), c.want);
  }
  // Rows 0 to 2 were refused and left nothing behind, so the list starts at c3 and then follows
  // creation order.
  EXPECT_THAT(names(), ElementsAre("c3", "c4", "c5", "c6", "c7", "c8", "c9"));
  // A label no node ever carried is interned by the creation.
  EXPECT_TRUE(store.interner().lookup("Nobody").has_value());
  expect_consistent();
}

TEST_F(Constraints, NamesAndCombinations) {
  node({"P"}, props({{"k", int64_t{1}}}));
  node({"P"}, props({{"k", int64_t{1}}}));
  // Both nodes carry P but neither has `j`, so there are no values to collide and the constraint
  // is accepted.
  ASSERT_EQ(create_error("u", "P", "j", kUnique), "ok");
  ASSERT_EQ(
      create_error("e", "P", "j", kExists),
      "constraint error: existing data violates existence constraint: node(0) with label `P` is missing "
      "property `j`");
  // The name "e" was refused just above. It works now because a failed creation does not reserve
  // its name.
  ASSERT_TRUE(store.create_constraint("e", "P", "k", kExists).has_value());
  // Unique and exists may share a pair; a second of one kind may not.
  EXPECT_EQ(create_error("u2", "P", "j", kUnique),
            "constraint error: a unique constraint already exists for that label/property combination");
  EXPECT_EQ(create_error("e2", "P", "k", kExists),
            "constraint error: a exists constraint already exists for that label/property combination");
  // The pair P and `x` is unused and no data breaks it, which leaves the taken name as the only
  // reason to refuse.
  EXPECT_EQ(create_error("u", "P", "x", kUnique), "constraint error: constraint 'u' already exists");
  // The data is checked before the name.
  EXPECT_EQ(
      create_error("u", "P", "k", kUnique),
      "constraint error: existing data violates unique constraint: node(0) and node(1) both have label `P` "
      "with property `k` = same value");
  // Only the two accepted creations remain; the refused ones in between added nothing.
  EXPECT_THAT(names(), ElementsAre("u", "e"));
  expect_consistent();
}

TEST_F(Constraints, DropKeepsTheOrderOfTheOthers) {
  for (const char* name : {"a", "b", "c"}) ASSERT_EQ(create_error(name, "P", name, kUnique), "ok");
  // Takes away the changes noted by the three creations, so that the schema_dirty check below is
  // about the drop.
  static_cast<void>(store.take_changes());
  ASSERT_TRUE(store.drop_constraint("b").has_value());
  EXPECT_THAT(names(), ElementsAre("a", "c"));
  EXPECT_TRUE(store.schema_dirty());  // so that a checkpoint writes the drop
  EXPECT_EQ(store.drop_constraint("b").error().message(), "constraint error: constraint 'b' not found");
  EXPECT_FALSE(store.constraints()->contains_name("b"));
  // The name is free again.
  EXPECT_EQ(create_error("b", "P", "b", kUnique), "ok");
  // A constraint made again under an old name goes to the end, not back to its former place
  // between "a" and "c".
  EXPECT_THAT(names(), ElementsAre("a", "c", "b"));
  expect_consistent();
}

// A reader may hold a constraint set while the schema changes, so the store must put a new set in
// place rather than edit the one it handed out.
TEST_F(Constraints, SetsHandedOutNeverChange) {
  ASSERT_EQ(create_error("a", "P", "k", kUnique), "ok");
  // From here the store's set goes from {a} to {a, b} to {b}, while this one must stay {a}.
  const std::shared_ptr<const ConstraintSet> before = store.constraints();
  ASSERT_EQ(create_error("b", "P", "j", kExists), "ok");
  ASSERT_TRUE(store.drop_constraint("a").has_value());
  EXPECT_EQ(before->list().size(), 1u);
  // Both sets end with one member, so the size alone could not tell the old set from the new; the
  // name does.
  EXPECT_EQ(before->list()[0].name, "a");
  EXPECT_EQ(store.constraints()->list().size(), 1u);
}

// --- The checks made after writes

class ConstraintChecks : public Constraints {
 protected:
  // Checks the node against the constraints on its labels, as after a write that may have touched
  // several properties.
  std::string check(NodeId id) {
    auto r = check_node_constraints(store, id);
    return r ? "ok" : r.error().message();
  }
  // The narrower check, for a write that touched a single key.
  std::string check_key(NodeId id, std::string_view key) {
    auto r = check_property_constraints(store, id, key);
    return r ? "ok" : r.error().message();
  }
  // Writes one property without checking constraints, which lets a test build a state that breaks
  // them. A Null value removes the key. The ASSERT leaves only this helper on failure; the calling
  // test goes on with a recorded failure.
  void set(NodeId id, std::string_view key, PropertyValue v) {
    // The compact property list is keyed by interned ids, so the key is interned before the update
    // begins.
    const uint32_t k = store.intern_property_key(key).value();
    ASSERT_TRUE(store
                    .node_for_update(id,
                                     [&](CompactProps& p) -> StorageResult<void> {
                                       if (v.is_null())
                                         p.remove(k);
                                       else
                                         TRY(p.insert(k, v));
                                       return {};
                                     })
                    .has_value());
  }
};

// The missing id 99 serves as a probe: an "ok" for it shows that the node was not read.
TEST_F(ConstraintChecks, WithoutConstraintsNothingIsRead) {
  EXPECT_EQ(check(NodeId{99}), "ok");  // a missing node is not even looked up
  EXPECT_EQ(check_key(NodeId{99}, "k"), "ok");
  // With one constraint present the same call has to read the node, and so reports that it is
  // missing.
  ASSERT_EQ(create_error("u", "P", "k", kUnique), "ok");
  EXPECT_EQ(check(NodeId{99}), "node node#99 not found");
}

TEST_F(ConstraintChecks, ExistenceAfterRemoval) {
  ASSERT_EQ(create_error("e", "P", "name", kExists), "ok");
  const NodeId a = node({"P"}, props({{"name", "x"}}));
  EXPECT_EQ(check(a), "ok");
  set(a, "name", nullptr);
  EXPECT_EQ(check_key(a, "name"), "constraint violation: node(0) with label `P` must have property `name`");
  // The check only reports. It does not undo the removal, so the property is still absent
  // afterwards.
  EXPECT_EQ(store.node_property(a, "name").value(), std::nullopt);  // the write stays applied
  // Replacing the whole property map with a Null `name` must count as missing, just like removing
  // the key.
  ASSERT_TRUE(store.set_node_properties(a, props({{"name", nullptr}})).has_value());
  EXPECT_EQ(check(a), "constraint violation: node(0) with label `P` must have property `name`");
  // A key the graph never interned has no constraint.
  EXPECT_EQ(check_key(a, "never_seen"), "ok");
  // Asking about an unknown key must not intern it, or checks would grow the name table.
  EXPECT_FALSE(store.interner().lookup("never_seen").has_value());
}

// Both nodes break both constraints, so the message shows which label is looked at first. It
// follows the node's own label order: neither the order of the constraints nor the alphabet could
// give B for one node and A for the other.
TEST_F(ConstraintChecks, FirstLabelOfTheNodeIsNamed) {
  ASSERT_EQ(create_error("ea", "A", "k", kExists), "ok");
  ASSERT_EQ(create_error("eb", "B", "k", kExists), "ok");
  const NodeId ba = node({"B", "A"});
  EXPECT_EQ(check(ba), "constraint violation: node(0) with label `B` must have property `k`");
  const NodeId ab = node({"A", "B"});
  EXPECT_EQ(check(ab), "constraint violation: node(1) with label `A` must have property `k`");
}

TEST_F(ConstraintChecks, UniqueValues) {
  ASSERT_EQ(create_error("u", "Person", "email", kUnique), "ok");
  const NodeId first = node({"Person"}, props({{"email", int64_t{1}}}));
  // The write succeeds although 1.0 equals the integer 1 held by the first node; only the check
  // below reports the collision. Checked from either side, the message names the other node.
  const NodeId second = node({"Person"}, props({{"email", 1.0}}));
  EXPECT_EQ(check(second),
            "constraint violation: node(0) already exists with label `Person` and property `email`");
  EXPECT_EQ(check_key(first, "email"),
            "constraint violation: node(1) already exists with label `Person` and property `email`");
  // Values without an index key never collide, nor does a node without the
  // label.
  set(first, "email", PropertyList{int64_t{1}});
  set(second, "email", PropertyList{int64_t{1}});
  const NodeId other = node({"Other"}, props({{"email", PropertyList{int64_t{1}}}}));
  EXPECT_EQ(check(first), "ok");
  EXPECT_EQ(check(second), "ok");
  // Holds "x" without any label, so the fourth node may use the same value for now.
  const NodeId third = node({}, props({{"email", "x"}}));
  const NodeId fourth = node({"Person"}, props({{"email", "x"}}));
  EXPECT_EQ(check(third), "ok");
  EXPECT_EQ(check(fourth), "ok");
  EXPECT_EQ(check(other), "ok");
  // Gaining the label is enough to collide: no property changes, yet node 3 now stands in the way
  // of node 4.
  ASSERT_TRUE(store.add_label(third, "Person").has_value());
  EXPECT_EQ(check(fourth),
            "constraint violation: node(3) already exists with label `Person` and property `email`");
  expect_consistent();
}

// The entries behind the unique check follow labels, properties and
// deletions; a handle without lookups gets the same answers by scanning.
TEST_F(ConstraintChecks, UniqueEntriesFollowEveryChange) {
  // Exists before the constraint, so its entry must come from the scan at creation, while that of
  // the next node comes from a later write.
  const NodeId a = node({"P"}, props({{"k", "v"}}));
  ASSERT_EQ(create_error("u", "P", "k", kUnique), "ok");
  const NodeId b = node({"P"}, props({{"k", "v"}}));
  const ReadView with_lookups(store);
  const ReadView scanning(store, ReadView::Lookups::None);
  // Runs the check through both handles, expects the same outcome and text, and returns that
  // shared answer.
  const auto both = [&](NodeId id) {
    auto x = check_node_constraints(with_lookups, id);
    auto y = check_node_constraints(scanning, id);
    EXPECT_EQ(x.has_value(), y.has_value());
    if (x && y) return std::string("ok");
    EXPECT_EQ(x.error().message(), y.error().message());
    return x ? y.error().message() : x.error().message();
  };
  const std::string dup_a = "constraint violation: node(0) already exists with label `P` and property `k`";
  EXPECT_EQ(both(b), dup_a);
  // No index was created by hand: the unique constraint alone makes this lookup available.
  EXPECT_THAT(testing_support::raw(store.node_index_lookup("P", "k", "v").value()), ElementsAre(0, 1));

  // From here on only node a changes while b is checked, so each change of the answer shows that
  // a's entry was removed or put back.
  ASSERT_TRUE(store.remove_label(a, "P").has_value());
  EXPECT_EQ(both(b), "ok");
  ASSERT_TRUE(store.add_label(a, "P").has_value());
  EXPECT_EQ(both(b), dup_a);
  ASSERT_TRUE(store.set_node_properties(a, props({{"k", "w"}})).has_value());
  EXPECT_EQ(both(b), "ok");
  set(a, "k", "v");
  EXPECT_EQ(both(b), dup_a);
  ASSERT_TRUE(store.delete_node(a).has_value());
  EXPECT_EQ(both(b), "ok");
  expect_consistent();

  // A copy keeps its own entries; dropping the constraint drops them.
  GraphStore copy = store.clone();
  ASSERT_TRUE(store.drop_constraint("u").has_value());
  // Absent rather than empty: without the constraint no entries are kept for the pair at all.
  EXPECT_EQ(store.node_index_lookup("P", "k", "v"), std::nullopt);
  // The copy was made after node 0 was deleted, so only node 1 is left, and the drop in the
  // original does not reach it.
  EXPECT_THAT(testing_support::raw(copy.node_index_lookup("P", "k", "v").value()), ElementsAre(1));
  EXPECT_THAT(check_invariants(copy), IsEmpty());
  expect_consistent();
}

}  // namespace
}  // namespace core::graph::tests::constraint_test
