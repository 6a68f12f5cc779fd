// WRITETEXT and READTEXT (text_pointers.h).
#include "statements/text_pointers.h"

#include <cstring>
#include <memory>
#include <string>

#include "access/table_storage.h"
#include "cache/database_file.h"
#include "catalog/column_def.h"
#include "catalog/schema_upkeep.h"
#include "catalog/table_def.h"
#include "catalog/table_lookup.h"
#include "exec/cursor_fetch.h"
#include "exec/cursor_fetch_client.h"
#include "exec/dml_collect.h"
#include "exec/dml_columns.h"
#include "exec/row_delete.h"
#include "exec/row_insert.h"
#include "exec/row_update.h"
#include "exec/result_desc.h"
#include "exec/statement_context.h"
#include "exec/statement_plan.h"
#include "exec/table_instance.h"
#include "optimizer/expr_translate.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "sql/parse_nodes.h"
#include "sql/query_nodes.h"
#include "sql/statement_kinds.h"
#include "statements/authority.h"
#include "statements/dml_checks.h"
#include "statements/dml_statements.h"
#include "statements/statement_execution.h"
#include "values/expr_node.h"
#include "values/function_support.h"
#include "values/string_values.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"
#include "values/value_buffer.h"

// The helpers the searched statements' file lends (dml_statements.cpp).
StatementContext* stmt_prepare_plan(Connection* connection, StatementRecord* statement);
bool stmt_mark_change_target(StatementContext* context, const StatementRecord* search);
void stmt_finish_plan(StatementContext* context);
void stmt_report_row_count(Connection* connection, int64_t count);
bool stmt_assign_column_value(TableInstance* inst, ColumnDef* column, ExprNode* value);

namespace {

uint32_t txt_result() { return err_pending() ? err_current_number() : uint32_t(ERR_SUCCESS); }

void put_word(uint8_t* out, uint32_t v) {
  out[0] = uint8_t(v);
  out[1] = uint8_t(v >> 8);
  out[2] = uint8_t(v >> 16);
  out[3] = uint8_t(v >> 24);
}

uint32_t get_word(const uint8_t* in) {
  return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

uint32_t check_word(uint32_t page, uint32_t table_id, uint32_t slot) {
  return (page << 16) | (table_id << 8) | (slot & 0xFFu);
}

// A name as a double-quoted identifier, its quotes doubled: no name can change the text.
std::string quoted(const char* name) {
  std::string q = "\"";
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '"') q += '"';
    q += *p;
  }
  return q + "\"";
}

// The statements' operands (literals, host parameters, variables) translated and evaluated
// in one scope, which lives until the statement's plan is gone (an assigned value stays in
// the target instance until then).
class TxtOperands {
 public:
  TxtOperands(StatementContext* context, const StatementRecord* statement)
      : scope_(xlate_scope_new(context), xlate_scope_delete) {
    if (scope_ == nullptr) {
      err_raise(ERR_OUT_OF_MEMORY);
      return;
    }
    translation_ = std::make_unique<XlateContext>(context, scope_.get());
    translation_->set_parameter_statement(statement);
  }
  // The evaluated value of an operand; null with the error recorded.
  ExprNode* value(ParseNode* operand) {
    if (translation_ == nullptr || err_pending()) return nullptr;
    if (operand == nullptr) {
      err_raise(ERR_SYNTAX);
      return nullptr;
    }
    ExprNode* v = xlate_node(translation_->builder(), operand);
    if (v == nullptr || err_pending()) {
      if (!err_pending()) err_raise(ERR_SYNTAX);
      return nullptr;
    }
    if ((v->flags & EXPR_EVALUATED) == 0) expr_evaluate(v);
    return err_pending() ? nullptr : v;
  }

 private:
  std::unique_ptr<XlateScope, void (*)(XlateScope*)> scope_;
  std::unique_ptr<XlateContext> translation_;
};

// A non-negative integer operand (offset, size); false with 389 recorded.
bool byte_count(const ExprNode* v, uint32_t* out) {
  if ((v->flags & EXPR_NULL) != 0) {
    err_raise1(ERR_VALUE_OUT_OF_RANGE, "NULL");
    return false;
  }
  const int64_t n = val_int_of(v);
  if (err_pending()) return false;
  if (n < 0 || n > int64_t(UINT32_MAX)) {
    err_raise1(ERR_VALUE_OUT_OF_RANGE, std::to_string(n).c_str());
    return false;
  }
  *out = uint32_t(n);
  return true;
}

