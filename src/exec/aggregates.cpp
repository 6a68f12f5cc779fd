// Aggregate accumulators and the drivers that feed them one input row.
#include "exec/aggregates.h"

#include <cstring>
#include <new>

#include "exec/row_store.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/error_table.h"
#include "runtime/message_catalog.h"
#include "runtime/message_numbers.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "values/aggregate_functions.h"
#include "values/decimal_types.h"
#include "values/function_support.h"
#include "values/node_vector.h"
#include "values/packed_decimal.h"
#include "values/string_values.h"
#include "values/type_codes.h"

namespace {

// Keeps running aggregate results either in the value slots of packed rows or in result nodes.
// aggset_build picks an accumulator for each aggregate node by comparing its evaluation routine
// with the known step routines. The row and node drivers then evaluate each argument, skip NULLs,
// and let the NULL state of the result decide between starting a value (first_into_*) and
// extending it (add_into_*). The base class implements the node forms on top of the slot forms by
// passing the target node's own value as the slot. Failures travel through the task's pending
// error, which the drivers test after each accumulator call, so an accumulator returns without a
// status.
bool is_null(const ExprNode* n) { return (n->flags & EXPR_NULL) != 0; }
int code_of(const ExprNode* n) { return n->type.descriptor->type_code(); }

// ---- Exact integers in a slot, by the result type --------------------------------------------

__int128 slot_int(const ValueSlot* s, int code) {
  // The member read for each type code must be the one store_slot_int writes for it. A code not
  // listed is held as a signed 32-bit value in both functions.
  switch (code) {
    case TYPE_SMALLINT:
    case TYPE_INTERNAL_INT16:
      return s->i16;
    case TYPE_UNSIGNED_SMALLINT:
      return s->u16;
    case TYPE_TINYINT:
    case TYPE_BIT:
      return s->u8;
    case TYPE_BIGINT:
      return s->i64;
    case TYPE_UNSIGNED_BIGINT:
      return s->u64;
    case TYPE_UNSIGNED_INT:
    case TYPE_UNSIGNED_INT_ALT:
      return s->u32;
    default:
      return s->i32;
  }
}

// Stores v in the slot as the result type holds it; false (slot untouched) when the type
// cannot hold it.
bool store_slot_int(ValueSlot* s, int code, __int128 v) {
  // The value arrives as 128 bits, so the range test sees the exact result before any narrowing.
  // For example, 32767 + 1 in a SMALLINT arrives as 32768, fails the test and is never wrapped to
  // -32768.
  auto fits = [v](__int128 low, __int128 high) { return v >= low && v <= high; };
  // The new value is built in a local slot and copied only at the end, so each early return leaves
  // the caller's running value as it was.
  ValueSlot out{};
  switch (code) {
    case TYPE_SMALLINT:
    case TYPE_INTERNAL_INT16:
      if (!fits(INT16_MIN, INT16_MAX)) return false;
      out.i16 = int16_t(v);
      break;
    case TYPE_UNSIGNED_SMALLINT:
      if (!fits(0, UINT16_MAX)) return false;
      out.u16 = uint16_t(v);
      break;
    case TYPE_TINYINT:
      if (!fits(0, UINT8_MAX)) return false;
      out.u8 = uint8_t(v);
      break;
    case TYPE_BIT:
      // A BIT result holds only 0 and 1, so a second counted row already fails here.
      if (!fits(0, 1)) return false;
      out.u8 = uint8_t(v);
      break;
    case TYPE_BIGINT:
      if (!fits(INT64_MIN, INT64_MAX)) return false;
      out.i64 = int64_t(v);
      break;
    case TYPE_UNSIGNED_BIGINT:
      if (!fits(0, UINT64_MAX)) return false;
      out.u64 = uint64_t(v);
      break;
    case TYPE_UNSIGNED_INT:
    case TYPE_UNSIGNED_INT_ALT:
      if (!fits(0, UINT32_MAX)) return false;
      out.u32 = uint32_t(v);
      break;
    default:
      if (!fits(INT32_MIN, INT32_MAX)) return false;
      out.i32 = int32_t(v);
      break;
  }
  *s = out;
  return true;
}

// Error 389 naming the exact value that left the result type's range.
void raise_out_of_range(__int128 v) {
  char digits[48];
  char text[48];
  const bool negative = v < 0;
  // The magnitude is negated in unsigned arithmetic because the lowest __int128 has no positive
  // counterpart in the signed type.
  unsigned __int128 m = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  int n = 0;
  // Digits come out lowest first and are copied back in reverse: -305 gives 5, 0, 3 and then the
  // text "-305". The do-while makes zero yield one digit.
  do {
    digits[n++] = char('0' + int(m % 10));
    m /= 10;
  } while (m != 0);
  int k = 0;
  if (negative) text[k++] = '-';
  while (n > 0) text[k++] = digits[--n];
  text[k] = '\0';
  err_raise1(ERR_VALUE_OUT_OF_RANGE, text);
}

// ---- Decimal value blocks: a 32-bit use count, then the decimal ------------------------------

inline uint32_t* use_count_of(void* decimal) { return static_cast<uint32_t*>(decimal) - 1; }

// Returns the address just past the count, which is where use_count_of steps back from. The block
// starts with one use, belonging to the caller; null means the heap had no memory.
PackedDecimal* new_decimal_block(ExprNode* near, size_t decimal_bytes) {
  auto* block = static_cast<uint32_t*>(heap_alloc(near, HEAP_TAG_DECIMAL_VALUE, 4 + decimal_bytes));
  if (block == nullptr) return nullptr;
  block[0] = 1;
  return reinterpret_cast<PackedDecimal*>(block + 1);
}

// The count is the start of the allocation, so it is the count's address, not the decimal's, that
// goes back to the heap. Null is accepted and ignored.
void drop_decimal_use(void* decimal) {
  if (decimal == nullptr) return;
  uint32_t* count = use_count_of(decimal);
  if (--*count == 0) heap_free(count);
}

// ---- Node flags around a slot ------------------------------------------------------------------

// The node lets its value go without releasing it (the slot has it now).
void forget_value(ExprNode* n) {
  // Clearing the owns-value flag is what prevents a later release_owned from freeing a value that
  // the slot now holds.
  n->value.u64 = 0;
  n->flags = (n->flags | EXPR_NULL) & ~(EXPR_OWNS_VALUE | EXPR_EVALUATED | EXPR_REUSABLE_BUFFER | EXPR_ROW_VALUE);
}

// Called before a node's value is overwritten; a value the node does not own is left alone.
void release_owned(ExprNode* n) {
  if ((n->flags & EXPR_OWNS_VALUE) != 0) n->type.descriptor->release_value(n);
}

// Only the pointer is kept, so the registered array must outlive its use here. Both variables are
// read without a lock.
const ExprRoutine* g_refusing_routines = nullptr;
uint32_t g_refusing_count = 0;

// With nothing registered the count is zero and no routine matches, so an unknown routine then
// gets no accumulator at all in aggset_build.
bool is_refusing_routine(ExprRoutine r) {
  for (uint32_t i = 0; i < g_refusing_count; ++i) {
    if (g_refusing_routines[i] == r) return true;
  }
  return false;
}

// Falls back to the plain error without a text argument when the message catalogue yields no text.
void raise_refused() {
  char text[256];
  if (msg_get_text(MSG_AGGREGATE_REFUSED_HERE, text, sizeof text) > 0) {
    err_raise1(ERR_NOT_SUPPORTED, text);
  } else {
    err_raise(ERR_NOT_SUPPORTED);
  }
}

// Warning 482 for a skipped NULL, unless something of class 02 or above is pending.
void warn_null_skipped() {
  // The comparison covers the two class characters only: "00" and "01" sort below "02" and let the
  // warning through, while "02", "22" or "42" keep it from replacing what is pending.
  const ErrorTableRow* row = err_current_row();
  if (std::strncmp(row->sqlstate_text, "02", 2) < 0) err_set(ERR_NULL_ELIMINATED_IN_AGGREGATE);
}

}  // namespace

