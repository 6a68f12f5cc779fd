// Check conditions of tables (dml_checks.h).
#include "statements/dml_checks.h"

#include <cstring>

#include "catalog/column_def.h"
#include "catalog/table_checks.h"
#include "catalog/table_def.h"
#include "catalog/table_lookup.h"
#include "exec/dml_columns.h"
#include "exec/table_instance.h"
#include "optimizer/expr_translate.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "sql/parse_nodes.h"
#include "sql/parser.h"
#include "sql/query_nodes.h"
#include "statements/definition_support.h"
#include "statements/statement_execution.h"
#include "values/expr_node.h"

namespace {

// The translation of a check: its column names are the table's columns, read through
// nodes of the target instance (checked-row nodes), or, without an instance, typed NULLs
// (CREATE TABLE's compile test). Nothing else is in reach: no sub-queries, no parameters.
class ChkTranslation final : public XlateContext {
 public:
  ChkTranslation(void* token, XlateScope* scope, TableDef* table, TableInstance* inst)
      : XlateContext(token, scope), table_(table), inst_(inst) {}
  ExprNode* column_qualified(NameNode* name) override { return column(name); }
  ExprNode* column_unqualified(NameNode* name) override { return column(name); }
  // A check judges one row: an aggregate has no rows to run over.
  ExprNode* aggregate_call(FunctionCallNode* call, ExprNode*) override {
    const ParseNode* name = call != nullptr ? call->function_name : nullptr;
    const char* text = name != nullptr && name->kind == PN_NAME ? reinterpret_cast<const NameNode*>(name)->name : nullptr;
    if (!err_pending()) err_raise1(ERR_AGGREGATE_MISPLACED, text != nullptr ? text : "");
    return nullptr;
  }
  ExprNode* column_last_resort(NameNode* name) override {
    ExprNode* n = column(name);
    if (n == nullptr && !err_pending()) {
      err_raise2(ERR_COLUMN_NOT_FOUND, name->name != nullptr ? name->name : "", table_->name_text());
    }
    return n;
  }

 private:
  ExprNode* column(NameNode* name) {
    ColumnDef* c = name->name != nullptr ? cat_table_column_by_name(table_, name->name) : nullptr;
    if (c == nullptr) return nullptr;
    ExprNode* n = nullptr;
    if (inst_ != nullptr) {
      n = dml_new_checked_column_node(inst_, c, builder());
    } else if ((n = builder()->new_null(c->type_code())) != nullptr) {
      // A typed value the condition's operators are resolved against, never folded away as
      // a constant.
      n->type = c->type;
      n->flags &= ~EXPR_CONSTANT;
    }
    if (n == nullptr) {
      if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
      return nullptr;
    }
    xlate_register_node(scope(), n);
    return n;
  }
  TableDef* table_;
  TableInstance* inst_;
};

// A check text parsed and translated as a truth value that is 0 only when the condition is
// false (unknown passes): the definitions' condition compiler over this translation's
// columns. Null with the error recorded.
ExprNode* chk_compile(ChkTranslation* translation, const char* text) {
  TaskContext* task = thr_current_task();
  Connection* connection = task != nullptr ? task->connection : nullptr;
  // Stored texts were accepted by the size limit when they were written: no database is
  // named, so a text is never refused here for its length.
  return ddl_compile_condition(nullptr, connection, TABLE_STORE_ORDINARY, text, 0, nullptr, translation->builder());
}

bool chk_has_checks(const TableDef* table) {
  if (table->check_text != nullptr) return true;
  for (const ColumnDef* c = table->columns; c != nullptr; c = c->next) {
    if (c->check_text != nullptr && c->check_text[0] != '\0') return true;
  }
  return false;
}

}  // namespace

DmlCheckSet::~DmlCheckSet() { xlate_scope_delete(scope); }

bool dml_attach_checks(TableInstance* inst, DmlCheckSet* set) {
  TableDef* table = inst != nullptr ? inst->table : nullptr;
  if (table == nullptr || !chk_has_checks(table)) return true;
  set->scope = xlate_scope_new(nullptr);
  if (set->scope == nullptr) {
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  // Folding needs a statement token; the instance's context serves (or the set itself).
  void* token = inst->statement != nullptr ? static_cast<void*>(inst->statement) : static_cast<void*>(set);
  ChkTranslation translation(token, set->scope, table, inst);
  TinstChecks& checks = inst->checks;
  if (table->check_text != nullptr && table->check_text[0] != '\0') {
    checks.table_check = chk_compile(&translation, table->check_text);
    if (checks.table_check == nullptr) return false;
    // Each named constraint on its own, to name the one a row fails.
    std::vector<TableCheckPart> parts;
    if (cat_table_checks_split(table->check_text, std::strlen(table->check_text), &parts)) {
      set->check_names.reserve(parts.size());
      for (TableCheckPart& part : parts) {
        ExprNode* condition = chk_compile(&translation, part.condition.c_str());
        if (condition == nullptr) return false;
        set->check_names.push_back(std::move(part.name));
        set->named_checks.push_back(TinstNamedCheck{condition, nullptr});
      }
      for (size_t i = 0; i < parts.size(); ++i) set->named_checks[i].name = set->check_names[i].c_str();
      checks.named_checks = set->named_checks.data();
      checks.named_check_count = uint32_t(set->named_checks.size());
    }
  }
  const uint32_t n = table->column_count;
  for (ColumnDef* c = table->columns; c != nullptr; c = c->next) {
    if (c->check_text == nullptr || c->check_text[0] == '\0' || c->position >= n) continue;
    if (set->column_checks.empty()) {
      set->column_checks.assign(n, nullptr);
      set->column_names.assign(n, nullptr);
    }
    ExprNode* check = chk_compile(&translation, c->check_text);
    if (check == nullptr) return false;
    set->column_checks[c->position] = check;
    set->column_names[c->position] = c->name_text();
  }
  if (!set->column_checks.empty()) {
    checks.column_checks = set->column_checks.data();
    checks.column_names = set->column_names.data();
  }
  return true;
}

bool ddl_compile_table_checks(TableDef* table) {
  if (table == nullptr || !chk_has_checks(table)) return true;
  XlateScope* scope = xlate_scope_new(nullptr);
  if (scope == nullptr) {
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    return false;
  }
  bool ok = true;
  {
    ChkTranslation translation(table, scope, table, nullptr);
    if (table->check_text != nullptr && table->check_text[0] != '\0') {
      ok = chk_compile(&translation, table->check_text) != nullptr;
    }
    for (ColumnDef* c = table->columns; ok && c != nullptr; c = c->next) {
      if (c->check_text != nullptr && c->check_text[0] != '\0') ok = chk_compile(&translation, c->check_text) != nullptr;
    }
  }
  xlate_scope_delete(scope);
  return ok;
}
