// Join methods: the thirteen JOIN_METHOD codes with their classes and suppressing switches
// (one registry, join_method_info), the method set of a join-order member (JoinMethodSet:
// the candidate methods, the one chosen for the order under construction and the ones of
// the two best-plan slots) and the join methods themselves (JoinMethod, with their
// estimators, row_estimator.h and cost_estimator.h).
//
// Codes 1 to 5 join a join table, 6 to 11 a join group; 12 (JOIN_METHOD_NONE) places the
// first member of an order, 13 (JOIN_METHOD_UNSET) means nothing chosen yet. Class 0 =
// {1, 5, 6, 10} (nested loops), class 1 = {2, 7} (keyed), class 2 = {3, 4, 8, 9, 11}
// (sort-merge and hash). A class-1 or class-2 method is made only for a member with join
// predicates, and offered only when one of them is evaluable (JoinMethodSet::collect).
//
// The join-order objects (join tables and groups) are seen through JoinMethodMember, which
// they implement: the set asks it for the member's predicates, switches and neighbours,
// and hands it the chosen method to apply.
//
// Thread-safety: every object belongs to one statement's optimizer; nothing is locked.
#pragma once

#include <cstdint>

#include "optimizer/opt_bitset.h"
#include "optimizer/opt_list.h"
#include "optimizer/opt_node.h"
#include "runtime/heap_tags.h"

struct Database;
struct OptimizerSwitches;
struct StatsJoinCostInput;
class CostEstimator;
class JoinMethod;
class Ordering;
class RowEstimator;

inline constexpr int JOIN_METHOD_FIRST = 1;
inline constexpr int JOIN_METHOD_LAST_REAL = 11;
inline constexpr int JOIN_METHOD_NONE = 12;   // the first member of an order, joined to nothing
inline constexpr int JOIN_METHOD_UNSET = 13;  // nothing chosen yet
inline constexpr int JOIN_METHOD_CODES = 13;

// Heap tags of the objects.
inline constexpr uint32_t JOIN_METHOD_SET_HEAP_TAG = HEAP_TAG_JOIN_METHOD_SET;
inline constexpr uint32_t JOIN_METHOD_HEAP_TAG = HEAP_TAG_JOIN_METHOD;
inline constexpr uint32_t JOIN_METHOD_ORDERED_HEAP_TAG = HEAP_TAG_JOIN_METHOD_ORDERED;

// Kinds answered by the methods (an ordered method, codes 3, 8 and 11, is kind 23).
inline constexpr int JOIN_METHOD_KIND_PLAIN = 22;
inline constexpr int JOIN_METHOD_KIND_ORDERED = 23;

// Which tables a strategy of a code is costed under (the search applies it).
enum class JoinMethodSees : uint8_t {
  placed,        // every table placed before the member (codes 1 and 5)
  outer_member,  // the group's outer set plus the member (codes 2, 3 and 4)
  link,          // the dependency set of the group's outer-join link (codes 6 and 7)
  nothing,       // codes 8 to 11
  first,         // code 12: the placed set for a table, nothing for a group
};

// Which predicates a method of a code carries.
enum class JoinMethodCarries : uint8_t { none, member_predicates, join_predicates };

struct JoinMethodInfo {
  int code;
  const char* name;       // the trace legend's name
  bool for_group;         // joins a group (else a table)
  int method_class;       // 0, 1 or 2; -1 for codes 12 and 13
  int switch_number;      // the optimizer switch that suppresses it; -1 none
  bool ordered;           // makes an ordered method
  JoinMethodCarries carries;
  JoinMethodSees sees;
};

// The registry row of a code 1 to 13, or null.
const JoinMethodInfo* join_method_info(int code);
// The class of a code (-1 for 12, 13 and unknown codes).
int join_method_class(int code);
// Whether the statement's switches suppress the code.
bool join_method_suppressed(const OptimizerSwitches* switches, int code);

// The trace legend's texts.
inline constexpr const char* JOIN_METHOD_TRACE_OPEN = "[";
inline constexpr const char* JOIN_METHOD_TRACE_CLOSE = "]";
// A sink of trace text.
using OptTraceWrite = void (*)(void* sink, const char* text);
// Writes the opening text, the name of code 1 to 13 (nothing for others), the closing text.
void opt_trace_method_name(OptTraceWrite write, void* sink, int code);

// The candidate codes of a member in creation order, before the switches and the
// join-predicate rule: none when the enclosing group has a single member.
struct JoinMethodCandidates {
  int codes[5];
  uint32_t count = 0;
};
JoinMethodCandidates join_method_candidate_codes(bool for_group, bool enclosing_has_several_members,
                                                 bool enclosing_combines_two_blocks, bool table_flag_bit2);