// ---- Base class -----------------------------------------------------------------------------

void Accumulator::operator delete(void* block) { heap_free(block); }

// The previous value has to be released first, since empty_into_slot overwrites the node's value
// without looking at it. A return of 1 marks the node NULL and not owning; 0 marks it as holding
// an owned value.
void Accumulator::empty_into_node() {
  release_owned(target_);
  if (empty_into_slot(&target_->value) != 0) {
    target_->flags = (target_->flags | EXPR_NULL | EXPR_EVALUATED) & ~EXPR_OWNS_VALUE;
  } else {
    target_->flags = (target_->flags & ~EXPR_NULL) | EXPR_OWNS_VALUE | EXPR_EVALUATED;
  }
}

// EXPR_NULL is not cleared here: aggset_accumulate_nodes does that after checking for an error, so
// a failed start leaves the node NULL.
void Accumulator::first_into_node() {
  release_owned(target_);
  first_into_slot(&target_->value);
  target_->flags |= EXPR_ACCUMULATED | EXPR_OWNS_VALUE;
}

// Nothing is released beforehand because add_into_slot needs the current value and replaces it
// itself where necessary.
void Accumulator::add_into_node() {
  add_into_slot(&target_->value);
  target_->flags |= EXPR_ACCUMULATED;
}

