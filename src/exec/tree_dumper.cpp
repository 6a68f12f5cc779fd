// The tree dumper (exec/tree_dumper.h).
#include "exec/tree_dumper.h"

#include "exec/statement_cursors.h"

#include <cstring>
#include <string>

#include "catalog/column_def.h"
#include "catalog/table_def.h"
#include "exec/dml_columns.h"
#include "exec/const_row_set.h"
#include "exec/exec_registry.h"
#include "exec/limit_iterator.h"
#include "exec/statement_plan.h"
#include "exec/table_instance.h"
#include "exec/table_scan_iterator.h"
#include "exec/text_sink.h"
#include "optimizer/expr_translate.h"
#include "optimizer/planner_grouping.h"
#include "optimizer/predicate.h"
#include "optimizer/predicate_classes.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "sql/parse_nodes.h"
#include "sql/query_nodes.h"
#include "sql/statement_kinds.h"
#include "values/aggregate_functions.h"
#include "values/expr_node.h"
#include "values/function_support.h"
#include "values/function_tables.h"
#include "values/node_vector.h"
#include "values/operator_resolution.h"
#include "values/operator_tables.h"
#include "values/string_values.h"
#include "values/table_access_services.h"
#include "values/value_buffer.h"

namespace {

// Objects per block of the seen list.
constexpr uint32_t kSeenPerBlock = 100;
// Heap tag of the seen-list blocks.
constexpr uint32_t kSeenBlockTag = 1;
// The table flag that forbids a dump of a TRUNCATE statement's table.
constexpr uint32_t kTableNotDumpableFlag = 0x80;

// The operator specs in the order of DUMP_OPERATOR_NAMES.
const OperatorSpec* const kOperators[] = {&g_op_add,     &g_op_subtract, &g_op_multiply, &g_op_divide, &g_op_compare,
                                          &g_op_and,     &g_op_or,       &g_op_not,      &g_op_bit_and, &g_op_bit_or,
                                          &g_op_bit_xor, &g_op_bit_not,  &g_op_round,    &g_op_truncate};
// Catches a table that grew without the other, but not a swapped order: the index alone ties a
// spec to its name, so both must be edited at the same position.
static_assert(sizeof kOperators / sizeof kOperators[0] == sizeof DUMP_OPERATOR_NAMES / sizeof DUMP_OPERATOR_NAMES[0]);

// Routines that translation and planning put into nodes directly, with their display names.
struct NamedRoutine {
  ExprRoutine routine;
  const char* name;
};
// Searched before the operator and function tables, so a routine listed here keeps this name even
// if one of those tables also holds it. Both planner routines deliberately share one name and
// cannot be told apart in a dump.
const NamedRoutine kFurtherRoutines[] = {
    {val_concat, DUMP_CONCAT_NAME},
    {xlate_eval_case_position, DUMP_CASE_POSITION_NAME},
    {bif_eval_nothing, DUMP_NOTHING_NAME},
    {planner_grouped_read, DUMP_GROUPED_VALUE_NAME},
    {planner_grouped_unlinked, DUMP_GROUPED_VALUE_NAME},
};

// The walk stops at the entry whose `later` is SIG_END without comparing that entry's routine, so
// a table must end with such an entry. A null table counts as having no routines.
bool table_has_routine(const SignatureEntry* table, ExprRoutine routine) {
  if (table == nullptr) return false;
  for (const SignatureEntry* e = table; e->later != SIG_END; ++e)
    if (e->routine == routine) return true;
  return false;
}

// The display name of an expression's routine, or null when no table knows it.
const char* dump_operator_name(ExprRoutine routine) {
  // The searches run from the most specific to the most general and the first hit wins, so their
  // order decides the name of a routine that several tables share. The result is a pointer to a
  // static name or to the name in a function spec, and nothing is copied.
  if (routine == nullptr) return nullptr;
  if (routine == expr_eval_conversion || table_has_routine(g_conversion_signatures, routine)) return DUMP_CONVERSION_NAME;
  for (const NamedRoutine& r : kFurtherRoutines)
    if (r.routine == routine) return r.name;
  for (size_t i = 0; i < sizeof kOperators / sizeof kOperators[0]; ++i)
    if (table_has_routine(kOperators[i]->table, routine)) return DUMP_OPERATOR_NAMES[i];
  // Index 5 is the slot of g_op_and in kOperators, so a routine found only in the logical
  // signatures is shown under that operator's name. Reordering kOperators would have to move this
  // index too.
  if (table_has_routine(g_sig_logical, routine)) return DUMP_OPERATOR_NAMES[5];
  // Function numbers are tried from 0 until bif_function_by_number returns null, so a gap in the
  // numbering would hide the functions behind it.
  for (uint32_t n = 0; const BuiltinFunctionSpec* f = bif_function_by_number(n); ++n)
    if (table_has_routine(f->table, routine)) return f->name;
  return nullptr;
}

// The display name of a node: its routine's, else the conversion name for a conversion and
// the aggregate name for an aggregate's accumulator.
const char* expr_display_name(const ExprNode* node) {
  // dump_expr also uses the null result to tell a plain leaf or a folded value from a call, so
  // giving a routine a new name can change which kind of node is written, not just its text.
  if (const char* name = dump_operator_name(node->routine); name != nullptr) return name;
  if ((node->flags & (EXPR_IMPLICIT_CONVERSION | EXPR_CONVERSION_REQUESTED)) != 0) return DUMP_CONVERSION_NAME;
  if ((node->flags & EXPR_AGGREGATE) != 0) return DUMP_AGGREGATE_NAME;
  // A one-operand node that changes its operand's type is a conversion whatever routine
  // the type chose for it.
  if (node->operand_count == 1 && node->type.descriptor != nullptr) {
    // The cast only serves expr_pair, which takes a non-const node; the operand is read and not
    // changed.
    const ExprNode* operand = expr_pair(const_cast<ExprNode*>(node), 0)->operand;
    if (operand != nullptr && operand->type.descriptor != nullptr &&
        operand->type.descriptor->type_code() != node->type.descriptor->type_code())
      return DUMP_CONVERSION_NAME;
  }
  return nullptr;
}

// Comparison text from the comparison bits: 4 "<", 1 ">", 2 "=".
void comparison_text(int bits, char out[4]) {
  // The order of the tests fixes the order of the characters: 6 gives "<=", 3 gives ">=" and 5
  // gives "<>". All three bits set need three characters and the NUL, which is exactly the size of
  // `out`.
  int n = 0;
  if ((bits & 4) != 0) out[n++] = '<';
  if ((bits & 1) != 0) out[n++] = '>';
  if ((bits & 2) != 0) out[n++] = '=';
  out[n] = 0;
}

// The pass-through routines: the node stands for its operand.
bool is_pass_through(const ExprNode* node) {
  // Only a one-operand node qualifies, since dump_expr replaces it by operand 0 and would lose any
  // others. Either function may be absent from the registry, in which case its table is not
  // consulted.
  if (node->operand_count != 1 || node->routine == nullptr) return false;
  const BuiltinFunctionSpec* f = bif_find_function("<pass through>");
  const BuiltinFunctionSpec* g = bif_find_function("<pass through alt>");
  return (f != nullptr && table_has_routine(f->table, node->routine)) ||
         (g != nullptr && table_has_routine(g->table, node->routine));
}

}  // namespace

