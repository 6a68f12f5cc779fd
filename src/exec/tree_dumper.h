// The tree dumper: a compiled statement, its plan, expressions, predicates and the
// dictionary objects they refer to, written as nested text for diagnosis (explain format 1).
//
// One item per line. An object written the first time is "(" label, its items, ")"; an
// object met again is "#" and its number (0 for the first object written), so a shared
// sub-expression or a table used twice is written in full once. A list is "[" label " "
// count, its items and "]"; a set is "{", its items and "}". Integers end in "i"; texts are
// written between double quotes with a backslash before every double quote and backslash
// inside and line breaks as \n and \r, so names that come from users can neither close a
// text early nor start a line of their own. The fixed texts (labels,
// the null text, truth words, the hex prefix, statement kind words and the operator display
// table) are exec_registry.h's, in the dumper's block.
//
// The dump stops at the first error (129: an object the dumper cannot write; 406: an
// unresolved table reference; 176: a table that may not be dumped); what was written so far
// stays in the sink.
//
// Thread-safety: a dumper is a stack object of the task that dumps one statement.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/plan_iterator.h"

class ConstRowsIterator;
class WorkTableRoot;
class TextSink;
class StatementPlan;
class PredicateNode;
struct ExprNode;
struct NodeVector;
struct StatementRecord;
struct TableInstance;
class TableDef;
class ColumnDef;

class TreeDumper final : public PlanVisitor {
 public:
  TreeDumper(TextSink* out, StatementPlan* plan);
  ~TreeDumper() override;
  TreeDumper(const TreeDumper&) = delete;
  TreeDumper& operator=(const TreeDumper&) = delete;

  // ---- Primitives ------------------------------------------------------------------------
  // Opens an object: true (and "(" label) the first time, false ("#" number) when the object
  // was written before; the caller writes the body and closes only after true. A null object
  // writes the null text and the label and answers false.
  bool dump_open_node(const char* label, const void* object);
  void dump_close_node();
  void dump_list_open(const char* label, uint32_t count);
  void dump_list_close();
  void dump_set_open();
  void dump_set_close();
  void dump_null(const char* label);
  void dump_int(int64_t value);
  void dump_truth_line(bool value);
  // A text between double quotes (length bytes; a negative length: up to the NUL).
  void dump_quoted_line(const char* text, ptrdiff_t length = -1);
  void dump_value(const ExprNode* node);
  // The hex prefix and eight hex digits of a 32-bit word (no newline).
  void dump_hex_word(uint32_t word);
  // An address: the hex prefix and sixteen hex digits, so no bit of a 64-bit pointer is lost.
  void dump_pointer_line(const void* address);
  void dump_double(double value);

  // ---- Trees -----------------------------------------------------------------------------
  void dump_statement_plan(StatementPlan* plan);
  void dump_expr(ExprNode* node);
  void dump_expr_vector(const char* label, NodeVector* vector);
  void dump_predicate(PredicateNode* predicate);
  void dump_table_ref(TableInstance* instance);
  void dump_table_def(TableDef* table);
  void dump_column_def(ColumnDef* column);
  void dump_type(const ExprNode* node);

  // The plan visitor: every plan class through one writer.
  intptr_t visit_element(PlanElement* element) override;

  // Whether an error stopped the dump.
  bool failed() const;
  // The number of objects written in full so far.
  int32_t numbered() const { return numbered_; }

 private:
  struct SeenBlock;
  // The 0-based position of an object in the seen list, or -1; adds it when absent.
  int32_t find_or_add(const void* object, bool* added);
  void line_end();
  void dump_plan_node(PlanElement* element);
  void dump_const_rows(ConstRowsIterator* node);
  void dump_work_table_root(WorkTableRoot* root);
  void fail(uint32_t error_row, const char* text = nullptr);

  TextSink* out_;
  StatementPlan* plan_;
  SeenBlock* first_ = nullptr;
  SeenBlock* last_ = nullptr;
  int32_t numbered_ = 0;
  int32_t depth_ = 0;
  bool failed_ = false;
  uint32_t start_row_;  // the error pending when the dump began (ERR_SUCCESS: none)
};

// The statement record of a statement that has no plan: TRUNCATE writes the id of the table
// it names (opened with the connection's permission checks; 176 for a table with flag 0x80),
// the two ALTER ... DELETE forms their labels; any other kind raises 129. Answers 1 when the
// dump completed, 0 after an error (text written so far stays).
int dump_statement(StatementRecord* statement, TextSink* out);
// A compiled statement's plan; 1 when the dump completed, else 0 with the error recorded.
int dump_statement_plan_entry(StatementPlan* plan, TextSink* out);