// ---- COUNT ------------------------------------------------------------------------------------

int CountAccumulator::empty_into_slot(ValueSlot* slot) {
  // The result of the store can be ignored because zero lies in the range of each type code the
  // function handles. COUNT is thus non-NULL for an empty group, and later rows go through
  // add_into_slot.
  store_slot_int(slot, code_of(target_), 0);
  return 0;
}

// The argument's value is not used; the drivers have already skipped NULL arguments, so being
// called is what counts.
void CountAccumulator::first_into_slot(ValueSlot* slot) {
  if (!store_slot_int(slot, code_of(target_), 1)) raise_out_of_range(1);
}

void CountAccumulator::add_into_slot(ValueSlot* slot) {
  const int code = code_of(target_);
  // The addition is done in 128 bits, so even a BIGINT count at its maximum yields the exact next
  // value for the range test and the error text.
  const __int128 next = slot_int(slot, code) + 1;
  if (!store_slot_int(slot, code, next)) raise_out_of_range(next);
}

// ---- Integer SUM ------------------------------------------------------------------------------

int IntSumAccumulator::empty_into_slot(ValueSlot*) { return 1; }

// The first argument is range-checked too, as its type can be wider than the result's: 70000 does
// not fit a SMALLINT result and raises the error at once.
void IntSumAccumulator::first_into_slot(ValueSlot* slot) {
  const __int128 x = val_exact_int_of(argument_);
  if (!store_slot_int(slot, code_of(target_), x)) raise_out_of_range(x);
}

void IntSumAccumulator::add_into_slot(ValueSlot* slot) {
  const int code = code_of(target_);
  // Sums are checked after each row, so an intermediate overflow is an error even if later values
  // of the opposite sign would have brought the total back into range.
  const __int128 sum = slot_int(slot, code) + val_exact_int_of(argument_);
  if (!store_slot_int(slot, code, sum)) raise_out_of_range(sum);
}

// ---- Double SUM -------------------------------------------------------------------------------

namespace {
// REAL and DOUBLE are read straight from the node; other types go through the general conversion.
double double_of(const ExprNode* n) {
  return code_of(n) == TYPE_REAL ? double(n->value.f32) : code_of(n) == TYPE_DOUBLE ? n->value.f64 : val_double_of(n);
}
}  // namespace

// Returning 1 makes the sum of an empty group NULL rather than 0, so the first value arrives
// through first_into_slot.
int DoubleSumAccumulator::empty_into_slot(ValueSlot*) { return 1; }
void DoubleSumAccumulator::first_into_slot(ValueSlot* slot) { slot->f64 = double_of(argument_); }
void DoubleSumAccumulator::add_into_slot(ValueSlot* slot) { slot->f64 += double_of(argument_); }

// ---- Decimal SUM ------------------------------------------------------------------------------

int DecimalSumAccumulator::empty_into_slot(ValueSlot*) { return 1; }

void DecimalSumAccumulator::first_into_slot(ValueSlot* slot) {
  const auto* x = static_cast<const PackedDecimal*>(argument_->value.ptr);
  // The block is sized for later sums at the result's precision, not just for this value, so that
  // add_into_slot can usually write in place. A precision of 30 asks for 30 / 2 + 3 = 18 bytes, or
  // more if the argument itself is larger.
  size_t bytes = size_t(precision_ / 2 + 3);
  if (dec_size(x) > bytes) bytes = dec_size(x);
  PackedDecimal* d = new_decimal_block(target_, bytes);
  if (d == nullptr) {
    // The null pointer keeps the slot from pointing at a stale block; add_into_slot treats it as
    // nothing to add to.
    slot->ptr = nullptr;
    err_raise(ERR_FATAL_OUT_OF_MEMORY);
    return;
  }
  dec_copy(d, x);
  slot->ptr = d;
}