// Blocks are chained in the order of their creation and all but the last are full, so an object's
// position is the number of objects added before it. Entries are never removed, because back
// references already written rely on these positions.
struct TreeDumper::SeenBlock {
  SeenBlock* next;
  uint32_t count;
  const void* objects[kSeenPerBlock];
};

// Remembers the number of an error that was already pending, so that failed() can tell it from one
// raised by the dump itself.
TreeDumper::TreeDumper(TextSink* out, StatementPlan* plan)
    : out_(out), plan_(plan), start_row_(err_pending() ? err_current_number() : uint32_t(ERR_SUCCESS)) {}

TreeDumper::~TreeDumper() {
  // The link is read before the block is freed, since it lives inside the block.
  for (SeenBlock* b = first_; b != nullptr;) {
    SeenBlock* next = b->next;
    plan_free(b);
    b = next;
  }
}

// An error recorded while the dump runs stops it; one pending before it began does not.
bool TreeDumper::failed() const { return failed_ || (err_pending() && err_current_number() != start_row_); }

void TreeDumper::fail(uint32_t error_row, const char* text) {
  // Only the first failure raises an error; later calls find failed_ set and leave the original
  // cause in place. A null text selects the form of the error without an argument.
  if (!failed_) {
    if (text != nullptr) {
      err_raise1(error_row, text);
    } else {
      err_raise(error_row);
    }
  }
  failed_ = true;
}

void TreeDumper::line_end() { txt_put_char(out_, '\n'); }

// Searches linearly by address and appends when nothing matches. Positions start at 0, so the
// 101st distinct object gets position 100 and is the first entry of the second block. It returns
// -1, with the failure already recorded, when no block can be allocated.
int32_t TreeDumper::find_or_add(const void* object, bool* added) {
  *added = false;
  int32_t position = 0;
  for (SeenBlock* b = first_; b != nullptr; b = b->next) {
    for (uint32_t i = 0; i < b->count; ++i, ++position)
      if (b->objects[i] == object) return position;
  }
  // Covers both the very first object and a full last block. The new block is emptied before it is
  // linked, and the link goes to first_ when the chain has no block yet.
  if (last_ == nullptr || last_->count == kSeenPerBlock) {
    auto* block = static_cast<SeenBlock*>(plan_alloc(sizeof(SeenBlock), plan_, kSeenBlockTag));
    if (block == nullptr) {
      fail(ERR_OUT_OF_MEMORY);
      return -1;
    }
    block->next = nullptr;
    block->count = 0;
    (last_ != nullptr ? last_->next : first_) = block;
    last_ = block;
  }
  last_->objects[last_->count++] = object;
  *added = true;
  return position;
}

// True means that the node was opened and the caller must write its contents and call
// dump_close_node. False means that nothing is left to do: the dump has failed, or a complete line
// for a null or an already seen object was written in the node's place.
bool TreeDumper::dump_open_node(const char* label, const void* object) {
  if (failed()) return false;
  if (object == nullptr) {
    dump_null(label);
    return false;
  }
  bool added = false;
  // The object is registered before its contents are written, so a cycle back to it ends in a back
  // reference instead of endless recursion.
  const int32_t position = find_or_add(object, &added);
  if (position < 0) return false;
  if (!added) {
    // The number is the object's position in the seen list, which equals the count of nodes opened
    // before it. A reader can resolve it by counting the opening "(" lines from 0.
    txt_write(out_, DUMP_BACK_REFERENCE);
    txt_write_int(out_, position);
    line_end();
    return false;
  }
  ++numbered_;
  ++depth_;
  txt_put_char(out_, '(');
  txt_write(out_, label);
  line_end();
  return true;
}

void TreeDumper::dump_close_node() {
  if (failed_) return;
  --depth_;
  txt_put_char(out_, ')');
  line_end();
}