// The plan's instance of the statement's table: the instance the generated text named must
// be the table the statement resolved (270 otherwise: the pointer's table is not the one
// read).
TableInstance* plan_instance(TableInstance* inst, const TableDef* table) {
  if (inst == nullptr || inst->table == nullptr || inst->table->id() != table->id() ||
      inst->stored.storage == nullptr) {
    if (!err_pending()) err_raise(ERR_BAD_TEXT_POINTER);
    return nullptr;
  }
  return inst;
}

// Stands the instance on the pointer's row: false with 270 when the row is not there (or
// the fetch's own error).
bool stand_on_row(TableInstance* inst, BtreeRowId row) {
  const int r = dml_reposition_target(inst, row);
  if (r > 0) return true;
  if (r == 0 && !err_pending()) err_raise(ERR_BAD_TEXT_POINTER);
  return false;
}

// Whether `page` is a page of the table's database file that holds it: a page the file has
// (reading past a file's end would stop the database as a failed read).
bool page_is_valid(const TableDef* table, uint32_t page) {
  const TableStorage* storage = table->storage;
  if (storage == nullptr || storage->db == nullptr || page == 0) return false;
  const DatabaseFile* file = db_file_of_page(storage->db->cache_number, page);
  return file != nullptr && page >= file->page_base && page - file->page_base < file->page_count();
}

}  // namespace

void txt_make_pointer(uint32_t page, uint8_t slot, uint32_t table_id, uint8_t out[TXT_POINTER_BYTES]) {
  put_word(out, page);
  put_word(out + 4, slot);
  put_word(out + 8, table_id);
  put_word(out + 12, check_word(page, table_id, slot));
}

bool txt_decode_pointer(const uint8_t* bytes, uint32_t length, uint32_t table_id, BtreeRowId* row) {
  if (bytes == nullptr || length != TXT_POINTER_BYTES) return false;
  const uint32_t page = get_word(bytes);
  const uint32_t slot = get_word(bytes + 4) & 0xFFu;
  if (get_word(bytes + 8) != table_id) return false;
  if (get_word(bytes + 12) != check_word(page, table_id, slot)) return false;
  if (page == 0 || slot == ROW_SLOT_NONE) return false;
  *row = BtreeRowId{page, uint8_t(slot)};
  return true;
}

bool txt_check_pointer(const ExprNode* value, const TableDef* table, BtreeRowId* row) {
  bool ok = value != nullptr && (value->flags & EXPR_NULL) == 0 && value->type.descriptor != nullptr;
  if (ok) {
    const int code = value->type.descriptor->type_code();
    ok = code == TYPE_BINARY || code == TYPE_BINARY_ALT;
  }
  ValueBufferCore* buffer = ok ? val_buffer(value) : nullptr;
  ok = buffer != nullptr && buffer->length == TXT_POINTER_BYTES;
  uint8_t bytes[TXT_POINTER_BYTES] = {};
  if (ok) ok = vbuf_read_range(buffer, 0, bytes, TXT_POINTER_BYTES) == TXT_POINTER_BYTES;
  if (ok) ok = txt_decode_pointer(bytes, TXT_POINTER_BYTES, table->id(), row);
  if (ok) ok = page_is_valid(table, row->page);
  if (!ok && !err_pending()) err_raise(ERR_BAD_TEXT_POINTER);
  return ok;
}

TableDef* txt_resolve_column(const StatementDetail* detail, uint8_t privilege, ColumnDef** column) {
  *column = nullptr;
  if (detail == nullptr || detail->object == nullptr || detail->object->table == nullptr || detail->name == nullptr) {
    err_raise(ERR_SYNTAX);
    return nullptr;
  }
  if (detail->object->owner != nullptr && detail->object->owner[0] != '\0') {
    err_raise1(ERR_OWNER_PART_REFUSED, detail->name);
    return nullptr;
  }
  const TableNameRecord name{nullptr, detail->object->table};
  TableDef* t = auth_open_table_def_checked(&name, privilege);
  if (t == nullptr) {
    if (!err_pending()) err_raise1(ERR_TABLE_NOT_FOUND, name.table);
    return nullptr;
  }
  ColumnDef* c = cat_table_column_by_name(t, detail->name);
  if (c == nullptr) {
    err_raise2(ERR_COLUMN_NOT_FOUND, detail->name, t->name_text() != nullptr ? t->name_text() : name.table);
    t->release();
    return nullptr;
  }
  const int code = c->type.descriptor != nullptr ? c->type.descriptor->type_code() : int(TYPE_NONE);
  if (code != TYPE_LONG_VARCHAR && code != TYPE_LONG_BINARY) {
    err_raise1(ERR_NOT_A_LONG_COLUMN, detail->name);
    t->release();
    return nullptr;
  }
  *column = c;
  return t;
}