void DecimalSumAccumulator::add_into_slot(ValueSlot* slot) {
  auto* current = static_cast<PackedDecimal*>(slot->ptr);
  const auto* x = static_cast<const PackedDecimal*>(argument_->value.ptr);
  // Adding zero cannot change the total, so the sum and a possible new block are skipped.
  if (current == nullptr || dec_is_zero(x)) return;
  // The sum is made in a separate buffer so that the current value survives if the range check
  // below fails.
  DecBuffer sum;
  dec_add(sum.get(), current, x, precision_);
  // A sum with more integer digits than the result holds is an error, never a value cut
  // to fit; the slot keeps the last sum that fitted.
  if (dec_is_invalid(sum.get()) ||
      dec_integer_digits(sum.get(), nullptr) > precision_ - type_param_scale(target_->type.param)) {
    // For a result of precision 10 and scale 2, at most 8 integer digits are allowed, so
    // 100000000.00 with its 9 ends up here. An invalid sum has no digits to show and is reported
    // with an empty text.
    char text[DEC_MAX_DIGITS * 2 + 8];
    if (dec_is_invalid(sum.get()) || dec_to_text(sum.get(), text, sizeof text - 1) == 0) text[0] = '\0';
    err_raise1(ERR_VALUE_OUT_OF_RANGE, text);
    return;
  }
  // Blocks made by this class have at least this many bytes, so a sum of that size fits without
  // knowing the block's real size.
  const size_t room = size_t(precision_ / 2 + 3);
  // Writing in place is allowed only while this is the sole use; with a second one, the other
  // holder would see its value change.
  if (*use_count_of(current) == 1 && dec_size(sum.get()) <= room) {
    dec_copy(current, sum.get());
    return;
  }
  // The block is shared (a result handed on holds a use) or too small: a new one.
  PackedDecimal* d = new_decimal_block(target_, room > dec_size(sum.get()) ? room : dec_size(sum.get()));
  if (d == nullptr) {
    err_raise(ERR_FATAL_OUT_OF_MEMORY);
    return;
  }
  dec_copy(d, sum.get());
  // The old block is given up only after the new one is filled, so running out of memory leaves
  // the slot with its previous sum.
  drop_decimal_use(current);
  slot->ptr = d;
}

// ---- MIN and MAX ------------------------------------------------------------------------------

int MinMaxAccumulator::empty_into_slot(ValueSlot*) { return 1; }

// The type descriptor works on nodes, not on bare slots, so the target node serves as a temporary
// holder: it takes the old value to release it, receives the argument's value, and hands the
// result to the slot. On return the node owns nothing, which lets the same node serve the slots of
// many groups.
void MinMaxAccumulator::assign_into_slot(ValueSlot* slot, bool release_old) {
  ExprNode* t = target_;
  // Whatever the node still owns has to go first, or the assignments to its value below would lose
  // it.
  release_owned(t);
  if (release_old) {
    t->value = *slot;
    // The node is made to look like the owner of a non-NULL value so that release_value has a
    // valid node to work on.
    t->flags = (t->flags & ~EXPR_NULL) | EXPR_OWNS_VALUE | EXPR_EVALUATED;
    t->type.descriptor->release_value(t);
  }
  t->type.descriptor->assign(t, argument_);
  *slot = t->value;
  // Without this, both the node and the slot would claim the value, and the next release_owned
  // would free what the slot still uses.
  forget_value(t);
}

// The slot holds no value yet, so its old content must not be released.
void MinMaxAccumulator::first_into_slot(ValueSlot* slot) { assign_into_slot(slot, false); }

void MinMaxAccumulator::add_into_slot(ValueSlot* slot) {
  // The argument is the left side of the comparison. With TYPE_CMP_GREATER, 7 against a kept 5
  // gives a bit in the mask and replaces it, while 3 against 5 does not.
  if ((argument_->type.descriptor->compare(&argument_->value, slot) & mask_) != 0) assign_into_slot(slot, true);
}

// The node is both holder and result here, so the descriptor assigns to it directly and no
// hand-over through a slot is needed.
void MinMaxAccumulator::first_into_node() {
  release_owned(target_);
  target_->type.descriptor->assign(target_, argument_);
  target_->flags |= EXPR_ACCUMULATED;
}