// The count is written ahead of the items, so callers must know it beforehand and then write that
// many. Where items can be missing, they count first or fill up with null lines.
void TreeDumper::dump_list_open(const char* label, uint32_t count) {
  if (failed_) return;
  ++depth_;
  txt_put_char(out_, '[');
  txt_write(out_, label);
  txt_put_char(out_, ' ');
  txt_write_i64(out_, count);
  line_end();
}

void TreeDumper::dump_list_close() {
  if (failed_) return;
  --depth_;
  txt_put_char(out_, ']');
  line_end();
}

// Unlike a list, a set carries no count; its end is known only from the closing brace. It suits
// the chains whose length is not computed in advance.
void TreeDumper::dump_set_open() {
  if (failed_) return;
  ++depth_;
  txt_put_char(out_, '{');
  line_end();
}

void TreeDumper::dump_set_close() {
  if (failed_) return;
  --depth_;
  txt_put_char(out_, '}');
  line_end();
}

void TreeDumper::dump_null(const char* label) {
  if (failed_) return;
  txt_write(out_, DUMP_NULL_TEXT);
  txt_write(out_, label);
  line_end();
}

void TreeDumper::dump_int(int64_t value) {
  if (failed_) return;
  txt_write_i64(out_, value);
  txt_write(out_, DUMP_INTEGER_SUFFIX);
  line_end();
}

void TreeDumper::dump_truth_line(bool value) {
  if (failed_) return;
  txt_write(out_, value ? DUMP_TRUE_WORD : DUMP_FALSE_WORD);
  line_end();
}

void TreeDumper::dump_quoted_line(const char* text, ptrdiff_t length) {
  if (failed_) return;
  if (text == nullptr) {
    dump_null(DUMP_LABEL_EXPRESSION);
    return;
  }
  // A negative length means a NUL-terminated text. An explicit length lets a value with embedded
  // NUL bytes come out whole.
  const size_t n = length < 0 ? std::strlen(text) : size_t(length);
  txt_put_char(out_, '"');
  // `from` marks the first byte not yet written, so runs without special characters go out in one
  // piece. For a"b the run a is written, then a backslash, and `from` stays on the quote, so the
  // final piece is "b and the line reads "a\"b".
  size_t from = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c != '"' && c != '\\' && c != '\n' && c != '\r') continue;
    if (i > from) out_->write(text + from, ptrdiff_t(i - from));
    txt_put_char(out_, '\\');
    if (c == '\n' || c == '\r') {
      // A line break inside a text would start a line of its own: written as \n or \r.
      txt_put_char(out_, c == '\n' ? 'n' : 'r');
      // The break itself must be skipped, as the letter just written stands for it.
      from = i + 1;
    } else {
      from = i;  // the quote or backslash itself follows with the next piece
    }
  }
  if (n > from) out_->write(text + from, ptrdiff_t(n - from));
  txt_put_char(out_, '"');
  line_end();
}

// Writes exactly eight digits after the prefix and no line end, so that two words can share a
// line; 0x2F gives 0000002f.
void TreeDumper::dump_hex_word(uint32_t word) {
  txt_write(out_, DUMP_HEX_PREFIX);
  static constexpr char kDigits[] = "0123456789abcdef";
  char text[8];
  for (int i = 7; i >= 0; --i) {
    text[i] = kDigits[word & 0xF];
    word >>= 4;
  }
  out_->write(text, 8);
}

void TreeDumper::dump_pointer_line(const void* address) {
  txt_write_pointer(out_, address);
  line_end();
}

void TreeDumper::dump_double(double value) {
  txt_write(out_, DUMP_DOUBLE_PREFIX);
  txt_put_char(out_, '"');
  txt_write_double(out_, value);
  txt_put_char(out_, '"');
  line_end();
}

