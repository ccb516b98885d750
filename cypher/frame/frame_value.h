#pragma once

// FrameValue: the value of one row slot, 32 bytes. Scalars, entity references
// and one-hop paths live inline, so most rows allocate nothing per cell;
// every other value is held boxed: a CypherValue that copies of the cell
// share and that nobody changes once boxed.

#include <atomic>
#include <cstdint>

#include "core/ids.h"
#include "cypher/cypher_value.h"

namespace cypher::frame {

// A path of exactly one relationship whose ends and relationship are held as
// references. `forward` is true when the relationship points from the
// path's first node to its second.
struct OneHopPath {
  core::NodeId first;
  core::NodeId second;
  core::EdgeId edge;
  core::EdgeTypeId edge_type_id;
  bool forward = true;
};

class FrameValue {
 public:
  enum class Kind : uint8_t {
    Null = 0,
    Bool = 1,
    Integer = 2,
    Float = 3,
    NodeRef = 4,
    EdgeRef = 5,
    OneHopPath = 6,
    Boxed = 7,
  };

  FrameValue() noexcept = default;

  // Takes the value over: Null, Bool, Integer, Float, NodeRef and EdgeRef
  // become inline cells; every other kind is boxed unchanged.
  [[nodiscard]] static FrameValue from_value(CypherValue value);
  // Only the path-binding operator makes these.
  [[nodiscard]] static FrameValue one_hop_path(const OneHopPath& path);
  // The cells from_value makes of a NodeRef and of an EdgeRef, without the
  // value in between: the expanding operators make one per row.
  [[nodiscard]] static FrameValue node_ref(core::NodeId id) {
    FrameValue cell;
    cell.kind_ = Kind::NodeRef;
    cell.u_.ids[0] = id.value;
    return cell;
  }
  [[nodiscard]] static FrameValue edge_ref(core::EdgeId id, uint32_t type, core::NodeId source,
                                           core::NodeId target) {
    FrameValue cell;
    cell.kind_ = Kind::EdgeRef;
    cell.edge_type_ = type;
    cell.u_.ids[0] = id.value;
    cell.u_.ids[1] = source.value;
    cell.u_.ids[2] = target.value;
    return cell;
  }

  // A new value; the cell is unchanged. A boxed value is deep-copied; a
  // one-hop path becomes a Path of two NodeRefs and one EdgeRef whose source
  // and target follow the relationship's direction.
  [[nodiscard]] CypherValue to_value() const;

  // The same cells, written in place: a boxed value the cell held is freed
  // first. Building the cell apart and moving it in made the copy read back
  // a half-written temporary, a stall on every row the expanding operators
  // make.
  void set_node_ref(core::NodeId id) {
    drop_box();
    kind_ = Kind::NodeRef;
    forward_ = 0;
    edge_type_ = 0;
    u_.ids[0] = id.value;
    u_.ids[1] = 0;
    u_.ids[2] = 0;
  }
  void set_edge_ref(core::EdgeId id, uint32_t type, core::NodeId source, core::NodeId target) {
    drop_box();
    kind_ = Kind::EdgeRef;
    forward_ = 0;
    edge_type_ = type;
    u_.ids[0] = id.value;
    u_.ids[1] = source.value;
    u_.ids[2] = target.value;
  }

  // Copies share a boxed value: a row copied per output row (UNWIND over
  // a row that holds a collected list) copied the whole list each time.
  // The bits are taken in the initialisers, not over a null cell first: a
  // row copy is mostly this.
  FrameValue(const FrameValue& other)
      : kind_(other.kind_), forward_(other.forward_), edge_type_(other.edge_type_), u_(other.u_) {
    if (kind_ == Kind::Boxed) u_.boxed->refs.fetch_add(1, std::memory_order_relaxed);
  }
  FrameValue(FrameValue&& other) noexcept
      : kind_(other.kind_), forward_(other.forward_), edge_type_(other.edge_type_), u_(other.u_) {
    other.kind_ = Kind::Null;
  }
  FrameValue& operator=(const FrameValue& other) {
    if (this != &other) *this = FrameValue(other);
    return *this;
  }
  FrameValue& operator=(FrameValue&& other) noexcept {
    if (this != &other) {
      FrameValue old(std::move(*this));
      copy_bits(other);
      other.kind_ = Kind::Null;
    }
    return *this;
  }
  ~FrameValue() {
    if (kind_ == Kind::Boxed) release(u_.boxed);
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_null() const { return kind_ == Kind::Null; }

  // Payload access. Precondition: the cell is of the named kind.
  [[nodiscard]] bool as_bool() const { return checked(Kind::Bool).u_.b; }
  [[nodiscard]] int64_t as_int() const { return checked(Kind::Integer).u_.i; }
  [[nodiscard]] double as_float() const { return checked(Kind::Float).u_.f; }
  [[nodiscard]] core::NodeId as_node_ref() const { return core::NodeId{checked(Kind::NodeRef).u_.ids[0]}; }
  [[nodiscard]] CypherEdgeRef as_edge_ref() const;
  [[nodiscard]] OneHopPath as_one_hop_path() const;
  [[nodiscard]] const CypherValue& boxed() const { return checked(Kind::Boxed).u_.boxed->value; }

 private:
  // Rows are copied and dropped on several threads at once.
  struct Box {
    explicit Box(CypherValue v) : value(std::move(v)) {}
    std::atomic<uint64_t> refs{1};
    const CypherValue value;
  };
  static void release(Box* box) {
    if (box->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete box;
  }

  [[nodiscard]] const FrameValue& checked([[maybe_unused]] Kind kind) const {
    ASSERT(kind_ == kind);
    return *this;
  }
  // Takes other's bits; ownership of a box passes with them.
  void copy_bits(const FrameValue& other) {
    kind_ = other.kind_;
    forward_ = other.forward_;
    edge_type_ = other.edge_type_;
    u_ = other.u_;
  }
  void drop_box() {
    if (kind_ == Kind::Boxed) {
      release(u_.boxed);
      kind_ = Kind::Null;
    }
  }
  void box(CypherValue value) {
    kind_ = Kind::Boxed;
    u_.boxed = new Box(std::move(value));
  }

  Kind kind_ = Kind::Null;
  uint8_t forward_ = 0;     // OneHopPath
  uint32_t edge_type_ = 0;  // EdgeRef and OneHopPath
  union Payload {
    bool b;
    int64_t i;
    double f;
    // NodeRef: node. EdgeRef: edge, source, target. OneHopPath: first,
    // second, edge.
    uint64_t ids[3];
    Box* boxed;
  } u_{};
};

static_assert(sizeof(FrameValue) == 32);

}  // namespace cypher::frame