// The flag is set even when the kept value stays, since the row has still been accumulated.
void MinMaxAccumulator::add_into_node() {
  if ((argument_->type.descriptor->compare(&argument_->value, &target_->value) & mask_) != 0) {
    release_owned(target_);
    target_->type.descriptor->assign(target_, argument_);
  }
  target_->flags |= EXPR_ACCUMULATED;
}

// ---- The string list -----------------------------------------------------------------------

int ListAccumulator::empty_into_slot(ValueSlot* slot) {
  // An empty group gives an empty string rather than NULL, so a row accumulated afterwards goes to
  // add_into_slot with an old length of zero.
  slot->ptr = vbuf_new_empty(target_);
  if (slot->ptr == nullptr) err_raise(ERR_FATAL_OUT_OF_MEMORY);
  return 0;
}

// As for MIN and MAX, the target node is only a carrier: the descriptor makes the value there,
// then ownership moves to the slot.
void ListAccumulator::first_into_slot(ValueSlot* slot) {
  ExprNode* t = target_;
  release_owned(t);
  t->type.descriptor->assign(t, argument_);
  *slot = t->value;
  forget_value(t);
}

void ListAccumulator::add_into_slot(ValueSlot* slot) {
  ValueBufferCore* value = val_buffer(argument_);
  // Empty values leave the list as it is, without adding a separator or allocating a buffer.
  if (value == nullptr || value->length == 0) return;
  auto* old = static_cast<ValueBufferCore*>(slot->ptr);
  const uint32_t old_length = old != nullptr ? old->length : 0;
  ValueBufferCore* separator = nullptr;
  // The separator is evaluated only when there is text before it. A NULL separator joins the
  // values directly.
  if (old_length != 0 && separator_ != nullptr) {
    expr_evaluate(separator_);
    if (!is_null(separator_)) separator = val_buffer(separator_);
  }
  const uint32_t separator_length = separator != nullptr ? separator->length : 0;
  // The lengths are added in 64 bits because three 32-bit lengths can exceed what a buffer length
  // holds. For "a", ", " and "b" the total is 1 + 2 + 1 = 4.
  const uint64_t total = uint64_t{old_length} + value->length + separator_length;
  if (total > UINT32_MAX) {
    err_raise(ERR_STRING_TRUNCATED);
    return;
  }
  // Each non-empty value builds a whole new buffer and copies the list so far, so the cost of a
  // row grows with the length of its group's list.
  ValueBuffer* fresh = vbuf_new(target_, static_cast<uint32_t>(total));
  if (fresh == nullptr) {
    err_raise(ERR_FATAL_OUT_OF_MEMORY);
    return;
  }
  // The appended counts are added up and compared with the planned total, which reveals an append
  // that took less than it was given.
  uint32_t written = 0;
  if (old_length != 0) {
    written += fresh->append_value(old);
    if (separator_length != 0) written += fresh->append_value(separator);
  }
  written += fresh->append_value(value);
  if (written != total) {
    // The list could not be held whole: an error, never a shorter list.
    ref_release(fresh);
    err_raise(ERR_STRING_TRUNCATED);
    return;
  }
  // The old list is released only once the new one is complete; the error paths above return with
  // the slot still holding it.
  ref_release(old);
  slot->ptr = static_cast<ValueBufferCore*>(fresh);
}

// ---- Refused aggregates -----------------------------------------------------------------------

int RefusingAccumulator::empty_into_slot(ValueSlot*) {
  // This accumulator has null target and argument nodes, so its overrides must not touch target_.
  // The drivers find no argument to evaluate and reach the error directly.
  raise_refused();
  return 1;
}
void RefusingAccumulator::empty_into_node() { raise_refused(); }
void RefusingAccumulator::first_into_slot(ValueSlot*) { raise_refused(); }
void RefusingAccumulator::first_into_node() { raise_refused(); }
void RefusingAccumulator::add_into_slot(ValueSlot*) { raise_refused(); }
void RefusingAccumulator::add_into_node() { raise_refused(); }

// ---- The set ----------------------------------------------------------------------------------

void aggset_set_refusing_routines(const ExprRoutine* routines, uint32_t count) {
  // The count is forced to zero with a null array, so the search loop never dereferences it.
  g_refusing_routines = routines;
  g_refusing_count = routines == nullptr ? 0 : count;
}