void TreeDumper::dump_value(const ExprNode* node) {
  // A null value or an untyped node writes no line at all, not even a null line. The type that
  // dump_expr writes afterwards is then the first thing in the node.
  if (node == nullptr || node->type.descriptor == nullptr || (node->flags & EXPR_NULL) != 0) return;
  const int code = node->type.descriptor->type_code();
  // String-class values live in a value buffer behind value.ptr, others in the node's own value
  // union. The test decides which of the two the cases below may read.
  const bool in_buffer = (node->type.descriptor->class_flags() & TYPE_CLASS_STRING) != 0 && node->value.ptr != nullptr;
  switch (code) {
    case TYPE_SMALLINT: case TYPE_INT: case TYPE_TINYINT: case TYPE_BIGINT: case TYPE_UNSIGNED_INT:
    case TYPE_UNSIGNED_SMALLINT: case TYPE_UNSIGNED_BIGINT: case TYPE_BIT:
      // The integer types share one path: val_int_of widens each to 64 bits, so the width is
      // visible only in the type line that follows.
      dump_int(val_int_of(node));
      return;
    case TYPE_DECIMAL: case TYPE_DECIMAL_INTERNAL: case TYPE_DECIMAL_ALT:
    case TYPE_BINARY: case TYPE_LONG_BINARY: case TYPE_BINARY_ALT: {
      // Every byte of the stored form, as hex prefix and two digits, separated by ",".
      static constexpr char kDigits[] = "0123456789abcdef";
      txt_put_char(out_, '"');
      auto write_byte = [&](uint8_t b, bool first) {
        if (!first) txt_put_char(out_, ',');
        txt_write(out_, DUMP_HEX_PREFIX);
        txt_put_char(out_, kDigits[b >> 4]);
        txt_put_char(out_, kDigits[b & 15]);
      };
      if (in_buffer) {
        // The bytes are fetched in pieces of up to 256, so a long value needs no allocation. The
        // comma depends on the overall offset at + i, not on the index in the piece; otherwise a
        // separator would be missing at byte 256.
        ValueBufferCore* buffer = val_buffer(node);
        uint8_t chunk[256];
        for (uint32_t at = 0; at < buffer->length;) {
          const uint32_t n = buffer->copy_out_range(at, chunk, uint32_t(std::min<size_t>(sizeof chunk, buffer->length - at)));
          // A short read would leave `at` unchanged and repeat the loop forever, so no progress
          // ends it.
          if (n == 0) break;
          for (uint32_t i = 0; i < n; ++i) write_byte(chunk[i], at + i == 0);
          at += n;
        }
      } else {
        // The inline form is dumped as all eight bytes of the value union in memory order,
        // whatever part of it the type uses.
        for (int i = 0; i < 8; ++i) write_byte(node->value.bytes[i], i == 0);
      }
      txt_put_char(out_, '"');
      line_end();
      return;
    }
    case TYPE_REAL:
      dump_double(node->value.f32);
      return;
    case TYPE_DOUBLE:
      dump_double(node->value.f64);
      return;
    case TYPE_DATE:
      txt_put_char(out_, '"');
      dump_hex_word(node->value.u32);
      txt_put_char(out_, ',');
      dump_hex_word(0);
      txt_put_char(out_, '"');
      line_end();
      return;
    case TYPE_TIMESTAMP: case TYPE_TIME: case TYPE_TIMESTAMP_FIXED:
      // The high half comes first, so the two words read from left to right as one 64-bit number.
      dump_hex_word(uint32_t(node->value.u64 >> 32));
      txt_put_char(out_, ',');
      dump_hex_word(uint32_t(node->value.u64));
      line_end();
      return;
    case TYPE_STRING: case TYPE_FIXCHAR: case TYPE_VARCHAR: case TYPE_LONG_VARCHAR: {
      if (!in_buffer) return;
      // A long text continues in pages and has no contiguous form: it is copied out through
      // the buffer's reader.
      ValueBufferCore* buffer = val_buffer(node);
      // The string is sized for the whole text and then cut to what copy_out delivered, so a
      // shorter copy leaves no padding NULs in the dump.
      std::string text(buffer->length, '\0');
      if (buffer->length != 0) text.resize(buffer->copy_out(text.data(), buffer->length));
      dump_quoted_line(text.data(), ptrdiff_t(text.size()));
      return;
    }
    default:
      return;
  }
}

// Writes the base type code and then the parameter, as two lines or, for the two decimal codes
// tested here, three. A node without a descriptor gets code 0. The caller's node is left open if
// the type cannot be dumped.
void TreeDumper::dump_type(const ExprNode* node) {
  const TypeDescriptor* d = node->type.descriptor;
  const int code = d != nullptr ? d->base_code() : 0;
  if (code == TYPE_JAVA_OBJECT) {
    fail(ERR_CANNOT_DUMP, DUMP_LABEL_TYPE);
    return;
  }
  dump_int(code);
  if (code == TYPE_DECIMAL || code == TYPE_DECIMAL_ALT) {
    dump_int(node->type.param & 0xFF);  // precision
    dump_int(node->type.param >> 8);    // scale
  } else {
    dump_int(node->type.param);
  }
}

void TreeDumper::dump_expr_vector(const char* label, NodeVector* vector) {
  if (failed()) return;
  if (vector == nullptr) {
    dump_null(label);
    return;
  }
  dump_list_open(label, vector->count);
  // failed() is tested again before each item, since a nested expression can fail and the
  // remaining ones would only add to an unusable text.
  for (uint32_t i = 0; i < vector->count && !failed(); ++i) dump_expr(expr_vector_node(vector, i));
  dump_list_close();
}

void TreeDumper::dump_expr(ExprNode* node) {
  if (failed()) return;
  while (node != nullptr && is_pass_through(node)) node = expr_pair(node, 0)->operand;
  if (node == nullptr) {
    dump_null(DUMP_LABEL_EXPRESSION);
    return;
  }
  // The branches below are ordered and the first match wins: column reference, constant, plan
  // value, unnamed leaf, then call. All that succeed end in the shared type line and close, so a
  // new branch must open exactly one node.
  const uint32_t f = node->flags;
  const bool nullable = (f & EXPR_NULLABLE) != 0;
  if ((f & EXPR_COLUMN_REF) != 0) {
    if (!dump_open_node(DUMP_LABEL_COLUMN, node)) return;
    // `source` may be read as a TinstColumnLink only when the routine is dml_eval_column; other
    // routines may keep something else there. A column reference without such a link gets a null
    // table reference.
    const bool linked = node->routine == dml_eval_column && (f & EXPR_HAS_SOURCE) != 0 && node->source != nullptr;
    if (linked) {
      const auto* link = static_cast<const TinstColumnLink*>(node->source);
      dump_table_ref(link->owner);
      if (link->column != nullptr) {
        dump_column_def(link->column);
      } else {
        // The position stands in when the link has no column definition.
        dump_int(int64_t(link->position));
      }
    } else {
      dump_null(DUMP_LABEL_TABLE_REF);
    }
    dump_truth_line(nullable);
  } else if ((f & EXPR_CONSTANT) != 0 &&
             (node->operand_count == 0 || ((f & EXPR_EVALUATED) != 0 && expr_display_name(node) == nullptr))) {
    // A literal, or a value folded when the statement was built.
    if ((f & EXPR_NULL) != 0 && (f & EXPR_EVALUATED) != 0) {
      if (!dump_open_node(DUMP_LABEL_NULL_CONSTANT, node)) return;
    } else {
      if (!dump_open_node(DUMP_LABEL_CONSTANT, node)) return;
      // A constant that still has operands arrives here only if it is evaluated and no name is
      // known for its routine. A folded 1 + 2 whose routine is found in the add table goes to the
      // call branch instead and shows its operands.
      dump_value(node);
    }
  } else if (node->plan_object != nullptr && (f & EXPR_PLAN_HELD) == 0 && node->operand_count == 0) {
    // A value a plan produces (sub-query, counter): the sub-plan through its accept.
    if (!dump_open_node(DUMP_LABEL_PLAN_VALUE, node)) return;
    // The plan calls back into this dumper through visit_element, so the sub-plan shares the seen
    // list and its objects are numbered in the same sequence.
    static_cast<PlanElement*>(node->plan_object)->accept(this);
    dump_truth_line(nullable);
  } else if (node->operand_count == 0 && expr_display_name(node) == nullptr) {
    // A leaf the statement fills (a parameter, a row value of a work table).
    if (!dump_open_node(DUMP_LABEL_EXPRESSION, node)) return;
    dump_truth_line(nullable);
  } else {
    const char* name = expr_display_name(node);
    if (name == nullptr) {
      // The name is checked before the node is opened, so an expression that cannot be named
      // leaves no half-written call behind.
      fail(ERR_CANNOT_DUMP, DUMP_LABEL_CALL);
      return;
    }
    if (!dump_open_node(DUMP_LABEL_CALL, node)) return;
    dump_quoted_line(name);
    dump_list_open(DUMP_LIST_OPERANDS, node->operand_count);
    // Each operand writes one item even when it is null, because dump_expr turns null into a null
    // line. That keeps the items in step with the operand count above.
    for (uint32_t i = 0; i < node->operand_count && !failed(); ++i) dump_expr(expr_pair(node, i)->operand);
    dump_list_close();
    dump_truth_line(nullable);
  }
  // After a failure the node stays open and the text already written remains in the sink; the
  // entry functions report this by returning 0.
  if (failed()) return;
  dump_type(node);
  dump_close_node();
}

