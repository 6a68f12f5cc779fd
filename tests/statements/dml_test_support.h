// INSERT, UPDATE, DELETE, TRUNCATE and the transaction statements through statement
// execution (statements/statement_execution.h) on a real database file: texts parsed,
// bound and run as the server's statement entry runs them, queries read back through the
// client cursor routines (captured), row counts as the connection is told them.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ddl_test_support.h"

#include "catalog/catalog_store.h"
#include "catalog/table_row_access.h"
#include "catalog/table_lookup.h"
#include "access/index_flags.h"
#include "access/index_storage.h"
#include "catalog/index_def.h"
#include "exec/exec_services.h"
#include "exec/memory_monitor.h"
#include "exec/table_instance.h"
#include "optimizer/join_search.h"
#include "runtime/error_table.h"
#include "sql/sql_component.h"
#include "sql/sql_parse_site.h"
#include "sqlrun/capture_channel.h"
#include "statements/statement_execution.h"
#include "txn/txn_end.h"

namespace dml_test {

using namespace ddl_test;

// The memory monitor's fair share: the test's one engine task.
class OneWorker final : public MemoryMonitorServices {
 public:
  uint32_t engine_worker_tasks() override { return 1; }
};

class DmlFileTest : public AuthFileTest {
 protected:
  void SetUp() override {
    AuthFileTest::SetUp();
    set_up_parse_site(&site_, &options_);
    main_.parse_site = &site_;
    exec_install_services();
    opt_install_join_search();
    stmt_install_execution_services();
    memmon_set_services(&workers_);
  }
  void TearDown() override {
    memmon_set_services(nullptr);
    stmt_remove_execution_services();
    opt_remove_join_search();
    exec_uninstall_services();
    AuthFileTest::TearDown();
  }
  Connection* connection() { return reinterpret_cast<Connection*>(&main_); }

  // The database's open does not place stored tables' instances yet: the test binds every
  // table it made (bind_table after its CREATE TABLE) and installs the factory over them.
  void start(OpenDb* o) {
    o_ = o;
    factory_ = std::make_unique<StoredTableInstanceFactory>(&o->directory);
    tinst_set_storage_factory(factory_.get());
  }
  void stop() {
    tinst_set_storage_factory(nullptr);
    for (TableDef* t : tables_) t->release();
    tables_.clear();
    factory_.reset();
    index_storage_.clear();
  }
  void bind_table(const char* name) {
    const uint32_t owners[] = {0, NAMECACHE_NONE};
    uint32_t status = 0;
    TableDef* t = cat_find_table_by_name(owners, name, &status);
    ASSERT_NE(t, nullptr) << name << " " << status;
    bindings_.emplace_back();
    StoredTableBinding* b = &bindings_.back();
    ASSERT_TRUE(cat_bind_stored_table(t, b));
    name_indexes(t, b);
    o_->directory.add(&b->ref);
    tables_.push_back(t);
  }
  // The catalog loads no index storage for a definition yet: each index is described over
  // the root page its creation built, in the definition's list order.
  void name_indexes(TableDef* t, StoredTableBinding* b) {
    index_lists_.emplace_back();
    for (IndexDef* d = t->indexes; d != nullptr; d = d->next) {
      IndexStorage* s = d->storage != nullptr ? d->storage : describe_index(t, b, d);
      ASSERT_NE(s, nullptr) << "index " << (d->name != nullptr ? name_text(d->name) : "?");
      index_lists_.back().push_back(&s->index);
    }
    b->ref.indexes = index_lists_.back().data();
    b->ref.index_count = uint32_t(index_lists_.back().size());
  }
  IndexStorage* describe_index(TableDef* t, StoredTableBinding* b, IndexDef* d) {
    if (t->storage == nullptr || d->root_page == 0 || d->key_count == 0 || d->key_count > BTREE_MAX_KEY_COLUMNS) {
      return nullptr;
    }
    uint32_t columns[BTREE_MAX_KEY_COLUMNS];
    bool descending[BTREE_MAX_KEY_COLUMNS];
    for (uint32_t k = 0; k < d->key_count; ++k) {
      ColumnDef* c = d->keys[k].column;
      if (c == nullptr) c = cat_table_column_by_number(t, d->keys[k].column_number);
      if (c == nullptr) return nullptr;
      columns[k] = c->position;
      descending[k] = (d->keys[k].flags & IDX_KEY_ASCENDING) == 0;
    }
    auto s = std::make_unique<IndexStorage>(t->storage, &b->layout);
    if (!istore_describe(s.get(), t->storage->db->cache_number, t->storage->db->page_size, t->id(), d->index_id,
                         &b->layout, columns, descending, d->key_count, 0, t->index_default)) {
      return nullptr;
    }
    const bool unique = d->uniqueness != IDX_KIND_NOT_UNIQUE;
    s->index.unique = unique;
    s->index.index_flags = unique ? IDX_UNIQUE : IDX_DUPLICATES;
    s->index.root = d->root_page;
    s->index.name = d->name != nullptr ? name_text(d->name) : nullptr;
    index_storage_.push_back(std::move(s));
    return index_storage_.back().get();
  }

  // Parses and runs one text: the executor's answer (473), or the error row. The error (or
  // warning) is cleared afterwards: its row in last_row, its text in last_error, its
  // SQLSTATE in last_state.
  uint32_t run(const std::string& text) {
    last_error.clear();
    last_state.clear();
    StatementRecord* s = stmt_exec_parse(connection(), text.data(), uint32_t(text.size()), 0);
    uint32_t result = s != nullptr ? stmt_exec_execute(connection(), s, s->kind) : err_current_number();
    stmt_exec_free(s);
    last_row = err_current_number();
    if (last_row != ERR_SUCCESS) {
      last_error = error_text();
      last_state = err_current_row()->sqlstate_text;
    }
    if (err_pending()) result = err_current_number();
    err_clear();
    return result;
  }

  ParseOptions options_{};
  SqlParseSite site_{};
  std::string last_error;
  std::string last_state;
  uint32_t last_row = ERR_SUCCESS;
  OpenDb* o_ = nullptr;
  std::unique_ptr<StoredTableInstanceFactory> factory_;
  std::deque<StoredTableBinding> bindings_;
  std::vector<TableDef*> tables_;
  std::deque<std::vector<BtreeIndex*>> index_lists_;
  std::deque<std::unique_ptr<IndexStorage>> index_storage_;
  OneWorker workers_;
};

// The rows the captured client saw, one line per row, cells separated by '|'.
inline std::string rows_seen(const capture::CaptureChannel& channel) {
  std::string out;
  bool in_row = false;
  for (const capture::Event& e : channel.events) {
    switch (e.kind) {
      case capture::Event::COLUMN:
      case capture::Event::NULL_COLUMN: {
        if (e.column == 0 && in_row) out += '\n';
        if (e.column != 0) out += '|';
        in_row = true;
        if (e.kind == capture::Event::NULL_COLUMN) {
          out += "NULL";
        } else {
          out += e.bytes.empty() ? std::to_string(e.number) : e.bytes;
        }
        break;
      }
      default: break;
    }
  }
  if (in_row) out += '\n';
  return out;
}

}  // namespace dml_test