namespace {

// Without a substitution function the node stands for itself; null operands are passed through
// without a lookup.
ExprNode* substituted(ExprNode* node, AggSubstitute substitute, void* list) {
  if (node == nullptr || substitute == nullptr) return node;
  return substitute(list, node);
}

// Allocates from engine memory and constructs in place, which pairs with Accumulator::operator
// delete giving the block to heap_free. The arguments are passed by value, and null is returned
// before any constructor runs.
template <typename T, typename... Args>
Accumulator* make_near(ExprNode* near, Args... args) {
  void* block = heap_alloc(near, HEAP_TAG_GENERIC, sizeof(T));
  if (block == nullptr) return nullptr;
  return new (block) T(args...);
}

inline Accumulator** entry(const AggregateSet* set, uint32_t i) {
  return static_cast<Accumulator**>(segarr_elem(set->accumulators, i));
}

}  // namespace

bool aggset_build(AggregateSet* set, NodeVector* aggregates, NodeVector* targets, uint32_t start,
                  AggSubstitute substitute, void* list) {
  // A start beyond the end of the vector gives an empty set instead of wrapping the unsigned
  // difference.
  const uint32_t n = aggregates->count > start ? aggregates->count - start : 0;
  if (set->accumulators == nullptr) {
    set->accumulators = segarr_new(aggregates, HEAP_TAG_GENERIC, 0, sizeof(Accumulator*), 0);
    if (set->accumulators == nullptr) return false;
  }
  // The loop below overwrites entries without deleting what they held, so a set that is built
  // again needs aggset_destroy first.
  segarr_resize(set->accumulators, n);
  Connection* owner = thr_current_task() != nullptr ? thr_current_task()->connection : nullptr;
  bool ok = true;
  for (uint32_t i = start; i < aggregates->count; ++i) {
    // Aggregates and targets are paired by index, so the target vector must reach at least as far
    // as the aggregate vector. With start = 2, node 2 and target 2 fill entry 0.
    ExprNode* node = *expr_vector_at(aggregates, i);
    ExprNode* target = *expr_vector_at(targets, i);
    Accumulator* acc = nullptr;
    if (node != nullptr) {
      // An aggregate without operands keeps a null argument; the drivers then skip the NULL test,
      // so a COUNT of this kind counts each row.
      ExprNode* argument = node->operand_count > 0 ? substituted(expr_pair(node, 0)->operand, substitute, list) : nullptr;
      const ExprRoutine r = node->routine;
      if (r == bif_count_step) {
        acc = make_near<CountAccumulator>(node, target, argument);
      } else if (r == bif_sum_decimal_step) {
        int precision = type_param_precision(target->type.param);
        // A target type without a precision of its own takes the task's decimal precision.
        if (precision == 0) precision = dec_task_precision();
        acc = make_near<DecimalSumAccumulator>(node, target, argument, precision);
      } else if (r == bif_sum_int32_step) {
        acc = make_near<IntSumAccumulator>(node, target, argument);
      } else if (r == bif_sum_double_step) {
        acc = make_near<DoubleSumAccumulator>(node, target, argument);
      } else if (r == bif_max_step) {
        acc = make_near<MinMaxAccumulator>(node, target, argument, TYPE_CMP_GREATER);
      } else if (r == bif_min_step) {
        acc = make_near<MinMaxAccumulator>(node, target, argument, TYPE_CMP_LESS);
      } else if (r == bif_list_step) {
        ExprNode* separator =
            node->operand_count > 1 ? substituted(expr_pair(node, 1)->operand, substitute, list) : nullptr;
        acc = make_near<ListAccumulator>(node, target, argument, separator, owner);
      } else if (is_refusing_routine(r)) {
        acc = make_near<RefusingAccumulator>(node);
      } else {
        *entry(set, i - start) = nullptr;
        // The null entry keeps its position, so later entries still line up with their row slots
        // and target nodes.
        continue;
      }
      // The loop goes on after a failed allocation so that the remaining entries are also written,
      // which leaves aggset_destroy with null or valid pointers only.
      if (acc == nullptr) ok = false;
    }
    *entry(set, i - start) = acc;
  }
  return ok;
}

void aggset_destroy(AggregateSet* set) {
  if (set->accumulators == nullptr) return;
  for (uint32_t i = 0; i < set->accumulators->requested; ++i) {
    Accumulator** a = entry(set, i);
    // Deleting a null entry does nothing, and clearing each entry afterwards makes a second call
    // harmless.
    delete *a;
    *a = nullptr;
  }
}

