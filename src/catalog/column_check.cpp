// The column check precompiler. See column_check.h.
#include "catalog/column_check.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "catalog/column_def.h"
#include "catalog/database_object.h"
#include "catalog/table_def.h"
#include "runtime/engine_heap.h"
#include "runtime/error_state.h"
#include "runtime/heap_tags.h"
#include "runtime/names.h"
#include "sql/parse_nodes.h"
#include "values/expr_node.h"
#include "values/packed_decimal.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"

namespace {

// Frees a value node of the record (its value through its type: decimals keep counted
// blocks, strings value buffers).
void free_value_node(ExprNode* n) {
  if (n == nullptr) return;
  // The value goes first, because releasing it needs the node's type and contents, which are gone
  // once the node is freed.
  if (n->type.descriptor != nullptr) n->type.descriptor->release_value(n);
  heap_free(n);
}

// Constants a record holds at most (a list longer than this is built as an expression).
constexpr uint32_t kMaxConstants = 4096;

// Gives the operator part of a code; the caller adds five times the class. Kinds other than the
// four comparisons fall to equality.
uint32_t code_base(int32_t kind) {
  switch (kind) {
    case PN_GT: return COLCHK_GREATER;
    case PN_GE: return COLCHK_GREATER_EQUAL;
    case PN_LT: return COLCHK_LESS;
    case PN_LE: return COLCHK_LESS_EQUAL;
    default: return COLCHK_EQUAL;
  }
}
// Equality is not among the accepted kinds, so a check such as c > 1 AND c = 5 is not precompiled.
bool is_comparison(const ParseNode* n) {
  return n != nullptr && (n->kind == PN_GT || n->kind == PN_GE || n->kind == PN_LT || n->kind == PN_LE);
}
ParseNode* operand(const ParseNode* n, int i) { return reinterpret_cast<const OperatorNode*>(n)->operand[i]; }

// Parentheses carry no meaning for the check's shape, so ((c)) > (5) is recognised like c > 5. A
// null node passes through as null.
ParseNode* skip_parens(ParseNode* n) {
  while (n != nullptr && n->kind == PN_PAREN) n = operand(n, 0);
  return n;
}

// Names compare as the database's collation says; without a database, exactly.
bool same_name(const ColumnDef* column, const char* a, const char* b) {
  // A missing name matches nothing, so a qualified column is rejected when no table name is known
  // to compare it with.
  if (a == nullptr || b == nullptr) return false;
  Database* db = column->table != nullptr ? column->table->database : nullptr;
  if (db != nullptr && db->collation != nullptr) return cset_compare_names(a, b, db->collation) == 0;
  return std::strcmp(a, b) == 0;
}

// Whether a node names the column (qualified by its table at most).
bool names_column(const ColumnDef* column, ParseNode* n, const char* table_name) {
  n = skip_parens(n);
  if (n == nullptr || n->kind != PN_NAME) return false;
  const auto* name = reinterpret_cast<const NameNode*>(n);
  if (name->qualifier != nullptr && name->qualifier[0] != '\0') {
    // The caller's table name takes precedence over the name of the column's own table.
    const char* table = table_name != nullptr ? table_name
                        : column->table != nullptr ? column->table->name_text()
                                                   : nullptr;
    if (!same_name(column, name->qualifier, table)) return false;
  }
  return same_name(column, name->name, column->name_text());
}

// A constant of the record: converted through the builder to `type` (classes 5 to 7) or
// read as a number (classes 1 to 4). Value nodes are owned by the record.
class ConstantReader {
 public:
  ConstantReader(ColumnDef* column, ExprBuilder* builder, uint32_t cls) : column_(column), builder_(builder), cls_(cls) {}