void TreeDumper::dump_column_def(ColumnDef* column) {
  if (!dump_open_node(DUMP_LABEL_COLUMN_DEF, column)) return;
  // A missing name still takes a line, a null one, so the lines after it keep their places.
  const char* name = column->name != nullptr ? name_text(column->name) : nullptr;
  if (name != nullptr) {
    dump_quoted_line(name);
  } else {
    dump_null(DUMP_LABEL_COLUMN_DEF);
  }
  dump_int(column->type_code());
  dump_int(column->type.param);
  dump_truth_line((column->flags & 2) != 0);
  dump_truth_line(column->accepts_null());
  dump_close_node();
}

void TreeDumper::dump_table_def(TableDef* table) {
  if (!dump_open_node(DUMP_LABEL_TABLE, table)) return;
  const char* name = table->name != nullptr ? name_text(table->name) : nullptr;
  if (name != nullptr) {
    dump_quoted_line(name);
  } else {
    dump_null(DUMP_LABEL_TABLE);
  }
  dump_list_open(DUMP_LIST_COLUMNS, table->column_count);
  // The loop ends at whichever comes first, the end of the chain or column_count. With a count of
  // 5 and 3 linked columns, two null lines follow, so the list still holds the 5 items it
  // announced.
  uint32_t written = 0;
  for (ColumnDef* c = table->columns; c != nullptr && written < table->column_count && !failed(); c = c->next, ++written)
    dump_column_def(c);
  for (; written < table->column_count; ++written) dump_null(DUMP_LABEL_COLUMN_DEF);
  dump_list_close();
  dump_close_node();
}

void TreeDumper::dump_table_ref(TableInstance* instance) {
  if (failed()) return;
  if (instance == nullptr) {
    dump_null(DUMP_LABEL_TABLE_REF);
    return;
  }
  // A named reference without a definition: only the one-row table may be one.
  if (instance->table == nullptr && instance->name_ref != nullptr) {
    const char* name = name_text(instance->name_ref);
    // Any other name that was never resolved to a table is an error, raised before a node is
    // opened.
    if (std::strcmp(name, DUMP_FIXED_TABLE_NAME) != 0) {
      fail(ERR_OBJECT_NOT_FOUND, name);
      return;
    }
    if (dump_open_node(DUMP_LABEL_FIXED_TABLE, instance)) dump_close_node();
    return;
  }
  if (!dump_open_node(DUMP_LABEL_TABLE_REF, instance)) return;
  if (instance->table != nullptr) {
    dump_table_def(instance->table);
  } else {
    dump_null(DUMP_LABEL_TABLE);  // a derived table or a work table
  }
  // The correlation name takes precedence, so two references to one table can be told apart by the
  // names the query gave them.
  const InternedName* shown = instance->correlation != nullptr ? instance->correlation : instance->name_ref;
  if (shown != nullptr) {
    dump_quoted_line(name_text(shown));
  } else {
    dump_null(DUMP_LABEL_TABLE_REF);
  }
  dump_close_node();
}