void aggset_free_storage(AggregateSet* set) {
  if (set->accumulators == nullptr) return;
  aggset_destroy(set);
  // The accumulators must be deleted before the array, which holds the only pointers to them.
  // Clearing the pointer lets aggset_build create a fresh array later.
  segarr_delete(set->accumulators);
  set->accumulators = nullptr;
}

void aggset_accumulate_row(AggregateSet* set, RowStore* store, char* row, uint32_t key_count, bool warn) {
  RowCursor c;
  rowcursor_start(&c, store, row);
  // The row carries its grouping keys first; with key_count = 2, entry 0 of the set belongs to the
  // third slot.
  for (uint32_t k = 0; k < key_count && !rowcursor_at_end(&c); ++k) rowcursor_advance(&c);
  const uint32_t n = set->accumulators != nullptr ? set->accumulators->requested : 0;
  // The cursor moves in the loop header so that each continue, for a null entry or a skipped NULL,
  // still passes over that aggregate's slot.
  for (uint32_t i = 0; i < n && !rowcursor_at_end(&c); ++i, rowcursor_advance(&c)) {
    Accumulator* acc = *entry(set, i);
    if (acc == nullptr) continue;
    if (ExprNode* argument = acc->argument(); argument != nullptr) {
      expr_evaluate(argument);
      if (is_null(argument)) {
        if (warn) warn_null_skipped();
        continue;
      }
    }
    auto* slot = reinterpret_cast<ValueSlot*>(c.slot);
    // The slot's null bit tells whether a value has been started. COUNT and the list are made
    // non-NULL by aggset_empty_row and so always add from there, while SUM, MIN and MAX start at
    // their first non-NULL argument.
    if (rowcursor_is_null(&c)) {
      acc->first_into_slot(slot);
      if (err_pending()) {
        // The slot stays marked NULL and is zeroed, so no partial value remains in it. Aggregates
        // before this one have already taken the row, and the later ones have not.
        slot->u64 = 0;
        return;
      }
      // Only after a successful start is the slot marked as filled; the next row then goes to
      // add_into_slot.
      rowcursor_set_null(&c, false);
    } else {
      acc->add_into_slot(slot);
      if (err_pending()) return;
    }
  }
}

void aggset_accumulate_nodes(AggregateSet* set, NodeVector* targets, uint32_t start, bool warn) {
  const uint32_t n = set->accumulators != nullptr ? set->accumulators->requested : 0;
  for (uint32_t i = 0; i < n; ++i) {
    Accumulator* acc = *entry(set, i);
    if (acc == nullptr) continue;
    if (ExprNode* argument = acc->argument(); argument != nullptr) {
      expr_evaluate(argument);
      if (is_null(argument)) {
        if (warn) warn_null_skipped();
        continue;
      }
    }
    // This looks up the node by index for its null flag, while the accumulator writes to its own
    // target, so targets and start must match those given to aggset_build.
    ExprNode* node = *expr_vector_at(targets, start + i);
    if (is_null(node)) {
      acc->first_into_node();
      if (err_pending()) return;
      // Cleared last, so an error leaves the node NULL and its value is not taken for a result.
      node->flags &= ~EXPR_NULL;
    } else {
      acc->add_into_node();
      if (err_pending()) return;
    }
  }
}

// Prepares a new group's row before any input is fed. It writes over the slots without releasing
// them, so they must not hold values that still need freeing.
void aggset_empty_row(AggregateSet* set, RowStore* store, char* row, uint32_t key_count) {
  RowCursor c;
  rowcursor_start(&c, store, row);
  for (uint32_t k = 0; k < key_count && !rowcursor_at_end(&c); ++k) rowcursor_advance(&c);
  const uint32_t n = set->accumulators != nullptr ? set->accumulators->requested : 0;
  for (uint32_t i = 0; i < n && !rowcursor_at_end(&c); ++i, rowcursor_advance(&c)) {
    Accumulator* acc = *entry(set, i);
    if (acc == nullptr) {
      // An aggregate without an accumulator shows as NULL, and aggset_accumulate_row passes over
      // its slot as well.
      rowcursor_set_null(&c, true);
      continue;
    }
    // The accumulator's return value is used directly as the null bit: COUNT returns 0 and has
    // stored a zero, a SUM returns 1 and leaves the slot unwritten.
    rowcursor_set_null(&c, acc->empty_into_slot(reinterpret_cast<ValueSlot*>(c.slot)) != 0);
  }
}