// ---- Members, methods and sets -----------------------------------------------------------

// What the method set needs of its member (a join table or a join group).
class JoinMethodMember {
 public:
  virtual bool member_is_group() = 0;
  // The block near which the member's objects are allocated.
  virtual const void* member_owner() = 0;
  virtual const OptimizerSwitches* member_switches() = 0;
  virtual bool enclosing_has_several_members() = 0;
  virtual bool enclosing_combines_two_blocks() = 0;
  // A table's flag bit 2 (code 5 allowed).
  virtual bool member_flag_bit2() = 0;
  // The member's join predicates and its predicates (a group's: all of them) as sets over
  // the enclosing group's predicate list; null when it has none.
  virtual OptBitSet* member_join_predicates() = 0;
  virtual OptBitSet* member_predicates() = 0;
  // The table set of the predicate at a position of the group's predicate list.
  virtual const OptBitSet* predicate_tables(uint32_t position) = 0;
  // Marks the predicate at a position applied (or not) at this member.
  virtual void mark_predicate(uint32_t position, bool applied) = 0;
  // join_method_apply for the chosen method: its result.
  virtual int apply_method(JoinMethod* method) = 0;
  // A restored method: its estimators recomputed and (for an ordered method) its two
  // orderings rebuilt from the restored predicates.
  virtual void method_restored(JoinMethod* method, const OptBitSet* predicates) = 0;
  // The figures of the method's join cost and the database that prices it; false when the
  // member cannot give them (the record then stays zero).
  virtual bool join_cost_figures(JoinMethod* method, StatsJoinCostInput* in, Database** db) = 0;
  // A hash join of code 4 builds on the outer input (or not): the member records it.
  virtual void set_outer_is_build(bool outer_is_build) = 0;
  // The rows the join of the member by the method delivers.
  virtual double join_result_rows(JoinMethod* method) = 0;

 protected:
  ~JoinMethodMember() = default;
};

class JoinMethod : public OptNode {
 public:
  JoinMethod(JoinMethodMember* member, int code, OptBitSet* predicates);
  ~JoinMethod() override;
  int kind() const { return ordered() ? JOIN_METHOD_KIND_ORDERED : JOIN_METHOD_KIND_PLAIN; }
  bool ordered() const;
  void destroy(uint32_t flags) override;

  JoinMethodMember* member;
  int code;
  OptBitSet* predicates;  // owned copy; null when the code carries none
  RowEstimator* rows = nullptr;
  CostEstimator* cost = nullptr;
  // Ordered methods: the orderings of the member's input and of the other input (made by
  // the member's ordering code when the method is costed; null until then).
  Ordering* orderings[2] = {nullptr, nullptr};
};

// Bit 0 of a record's flags: the record was reset.
inline constexpr uint32_t JOIN_RECORD_RESET = 0x1;

struct JoinMethodRecord {
  int32_t code = JOIN_METHOD_UNSET;
  JoinMethod* method = nullptr;
  OptBitSet* predicates = nullptr;  // owned; over the group's predicate list
  uint32_t flags = JOIN_RECORD_RESET;
};

class JoinMethodSet : public OptNode {
 public:
  explicit JoinMethodSet(JoinMethodMember* m) : member(m) {}
  ~JoinMethodSet() override;
  void destroy(uint32_t flags) override;

  // Chooses a method (or none: code 12): the method's apply result, 1 for none.
  int choose(JoinMethod* method);
  // Unmarks and clears the current predicates; code 13, no method, reset flag. The
  // previous method.
  JoinMethod* reset();
  // Copies the current record into slot 0 or 1, and back.
  void save(int slot);
  void restore(int slot);
  bool has_class(int method_class) const;
  // The candidates of a class in list order; a class-1 or class-2 candidate only when one
  // of its predicates refers to tables of `evaluable` alone. At most `room` are written.
  uint32_t collect(JoinMethod** out, uint32_t room, const OptBitSet* evaluable, int method_class) const;
  uint32_t candidate_count() const { return optlist_count(candidates); }
  JoinMethod* candidate(uint32_t i) const { return static_cast<JoinMethod*>(optlist_get(candidates, i)); }

  JoinMethodMember* member;
  OptPtrList* candidates = nullptr;
  JoinMethodRecord current;
  JoinMethodRecord slots[2];
};

// A set for the member with its candidates (creation rules of the registry); null when
// memory ran out.
JoinMethodSet* join_method_set_create(JoinMethodMember* member);