  // Writes constant `n` at `out`; false when the node is no constant the class takes.
  bool put(ParseNode* n, uint8_t* out) {
    n = skip_parens(n);
    bool negate = false;
    // Each minus sign flips the flag, with parentheses skipped in between: -(-5) ends as 5, and
    // -(-(-5)) as -5.
    while (n != nullptr && n->kind == PN_NEGATE) {
      negate = !negate;
      n = skip_parens(operand(n, 0));
    }
    if (n == nullptr) return false;
    // A minus sign has no meaning for string constants, so the binary and character classes refuse
    // it.
    if (negate && cls_ >= COLCHK_CLASS_BINARY) return false;
    switch (cls_) {
      case COLCHK_CLASS_SMALLINT:
      case COLCHK_CLASS_INT: {
        if (n->kind != PN_INTEGER) return false;
        int32_t v = reinterpret_cast<const IntegerNode*>(n)->value;
        if (negate) {
          // The smallest 32-bit integer has no positive counterpart, and negating it would
          // overflow. The constant is refused, and the check is left to be built as an expression.
          if (v == INT32_MIN) return false;
          v = -v;
        }
        std::memcpy(out, &v, sizeof v);
        return true;
      }
      case COLCHK_CLASS_REAL:
      case COLCHK_CLASS_DOUBLE: {
        double d = 0;
        if (n->kind == PN_INTEGER) {
          d = static_cast<double>(reinterpret_cast<const IntegerNode*>(n)->value);
        } else if (n->kind == PN_DECIMAL) {
          ExprNode* v = converted(decimal_text(n), cls_ == COLCHK_CLASS_REAL ? TYPE_REAL : TYPE_DOUBLE);
          if (v == nullptr) return false;
          // A decimal constant for a REAL column is first rounded to single precision and then
          // widened, so it carries the precision of the column's values. Both floating classes
          // store an 8-byte double.
          d = cls_ == COLCHK_CLASS_REAL ? static_cast<double>(v->value.f32) : v->value.f64;
          free_value_node(v);
        } else {
          return false;
        }
        if (negate) d = -d;
        std::memcpy(out, &d, sizeof d);
        return true;
      }
      case COLCHK_CLASS_DECIMAL: {
        if (n->kind == PN_INTEGER) {
          int32_t v = reinterpret_cast<const IntegerNode*>(n)->value;
          if (negate) {
            if (v == INT32_MIN) return false;
            v = -v;
          }
          // Type code 0 selects the column's own type, so the constant takes on the declared
          // decimal type before it is stored.
          return put_node(converted(builder_->new_literal_int(v, TYPE_INT, 0), 0), out);
        }
        if (n->kind != PN_DECIMAL) return false;
        char text[sizeof dec_text_ + 2];
        // The sign is put into the text before conversion, so the decimal value is made negative
        // by the conversion itself. The buffer has two bytes more than dec_text_, enough for the
        // sign and the terminator.
        std::snprintf(text, sizeof text, "%s%s", negate ? "-" : "", decimal_text(n));
        return put_node(converted(text, 0), out);
      }
      default: {
        if (n->kind != PN_STRING_TEXT) return false;
        const auto* t = reinterpret_cast<const TextNode*>(n);
        if (t->length > COLCHK_MAX_STRING) return false;
        // The literal's own value: the column type's comparison reads both as strings
        // (binary columns compare the bytes), so no conversion is needed.
        return put_node(converted(builder_->new_string_literal(t->text), -1), out);
      }
    }
  }

 private:
  const char* decimal_text(ParseNode* n) {
    const size_t len = dec_to_text(reinterpret_cast<const DecimalNode*>(n)->bytes, dec_text_, sizeof dec_text_ - 1);
    dec_text_[len < sizeof dec_text_ ? len : sizeof dec_text_ - 1] = '\0';
    return dec_text_;
  }
  // A value node of the column's type (or `type_code`) made from a text; null when the
  // conversion cannot be built or fails.
  ExprNode* converted(const char* text, int type_code) { return converted(builder_->new_string_literal(text), type_code); }
  // The type code chooses the target: above 0 that type, 0 the column's type, below 0 no
  // conversion at all. Null means the constant cannot be used, whether building, evaluating or
  // copying it failed or its value is NULL.
  ExprNode* converted(ExprNode* lit, int type_code) {
    if (lit == nullptr || lit == builder_->error_result()) return nullptr;
    TypeRef target = column_->type;
    if (type_code > 0) val_init_type(&target, type_code, 0);
    ExprNode* conv = type_code < 0 ? lit : builder_->convert_to_typeref(lit, &target, 0, true);
    if (conv == nullptr || conv == builder_->error_result()) return nullptr;
    expr_evaluate(conv);
    // An error that was pending before the call also ends here, so constants needing a value node
    // fail while one is outstanding.
    if (err_pending() || (conv->flags & EXPR_NULL) != 0) return nullptr;
    // The record keeps a detached copy of the value; the builder's nodes stay with it.
    ExprNode* copy = expr_new_null_detached(nullptr, TYPE_INT);
    if (copy == nullptr) return nullptr;
    // The copy starts as a NULL integer. It takes over the value's type and loses the NULL flag
    // before the value is assigned, then is marked as an evaluated constant.
    copy->type = conv->type;
    copy->flags &= ~EXPR_NULL;
    expr_assign(copy, conv);
    copy->flags |= EXPR_EVALUATED | EXPR_CONSTANT;
    return copy;
  }
  static bool put_node(ExprNode* v, uint8_t* out) {
    if (v == nullptr) return false;
    // Only the pointer goes into the record, so the node must live as long as the record and be
    // freed through release_constants.
    std::memcpy(out, &v, sizeof v);
    return true;
  }