void TreeDumper::dump_predicate(PredicateNode* predicate) {
  if (failed()) return;
  if (predicate == nullptr) {
    dump_null(DUMP_LABEL_PREDICATE);
    return;
  }
  const int kind = predicate->kind();
  const bool truth_test = kind == PRED_KIND_IS_TRUE || kind == PRED_KIND_IS_FALSE || kind == PRED_KIND_IS_UNKNOWN;
  const bool junction = kind == PRED_KIND_AND || kind == PRED_KIND_OR;
  // The three truth tests share one label and so do AND and OR; a line inside the node tells them
  // apart. Other kinds use their class name as the label.
  const char* label = truth_test ? DUMP_LABEL_TRUTH_TEST : junction ? DUMP_LABEL_JUNCTION : predicate->class_name();
  if (!dump_open_node(label, predicate)) return;
  char cmp[4];
  switch (kind) {
    case PRED_KIND_COMPARISON: {
      auto* p = static_cast<CmpPred*>(predicate);
      comparison_text(p->compare_kind, cmp);
      dump_quoted_line(cmp);
      dump_list_open(DUMP_LIST_OPERANDS, 2);
      dump_expr(p->left);
      dump_expr(p->right);
      dump_list_close();
      break;
    }
    case PRED_KIND_RANGE: {
      auto* p = static_cast<RangePred*>(predicate);
      dump_expr(p->value);
      dump_expr(p->low);
      dump_truth_line((p->low_kind & 2) == 0);
      dump_expr(p->high);
      dump_truth_line((p->high_kind & 2) == 0);
      break;
    }
    case PRED_KIND_LIKE:
    case PRED_KIND_IN_LIST: {
      // Slots can be empty, so the filled ones are counted first and the same test is repeated
      // when writing. Both loops must agree, or the announced count would be wrong: three slots
      // with the last one empty give a list of 2.
      uint32_t count = 0;
      for (uint32_t i = 0; i < predicate->operand_count(); ++i) {
        ExprNode** slot = predicate->operand_slot(i);
        if (slot != nullptr && *slot != nullptr) ++count;
      }
      dump_list_open(DUMP_LIST_OPERANDS, count);
      for (uint32_t i = 0; i < predicate->operand_count() && !failed(); ++i) {
        ExprNode** slot = predicate->operand_slot(i);
        if (slot != nullptr && *slot != nullptr) dump_expr(*slot);
      }
      dump_list_close();
      break;
    }
    case PRED_KIND_IS_NULL:
      dump_expr(static_cast<IsNullPred*>(predicate)->value);
      break;
    case PRED_KIND_SUBQUERY: {
      auto* p = static_cast<SubqueryPred*>(predicate);
      dump_expr(p->node);
      // The sub-plan follows the expression node. If that node already led to the same plan, the
      // plan appears here only as a back reference.
      if (p->subplan != nullptr) {
        p->subplan->accept(this);
      } else {
        dump_null(DUMP_LABEL_PLAN);
      }
      break;
    }
    case PRED_KIND_NOT:
      dump_predicate(predicate->first_operand());
      break;
    case PRED_KIND_TRUTH_MAP: {
      auto* p = static_cast<UnaryPred*>(predicate);
      // The three outcomes are written in the fixed order true, false, unknown, ahead of the
      // predicate whose result they map.
      dump_int(p->if_true);
      dump_int(p->if_false);
      dump_int(p->if_unknown);
      dump_predicate(p->operand_pred);
      break;
    }
    case PRED_KIND_IS_TRUE:
    case PRED_KIND_IS_FALSE:
    case PRED_KIND_IS_UNKNOWN:
      // The tested truth value is written as a number: 1 for true, 0 for false and -1 for unknown.
      dump_int(kind == PRED_KIND_IS_TRUE ? 1 : kind == PRED_KIND_IS_FALSE ? 0 : -1);
      dump_predicate(predicate->first_operand());
      break;
    case PRED_KIND_AND:
    case PRED_KIND_OR:
      // The line is true for AND and false for OR. The operands follow in the order of their
      // operand_link chain, inside a set because their number is not known here.
      dump_truth_line(kind == PRED_KIND_AND);
      dump_set_open();
      for (PredicateNode* op = predicate->first_operand(); op != nullptr && !failed(); op = op->operand_link)
        dump_predicate(op);
      dump_set_close();
      break;
    case PRED_KIND_CONSTANT:
      dump_int(predicate->decided());
      break;
    default:
      fail(ERR_CANNOT_DUMP, DUMP_LABEL_PREDICATE);
      return;
  }
  if (failed()) return;
  // A constant predicate has already written its decided value and gets no line about a possible
  // unknown result.
  if (kind != PRED_KIND_CONSTANT) dump_truth_line(predicate->can_be_unknown());
  dump_close_node();
}

void TreeDumper::dump_plan_node(PlanElement* element) {
  // Statement plans have their own layout and open their own node, so they must branch off before
  // dump_open_node registers the element; otherwise the second opening would yield only a back
  // reference.
  if (element->is_kind(PLAN_KIND_STATEMENT) != 0) {
    dump_statement_plan(static_cast<StatementPlan*>(element));
    return;
  }
  if (!dump_open_node(element->name_text(), element)) return;
  if (element->kind() == PLAN_KIND_CONST_ROWS) {
    dump_const_rows(static_cast<ConstRowsIterator*>(element));
  } else if (element->is_kind(PLAN_KIND_NODE) != 0) {
    auto* node = static_cast<PlanNode*>(element);
    const uint32_t children = node->child_count();
    // Children come before the node's own predicate and output, so an object shared with a child
    // is written in full there and referred to here. An empty child slot takes a null line to keep
    // the count right.
    dump_list_open(DUMP_LIST_CHILDREN, children);
    for (uint32_t i = 0; i < children && !failed(); ++i) {
      PlanIterator* child = node->child(i);
      if (child != nullptr) {
        child->accept(this);
      } else {
        dump_null(DUMP_LABEL_PLAN);
      }
    }
    dump_list_close();
    dump_predicate(static_cast<PredicateNode*>(node->predicate()));
    if (element->kind() == PLAN_KIND_FILTER || element->kind() == PLAN_KIND_GUARD)
      dump_truth_line(element->kind() == PLAN_KIND_GUARD);
    if (PlanIterator* it = node->as_iterator(); it != nullptr) {
      // Written only when the iterator scans a table instance; for other iterators there is no
      // null line in its place.
      if (TableInstance* scanned = it->scanned_instance(); scanned != nullptr) {
        dump_table_ref(scanned);
      }
      if (element->kind() == PLAN_KIND_INDEX_SCAN) {
        // The key bounds: lower, its exclusive word, upper, its word, the equality prefix.
        auto* scan = static_cast<IndexScanIterator*>(it);
        // Each bound is a list followed by a line that is true when the bound itself is excluded.
        // A missing bound vector gives a null line, and its exclusive line still follows.
        dump_expr_vector(DUMP_LIST_LOWER_BOUND, scan->lower_bound());
        dump_truth_line((scan->state_word() & IDX_LOWER_EXCLUSIVE) != 0);
        dump_expr_vector(DUMP_LIST_UPPER_BOUND, scan->upper_bound());
        dump_truth_line((scan->state_word() & IDX_UPPER_EXCLUSIVE) != 0);
        dump_int(scan->equality_prefix());
      }
      dump_expr_vector(DUMP_LIST_OUTPUT, it->output_row());
    }
  }
  if (failed()) return;
  dump_close_node();
}