uint32_t stmt_write_text(Connection* connection, StatementRecord* statement) {
  const auto* d = statement != nullptr ? static_cast<const StatementDetail*>(statement->detail) : nullptr;
  ColumnDef* column = nullptr;
  // The change is an UPDATE of the row: the table's UPDATE privilege.
  TableDef* table = txt_resolve_column(d, PRIV_UPDATE, &column);
  if (table == nullptr) return txt_result();
  CatalogTxn txn{};
  if (!cat_current_txn(&txn) || txn.txn == nullptr) {
    if (!err_pending()) err_raise(ERR_FATAL);
    table->release();
    return txt_result();
  }
  // The row is the target of an UPDATE of the table (bound and permission-checked as one);
  // its search is planned as a DELETE of the same body, as a searched UPDATE's is.
  const std::string text = "UPDATE " + quoted(table->name_text()) + " SET " + quoted(d->name) + " = " +
                           quoted(d->name);
  StatementRecord* update = stmt_exec_parse_generated(connection, text.data(), uint32_t(text.size()));
  int64_t count = 0;
  if (update != nullptr) {
    const auto* body = static_cast<const UpdateBodyNode*>(update->detail);
    DeleteBodyNode search{};
    search.common = body->common;
    search.common.header.kind = PN_DELETE_BODY;
    search.body = body->body;
    search.target = body->target;
    search.from_list = body->from_list;
    search.count = -1;
    StatementRecord searched = *update;
    searched.kind = STMT_DELETE;
    searched.detail = &search;
    DmlAtomicOperation op;
    stmt_begin_atomic(txn.txn, &op);
    DmlCheckSet checks;  // outlives the plan's instances
    if (StatementContext* context = stmt_prepare_plan(connection, &searched)) {
      {
        TxtOperands operands(context, statement);
        TableInstance* target = nullptr;
        BtreeRowId row{};
        if (stmt_mark_change_target(context, &searched)) target = plan_instance(dml_target_instance(context), table);
        // The pointer is checked before it reaches the table.
        ExprNode* pointer = target != nullptr ? operands.value(d->value) : nullptr;
        const bool named = pointer != nullptr && txt_check_pointer(pointer, table, &row);
        ExprNode* value = named ? operands.value(d->value2) : nullptr;
        if (value != nullptr && stmt_lock_table_for_change(table) == ERR_SUCCESS && stand_on_row(target, row)) {
          // The row is locked for its change before anything is assigned: a row deleted
          // meanwhile is no row of the pointer.
          const int locked = dml_lock_target_row(target);
          if (locked == 0 && !err_pending()) err_raise(ERR_BAD_TEXT_POINTER);
          if (locked > 0 && stmt_assign_column_value(target, column, value) && dml_attach_checks(target, &checks) &&
              dml_mark_target_instances(sctx_first_table_instance(context), 1) > 0 && !err_pending()) {
            dml_update_current_row(context);
            if (!err_pending()) count = 1;
          }
          tinst_clear_assigned(target);
        }
        stmt_finish_plan(context);
      }
    }
    if (txn_end_atomic_insert(&op) != 0) count = 0;
    stmt_exec_free(update);
  }
  table->release();
  if (!err_pending()) stmt_report_row_count(connection, count);
  return txt_result();
}