  ColumnDef* column_;
  ExprBuilder* builder_;
  uint32_t cls_;
  char dec_text_[96] = {};
};

// Releases the value nodes of the first `count` constants of a record of class `cls`.
void release_constants(uint8_t* record, uint32_t cls, uint32_t count) {
  // Classes below decimal hold plain numbers in their slots; reading those as node pointers would
  // free arbitrary addresses.
  if (cls < COLCHK_CLASS_DECIMAL) return;
  for (uint32_t i = 0; i < count; ++i) {
    ExprNode* v;
    std::memcpy(&v, record + COLCHK_HEADER_SIZE + i * colchk_operand_size(cls), sizeof v);
    free_value_node(v);
  }
}

}  // namespace

// Sorts column types by how their constants are stored and compared. 0 means the type has no
// class, and col_precompile_check then builds no record.
uint32_t colchk_class_of_type(int type_code) {
  switch (type_code) {
    case TYPE_SMALLINT: return COLCHK_CLASS_SMALLINT;
    case TYPE_INT: return COLCHK_CLASS_INT;
    case TYPE_REAL: return COLCHK_CLASS_REAL;
    case TYPE_DOUBLE: return COLCHK_CLASS_DOUBLE;
    case TYPE_DECIMAL:
    case TYPE_DECIMAL_ALT: return COLCHK_CLASS_DECIMAL;
    case TYPE_BINARY:
    case TYPE_LONG_BINARY:
    case TYPE_BINARY_ALT: return COLCHK_CLASS_BINARY;
    case TYPE_FIXCHAR:
    case TYPE_VARCHAR:
    case TYPE_LONG_VARCHAR: return COLCHK_CLASS_CHAR;
    default: return 0;
  }
}