void TreeDumper::dump_const_rows(ConstRowsIterator* node) {
  // The node's row, then one list per column of its set holding that column's value in
  // every row (a node without a set, the one row of a query without FROM: an empty set).
  dump_expr_vector(DUMP_LIST_OUTPUT, node->output_row());
  dump_set_open();
  if (ConstRowSet* set = node->rows(); set != nullptr) {
    // The values are walked column by column although each is fetched by row and column. A set of
    // 3 rows and 2 columns gives two lists of 3 values, and an empty cell is written as a null
    // expression.
    const uint32_t rows = set->row_count();
    for (uint32_t c = 0; c < set->column_count() && !failed(); ++c) {
      dump_list_open(DUMP_LIST_COLUMN_VALUES, rows);
      for (uint32_t r = 0; r < rows && !failed(); ++r) {
        ExprNode** value = set->at(r, c);
        dump_expr(value != nullptr ? *value : nullptr);
      }
      dump_list_close();
    }
  }
  dump_set_close();
}

// Entry point for the accept calls made throughout this class. The result is 1 to go on and 0 once
// the dump has failed, and after a failure no further element is written.
intptr_t TreeDumper::visit_element(PlanElement* element) {
  if (!failed()) dump_plan_node(element);
  return failed() ? 0 : 1;
}

// The order of sections is fixed: kind, expression flag, results, plan tree, table instances, main
// table, correlation parameters. Objects are written in full where they are first met, so moving a
// section changes which places hold definitions and which hold back references.
void TreeDumper::dump_statement_plan(StatementPlan* plan) {
  if (!dump_open_node(DUMP_LABEL_STATEMENT_PLAN, plan)) return;
  switch (plan->kind()) {
    case PLAN_KIND_STATEMENT_DELETE:
      dump_quoted_line(DUMP_KIND_DELETE);
      break;
    case PLAN_KIND_STATEMENT_INSERT:
      // A plan with change targets and one without are both inserts but get different kind texts.
      dump_quoted_line(plan->change_targets() != nullptr ? DUMP_KIND_INSERT_TABLE : DUMP_KIND_INSERT_ROWS);
      break;
    case PLAN_KIND_STATEMENT_UPDATE:
      dump_quoted_line(DUMP_KIND_UPDATE);
      break;
    default:
      dump_quoted_line(DUMP_KIND_SELECT);
      break;
  }
  dump_truth_line((plan->state_word() & IT_HAS_EXPRESSIONS) != 0);
  // The result columns form a chain without a stored length, so they are walked once for the
  // announced count and again for their expressions.
  uint32_t results = 0;
  for (ResultColumn* c = plan->result_columns(); c != nullptr; c = c->next) ++results;
  dump_list_open(DUMP_LIST_RESULTS, results);
  for (ResultColumn* c = plan->result_columns(); c != nullptr && !failed(); c = c->next) dump_expr(c->expression);
  dump_list_close();
  // A work-table root has several inputs and is handled on its own; any other plan has its tree
  // under child 0.
  if (plan->is_kind(PLAN_KIND_WORK_TABLE_ROOT) != 0) {
    dump_work_table_root(static_cast<WorkTableRoot*>(plan));
  } else if (PlanIterator* root = plan->child(0); root != nullptr) {
    root->accept(this);
  } else {
    dump_null(DUMP_LABEL_PLAN);
  }
  if (failed()) return;
  dump_set_open();
  // Instances already met in the plan tree or in column references appear here as back references,
  // so the set lists every instance of the plan without repeating definitions.
  for (TableInstance* t = plan->first_table_instance(); t != nullptr && !failed(); t = t->next) dump_table_ref(t);
  dump_set_close();
  // The main table: the instance the plan changes (its first change target), if any.
  if (TableInstance* main = plan->first_target_instance(); main != nullptr) {
    // An instance that was also in the set above is written as a back reference.
    dump_table_ref(main);
  } else {
    dump_null(DUMP_LABEL_TABLE_REF);
  }
  // The further expressions: the correlation parameters through which a sub-plan reads its
  // outer row (bounded by the count, so a damaged list cannot run on).
  const NodeList* parameters = plan->correlation_parameters();
  dump_list_open(DUMP_LIST_CORRELATION, parameters->count);
  uint32_t written = 0;
  for (NodeListLink* l = parameters->first; l != nullptr && written < parameters->count && !failed(); l = l->next) {
    dump_expr(l->item);
    ++written;
  }
  dump_list_close();
  if (failed()) return;
  dump_close_node();
}