uint32_t stmt_read_text(Connection* connection, StatementRecord* statement, bool send) {
  const auto* d = statement != nullptr ? static_cast<const StatementDetail*>(statement->detail) : nullptr;
  ColumnDef* column = nullptr;
  TableDef* table = txt_resolve_column(d, PRIV_SELECT, &column);
  if (table == nullptr) return txt_result();
  ParseNode* operand[3] = {};
  uint32_t n = 0;
  for (ListCell* cell = d->list; cell != nullptr && n < 3; cell = cell->next) {
    operand[n++] = static_cast<ParseNode*>(cell->element);
  }
  // The column as a query of the table: its plan reads the row, its description is the
  // result's.
  const std::string text = "SELECT " + quoted(d->name) + " FROM " + quoted(table->name_text());
  StatementRecord* query = stmt_exec_parse_generated(connection, text.data(), uint32_t(text.size()));
  StatementContext* context = query != nullptr ? stmt_prepare_plan(connection, query) : nullptr;
  if (context != nullptr) {
    {
      TxtOperands operands(context, statement);
      TableInstance* inst = plan_instance(sctx_first_table_instance(context), table);
      auto* plan = dynamic_cast<StatementPlan*>(context->cursor);
      ResultColumn* result = plan != nullptr ? plan->result_columns() : nullptr;
      if (inst != nullptr && result == nullptr && !err_pending()) err_raise(ERR_FATAL);
      BtreeRowId row{};
      uint32_t offset = 0;
      uint32_t size = 0;
      ExprNode* pointer = result != nullptr ? operands.value(operand[0]) : nullptr;
      const bool named = pointer != nullptr && txt_check_pointer(pointer, table, &row);
      ExprNode* offset_value = named ? operands.value(operand[1]) : nullptr;
      ExprNode* size_value = offset_value != nullptr ? operands.value(operand[2]) : nullptr;
      bool counted = size_value != nullptr && byte_count(offset_value, &offset) && byte_count(size_value, &size);
      if (counted && send) {
        // A piece for the client is no longer than the connection's text size.
        const uint32_t limit = cur_client_services()->text_size(connection);
        if (err_pending()) counted = false;
        if (limit != 0 && (size == 0 || size > limit)) size = limit;
      }
      if (counted && stand_on_row(inst, row)) {
        ExprNode* stored = dml_ensure_column_node(inst, column);
        if (stored == nullptr && !err_pending()) err_raise(ERR_OUT_OF_MEMORY);
        if (stored != nullptr) expr_invalidate(stored);
        if (stored != nullptr && !err_pending()) expr_evaluate(stored);
        ExprNode* piece = nullptr;
        if (stored != nullptr && !err_pending()) {
          piece = g_default_expr_builder.new_null(column->type.descriptor->type_code());
          if (piece == nullptr) err_raise(ERR_OUT_OF_MEMORY);
        }
        if (piece != nullptr) {
          piece->type = stored->type;
          if ((stored->flags & EXPR_NULL) == 0) {
            ValueBufferCore* whole = val_buffer(stored);
            const uint32_t length = whole != nullptr ? whole->length : 0;
            const uint32_t from = offset < length ? offset : length;
            const uint32_t to = size == 0 || size > length - from ? length : from + size;
            ValueBufferCore* part = whole != nullptr ? vbuf_substring(whole, from, to) : nullptr;
            if (part == nullptr) {
              err_raise(ERR_OUT_OF_MEMORY);
            } else {
              val_take_buffer(piece, part);
            }
          }
          piece->flags |= EXPR_EVALUATED;
          if (send && !err_pending()) {
            int16_t code = 0;
            int32_t param = 0;
            if (result->expression != nullptr && result->expression->type.descriptor != nullptr) {
              desc_send_type(connection, &result->expression->type, &code, &param);
            }
            // The client channel names the result's columns after the select list of the
            // statement the connection runs, which is this READTEXT: while the result is
            // described the record reads as the column's query.
            const int32_t kind = statement->kind;
            void* const detail = statement->detail;
            statement->kind = query->kind;
            statement->detail = query->detail;
            bool ok = cur_start_result_set(context, true) != 0;
            statement->kind = kind;
            statement->detail = detail;
            ok = ok && cur_send_row(context, 0, piece, code, param) != 0;
            ok = ok && cur_send_row_or_end(context, nullptr, 0, 0) != 0;
            if (!ok && !err_pending()) err_raise(ERR_FATAL);
          }
          expr_free_with_value(piece);
        }
      }
      stmt_finish_plan(context);
    }
  }
  stmt_exec_free(query);
  table->release();
  return txt_result();
}