// Recognises a few simple shapes and turns them into a compact record of two codes, a count and
// the constants. It returns 1 with the record attached to the column; 0 means nothing was built by
// this call, and check_record tells whether an earlier one did.
int col_precompile_check(ColumnDef* column, ExprBuilder* builder, ParseNode* check, const char* table_name) {
  if ((column->flags & COL_CHECK_PRECOMPILED) != 0) return 0;
  const bool error_before = err_pending();
  // Set before the work starts, so a check that does not fit is not tried again.
  // col_free_precompiled_check clears the flag and allows a new attempt.
  column->flags |= COL_CHECK_PRECOMPILED;
  column->check_record = nullptr;
  const uint32_t cls = colchk_class_of_type(column->type_code());
  if (cls == 0 || check == nullptr || builder == nullptr) return 0;
  ParseNode* n = skip_parens(check);
  if (n != nullptr && n->kind == PN_CHECK) n = skip_parens(operand(n, 0));
  if (n == nullptr) return 0;
  // The shape: its codes and its constants' nodes.
  uint8_t codes[2] = {0, 0};
  ParseNode* single[2] = {nullptr, nullptr};
  ListCell* list = nullptr;
  uint32_t count = 0;
  switch (n->kind) {
    case PN_IN_LIST:
      if (!names_column(column, operand(n, 0), table_name)) return 0;
      list = reinterpret_cast<ListCell*>(operand(n, 1));
      for (ListCell* c = list; c != nullptr; c = c->next) ++count;
      if (count == 0 || count > kMaxConstants) return 0;
      // A list uses only the second code and leaves the first at 0. That marks the shape, and it
      // is why freeing looks at the second code when the first is empty.
      codes[1] = static_cast<uint8_t>(COLCHK_EQUAL + 5 * cls);
      break;
    case PN_GT:
    case PN_GE:
    case PN_LT:
    case PN_LE:
      // The column must be the left operand: c > 5 is accepted, while 5 < c is not turned round
      // and gives 0.
      if (!names_column(column, operand(n, 0), table_name)) return 0;
      codes[0] = static_cast<uint8_t>(code_base(n->kind) + 5 * cls);
      single[0] = operand(n, 1);
      count = 1;
      break;
    case PN_BETWEEN:
      if (!names_column(column, operand(n, 0), table_name)) return 0;
      // A range becomes two comparisons: c BETWEEN 10 AND 20 stores greater-or-equal with 10 and
      // less-or-equal with 20, in that order.
      codes[0] = static_cast<uint8_t>(COLCHK_GREATER_EQUAL + 5 * cls);
      codes[1] = static_cast<uint8_t>(COLCHK_LESS_EQUAL + 5 * cls);
      single[0] = operand(n, 1);
      single[1] = operand(n, 2);
      count = 2;
      break;
    case PN_AND: {
      ParseNode* a = skip_parens(operand(n, 0));
      ParseNode* b = skip_parens(operand(n, 1));
      if (!is_comparison(a) || !is_comparison(b)) return 0;
      if (!names_column(column, operand(a, 0), table_name) || !names_column(column, operand(b, 0), table_name))
        return 0;
      // Both comparisons keep their written order, so code i belongs to constant i. They need not
      // form a range; c > 1 AND c > 3 is accepted too.
      codes[0] = static_cast<uint8_t>(code_base(a->kind) + 5 * cls);
      codes[1] = static_cast<uint8_t>(code_base(b->kind) + 5 * cls);
      single[0] = operand(a, 1);
      single[1] = operand(b, 1);
      count = 2;
      break;
    }
    default:
      return 0;
  }
  const size_t size = COLCHK_HEADER_SIZE + size_t{count} * colchk_operand_size(cls);
  Database* db = column->table != nullptr ? column->table->database : nullptr;
  // A record larger than the database's largest block is not built; a maximum of 0 sets no limit.
  if (db != nullptr && db->max_block_size != 0 && size > db->max_block_size) return 0;
  auto* record = static_cast<uint8_t*>(heap_alloc(nullptr, HEAP_TAG_GENERIC, size));
  if (record == nullptr) return 0;
  std::memset(record, 0, size);
  record[COLCHK_FIRST_CODE] = codes[0];
  record[COLCHK_SECOND_CODE] = codes[1];
  // The count takes two bytes, low byte first, since a list may hold up to 4096 constants. A count
  // of 300 is stored as 44 and 1, and read back as 44 + 256.
  record[COLCHK_COUNT] = static_cast<uint8_t>(count & 0xFF);
  record[COLCHK_COUNT + 1] = static_cast<uint8_t>(count >> 8);
  ConstantReader reader(column, builder, cls);
  uint32_t done = 0;
  bool ok = true;
  if (list != nullptr) {
    for (ListCell* c = list; c != nullptr && ok; c = c->next) {
      ok = reader.put(static_cast<ParseNode*>(c->element), record + COLCHK_HEADER_SIZE + done * colchk_operand_size(cls));
      // Counts only the slots that were filled, so after a failure exactly those are released and
      // the failed slot is never read.
      if (ok) ++done;
    }
  } else {
    for (uint32_t i = 0; i < count && ok; ++i) {
      ok = reader.put(single[i], record + COLCHK_HEADER_SIZE + done * colchk_operand_size(cls));
      if (ok) ++done;
    }
  }
  if (!ok) {
    // A constant of another form: the check is built as an expression instead.
    release_constants(record, cls, done);
    heap_free(record);
    // The failed conversion's error must not reach the caller, as falling back is a normal
    // outcome. An error that was already pending on entry is kept.
    if (!error_before) err_clear();
    return 0;
  }
  column->check_record = record;
  return 1;
}

void col_free_precompiled_check(ColumnDef* column) {
  if (column->check_record != nullptr) {
    // Any code yields the class, since both codes share it. A class 6 code is 30 plus the operator
    // part, and dividing by 5 gives 6 back as long as that part stays below 5.
    const uint8_t b = column->check_record[COLCHK_FIRST_CODE] != 0 ? column->check_record[COLCHK_FIRST_CODE]
                                                                    : column->check_record[COLCHK_SECOND_CODE];
    const uint32_t count = column->check_record[COLCHK_COUNT] | (column->check_record[COLCHK_COUNT + 1] << 8);
    // The value nodes are released before the record, because their only pointers are stored
    // inside it.
    release_constants(column->check_record, b / 5, count);
    heap_free(column->check_record);
    column->check_record = nullptr;
  }
  // Cleared even when there was no record, so a column whose check did not fit can also be
  // compiled again.
  column->flags &= ~COL_CHECK_PRECOMPILED;
}