// A work-table cursor root in place of its input: the wrapped plan (child 1), the work-table
// scan (child 0) and the root's expression set; a keyset cursor then lists its base-table
// scans, each with its stored row-locator node and its key values (stored, then current).
// The dump reads the plan only: the work table gets no index for it.
void TreeDumper::dump_work_table_root(WorkTableRoot* root) {
  // Child 1 goes first, so objects it shares with the scan in child 0 are defined in the wrapped
  // plan and only referred to from the scan.
  for (uint32_t i : {1u, 0u}) {
    if (failed()) return;
    if (PlanIterator* child = root->child(i); child != nullptr) {
      child->accept(this);
    } else {
      dump_null(DUMP_LABEL_PLAN);
    }
  }
  if (failed()) return;
  dump_set_open();
  if (const NodeList* list = root->expressions(); list != nullptr) {
    // `written` bounds the walk by the list's count, as for the correlation parameters. A root
    // without an expression list gives an empty set.
    uint32_t written = 0;
    for (NodeListLink* l = list->first; l != nullptr && written < list->count && !failed(); l = l->next, ++written) {
      dump_expr(l->item);
    }
  }
  dump_set_close();
  if (root->kind() != PLAN_KIND_KEYSET_CURSOR || failed()) return;
  auto* keyset = static_cast<KeysetCursorPlan*>(root);
  // Children 0 and 1 were written above, and the base-table scans come after them, so 5 children
  // mean 3 entries. The subtraction is unsigned and relies on the root having both fixed children.
  const uint32_t entries = root->child_count() - 2;
  dump_list_open(DUMP_LIST_SCAN_ENTRIES, entries);
  for (uint32_t i = 0; i < entries && !failed(); ++i) {
    // A false result has already written a null line or a back reference for this entry, or has
    // recorded a failure that ends the loop, so the count announced for the list still holds.
    if (!dump_open_node(DUMP_LABEL_SCAN_ENTRY, keyset->entry_scan(i))) continue;
    keyset->entry_scan(i)->accept(this);
    dump_expr(keyset->stored_locator(i));
    const uint32_t keys = keyset->entry_key_count(i);
    // Two lists of equal length are written, so the stored and the current value of a key stand at
    // the same index.
    for (bool stored : {true, false}) {
      dump_list_open(DUMP_LIST_KEY_VALUES, keys);
      for (uint32_t k = 0; k < keys && !failed(); ++k) dump_expr(keyset->entry_key(i, k, stored));
      dump_list_close();
    }
    if (failed()) return;
    dump_close_node();
  }
  dump_list_close();
}

// Returns 1 when the whole plan was written and 0 otherwise, with the error left on the task's
// error state. The sink receives text as the dump proceeds, so after a 0 it may hold the beginning
// of a dump.
int dump_statement_plan_entry(StatementPlan* plan, TextSink* out) {
  if (plan == nullptr || out == nullptr) {
    err_raise1(ERR_CANNOT_DUMP, DUMP_LABEL_STATEMENT_PLAN);
    return 0;
  }
  // The dumper lives only for this call; its destructor frees the seen list on every way out.
  TreeDumper dumper(out, plan);
  dumper.dump_statement_plan(plan);
  return dumper.failed() ? 0 : 1;
}

// Handles statements that have no plan, hence the null plan given to the dumper. Kinds other than
// those in the switch are refused with an error before anything is written.
int dump_statement(StatementRecord* statement, TextSink* out) {
  if (statement == nullptr || out == nullptr) {
    err_raise1(ERR_CANNOT_DUMP, DUMP_LABEL_STATEMENT);
    return 0;
  }
  TreeDumper dumper(out, nullptr);
  switch (statement->kind) {
    case STMT_TRUNCATE: {
      if (!dumper.dump_open_node(DUMP_LABEL_TRUNCATE, statement)) break;
      const auto* detail = static_cast<const StatementDetail*>(statement->detail);
      const TableRefNode* object = detail != nullptr ? detail->object : nullptr;
      if (object == nullptr) {
        // Errors in this function are raised directly and not through the dumper; the final
        // failed() consults the error state and turns them into the result 0.
        err_raise1(ERR_CANNOT_DUMP, DUMP_LABEL_TRUNCATE);
        break;
      }
      TableNameRecord name{object->owner, object->table};
      CheckedTable* table = auth_open_table_checked(&name, 0);
      if (table == nullptr) {
        // An error that the open has already raised is kept, as it names the cause more exactly;
        // the general one is raised only when none is pending.
        if (!err_pending()) err_raise1(ERR_OBJECT_NOT_FOUND, object->table != nullptr ? object->table : "");
        break;
      }
      if ((auth_checked_table_flags(table) & kTableNotDumpableFlag) != 0) {
        // From a successful open on, each path releases the table exactly once. Here that happens
        // before the error is raised, and below only after the id has been read from it.
        auth_checked_table_release(table);
        err_raise1(ERR_TABLE_NOT_DUMPABLE, object->table != nullptr ? object->table : "");
        break;
      }
      dumper.dump_int(int64_t(auth_checked_table_id(table)));
      auth_checked_table_release(table);
      dumper.dump_close_node();
      break;
    }
    case STMT_ALTER_CONSOLIDATE:
    case STMT_ALTER_ARCHIVE:
      // These two statements are written as an empty node; the label alone tells them apart.
      if (dumper.dump_open_node(statement->kind == STMT_ALTER_CONSOLIDATE ? DUMP_LABEL_CONSOLIDATE : DUMP_LABEL_ARCHIVE,
                                statement))
        dumper.dump_close_node();
      break;
    default:
      err_raise1(ERR_CANNOT_DUMP, DUMP_LABEL_STATEMENT);
      break;
  }
  return dumper.failed() ? 0 : 1;
}
