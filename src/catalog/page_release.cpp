// Pages given back after the commit of the change that gave them up (page_release.h).
#include "catalog/page_release.h"

#include <algorithm>

#include "access/access_routines.h"
#include "access/index_storage.h"
#include "access/table_storage.h"
#include "cache/page_cache.h"
#include "catalog/catalog_row.h"
#include "catalog/catalog_store.h"
#include "catalog/database_dictionary.h"
#include "catalog/database_open.h"
#include "catalog/index_def.h"
#include "catalog/schema_upkeep.h"
#include "catalog/system_tables.h"
#include "catalog/table_row_access.h"
#include "catalog/table_def.h"
#include "catalog/table_parts.h"
#include "runtime/error_state.h"
#include "runtime/task.h"
#include "txn/undo_log.h"
#include "values/table_cursor_services.h"

struct PageReleaseList::Entry {
  const UndoLog* log = nullptr;
  uint32_t position = 0;                       // the log's record count when the entry was added
  TableDef* table = nullptr;                   // one reference
  IndexDef* index = nullptr;                   // an index entry: the dropped index (owned)
  std::unique_ptr<StoredTableBinding> binding; // a table entry: its rows and trees
  std::vector<uint32_t> pages;                 // first page and roots, checked against the rows
  // A creation undone by a rollback: freed at the end of the walk of the task that added it.
  bool created = false;
  const TaskContext* walker = nullptr;
  // Pages the change took (add_taken): freed by a rollback past `position`, kept at commit.
  // The trees are copies of their descriptions, read by nothing else; `binding` (the whole
  // storage) then names no index.
  bool taken = false;
  std::vector<std::unique_ptr<BtreeIndex>> trees;
};

namespace {

// The task's error state kept aside while the list works (a commit or rollback walk must
// not leave an error of its own, nor lose the caller's).
class QuietErrors {
 public:
  QuietErrors() {
    err_save_state(&saved_);
    err_clear();
  }
  ~QuietErrors() {
    err_restore_state(&saved_);
    err_free_saved(&saved_);
  }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

 private:
  ErrorState saved_;
};

bool page_listed(const std::vector<uint32_t>& pages, int64_t value) {
  return value > 0 && std::find(pages.begin(), pages.end(), static_cast<uint32_t>(value)) != pages.end();
}

// Whether the table's row (first page, last page, primary key root) or one of its index
// rows (root) still names one of `pages`. A read that fails counts as named: nothing is
// freed on doubt.
bool still_named(Database* db, uint32_t table_id, const std::vector<uint32_t>& pages) {
  const DbDictionary* d = db_dictionary(db);
  const int root_at = systab_column_position(SYSTAB_TABLES, "primary_root", d->capabilities);
  {
    CatalogCursor cursor(db, SYSTAB_TABLES);
    if (!cursor) return true;
    tcur_key_value(cursor.get(), 0, table_id);
    CatalogRow row;
    CatalogRowId at;
    while (tcur_fetch_row(cursor.get(), &row, &at) == 1) {
      if (row.number(0) != int64_t{table_id}) continue;
      if (page_listed(pages, row.number(3)) || page_listed(pages, row.number(4)) ||
          (root_at >= 0 && page_listed(pages, row.number(static_cast<uint32_t>(root_at))))) {
        return true;
      }
    }
  }
  {
    CatalogCursor cursor(db, SYSTAB_INDEXES);
    if (!cursor) return true;
    tcur_key_value(cursor.get(), 0, table_id);
    CatalogRow row;
    CatalogRowId at;
    while (tcur_fetch_row(cursor.get(), &row, &at) == 1) {
      if (row.number(0) == int64_t{table_id} && page_listed(pages, row.number(2))) return true;
    }
  }
  return err_pending();
}

// A copy of what freeing a tree needs of its description (the pages' format and the root).
std::unique_ptr<BtreeIndex> tree_copy(const BtreeIndex& from) {
  auto to = std::make_unique<BtreeIndex>();
  to->database = from.database;
  to->page_size = from.page_size;
  to->root = from.root;
  to->table_id = from.table_id;
  to->index_id = from.index_id;
  to->wide = from.wide;
  return to;
}

// Frees the row chains of an entry's storage. Its page counts come from the table's row as
// of a checkpoint and from this run's changes; the chains are walked by their links and
// owner marks instead (a page of another owner ends a chain unfreed), so counts that
// disagree never stop the server here.
void free_row_chains(TableDef* table, StoredTableBinding* binding) {
  TableStorage* ts = table->storage;
  {
    QueueLockGuard g(&ts->lock);
    ts->primary.page_count = CHAIN_COUNT_UNKNOWN;
    ts->overflow.page_count = CHAIN_COUNT_UNKNOWN;
  }
  rowpg_truncate(ts, &binding->layout, true);
}

bool stored_user_table(const TableDef* t) {
  return t->database != nullptr && t->storage != nullptr && t->has_flag(TDEF_HAS_STORAGE) &&
         t->storage_class == STORAGE_CLASS_LOCAL && t->kind == TABLE_KIND_BASE && !table_id_is_system(t->id());
}

}  // namespace

PageReleaseList::PageReleaseList() = default;

PageReleaseList::~PageReleaseList() { discard_all(); }

bool PageReleaseList::created_table_held(uint32_t table_id) const {
  QueueLockGuard g(&lock_);
  for (const auto& e : entries_) {
    if (e->created && e->index == nullptr && e->table->id() == table_id) return true;
  }
  return false;
}

bool PageReleaseList::hold_table(std::unique_ptr<Entry> e, TableDef* table) {
  if (table == nullptr || !stored_user_table(table)) return false;
  // A table's storage is held once: a definition read again while its creation is undone
  // names the same pages.
  if (e->created && created_table_held(table->id())) return false;
  // A table without a first page of the file has nothing to give (and nothing to bind).
  const uint32_t first = table->storage->primary.first;
  if (first == 0 || first >= FIRST_TEMPORARY_PAGE) return false;
  e->binding = std::make_unique<StoredTableBinding>();
  {
    QuietErrors quiet;
    cat_table_ensure_indexes(table);
    if (!cat_bind_stored_table(table, e->binding.get())) return false;
  }
  e->pages.push_back(first);
  for (BtreeIndex* index : e->binding->indexes) {
    if (index->root != 0) e->pages.push_back(index->root);
  }
  table->add_ref();
  e->table = table;
  hold(std::move(e));
  return true;
}

bool PageReleaseList::hold_index(std::unique_ptr<Entry> e, TableDef* table, IndexDef* index) {
  if (table == nullptr || index == nullptr || !stored_user_table(table)) return false;
  // An index of a table whose whole storage is already held goes with it.
  if (e->created && created_table_held(table->id())) return false;
  if (index->storage == nullptr || index->storage->index.root == 0 ||
      index->storage->index.root >= FIRST_TEMPORARY_PAGE) {
    return false;
  }
  e->pages.push_back(index->storage->index.root);
  table->add_ref();
  e->table = table;
  e->index = index;
  hold(std::move(e));
  return true;
}

bool PageReleaseList::add_taken(const UndoLog* log, uint32_t position, TableDef* table, uint32_t root) {
  if (log == nullptr || table == nullptr || !stored_user_table(table)) return false;
  auto e = std::make_unique<Entry>();
  e->log = log;
  e->position = position;
  e->taken = true;
  QuietErrors quiet;
  cat_table_ensure_indexes(table);
  if (root == 0) {
    const uint32_t first = table->storage->primary.first;
    if (first == 0 || first >= FIRST_TEMPORARY_PAGE) return false;
    e->binding = std::make_unique<StoredTableBinding>();
    if (!cat_bind_stored_table(table, e->binding.get())) return false;
    e->pages.push_back(first);
    for (BtreeIndex* index : e->binding->indexes) {
      if (index->root == 0 || index->root >= FIRST_TEMPORARY_PAGE) continue;
      e->pages.push_back(index->root);
      e->trees.push_back(tree_copy(*index));
    }
    // The binding keeps the rows' layout only: the definition's indexes may go meanwhile.
    e->binding->indexes.clear();
    e->binding->ref.indexes = nullptr;
    e->binding->ref.index_count = 0;
  } else {
    if (root >= FIRST_TEMPORARY_PAGE) return false;
    for (IndexDef* x = table->indexes; x != nullptr && e->trees.empty(); x = x->next) {
      if (x->storage != nullptr && x->storage->index.root == root) e->trees.push_back(tree_copy(x->storage->index));
    }
    if (e->trees.empty()) return false;
    e->pages.push_back(root);
  }
  table->add_ref();
  e->table = table;
  hold(std::move(e));
  return true;
}

void PageReleaseList::release_taken(Entry* e) {
  QuietErrors quiet;
  if (still_named(e->table->database, e->table->id(), e->pages)) {
    // The rows that came back name the pages after all: they stay the table's.
    discard(e);
    return;
  }
  bool sound = true;
  for (auto& tree : e->trees) {
    if (tree->root != 0 && istore_reset(tree.get(), 0, true) != 1) sound = false;
  }
  if (e->binding != nullptr && sound) {
    // The rows of the new storage, walked by their links as for a dropped table.
    free_row_chains(e->table, e->binding.get());
    // Nothing of that storage is saved into a catalog row from here on.
    e->table->clear_flag(TDEF_HAS_STORAGE);
  }
  discard(e);
}

void PageReleaseList::hold(std::unique_ptr<Entry> e) {
  QueueLockGuard g(&lock_);
  entries_.push_back(std::move(e));
  count_.store(entries_.size(), std::memory_order_release);
}

bool PageReleaseList::add_table(const UndoLog* log, uint32_t position, TableDef* table) {
  if (log == nullptr) return false;
  auto e = std::make_unique<Entry>();
  e->log = log;
  e->position = position;
  return hold_table(std::move(e), table);
}

bool PageReleaseList::add_index(const UndoLog* log, uint32_t position, TableDef* table, IndexDef* index) {
  if (log == nullptr) return false;
  auto e = std::make_unique<Entry>();
  e->log = log;
  e->position = position;
  return hold_index(std::move(e), table, index);
}

bool PageReleaseList::add_created_table(TableDef* table) {
  auto e = std::make_unique<Entry>();
  e->created = true;
  e->walker = thr_current_task();
  return hold_table(std::move(e), table);
}

bool PageReleaseList::add_created_index(TableDef* table, IndexDef* index) {
  auto e = std::make_unique<Entry>();
  e->created = true;
  e->walker = thr_current_task();
  return hold_index(std::move(e), table, index);
}

void PageReleaseList::discard(Entry* e) {
  e->binding.reset();
  e->trees.clear();
  if (e->index != nullptr) idx_free(e->index);
  e->index = nullptr;
  if (e->table != nullptr) e->table->release();
  e->table = nullptr;
}

void PageReleaseList::release(Entry* e) {
  QuietErrors quiet;
  if (still_named(e->table->database, e->table->id(), e->pages)) {
    // The change did not stand after all: its pages are the table's again.
    discard(e);
    return;
  }
  if (e->index != nullptr) {
    (void)e->index->storage->drop();
  } else {
    // The trees (roots too), then both row chains.
    bool sound = true;
    for (BtreeIndex* index : e->binding->indexes) {
      if (index->root != 0 && istore_reset(index, 0, true) != 1) sound = false;
    }
    if (sound) {
      // The storage object is the entry's alone now.
      free_row_chains(e->table, e->binding.get());
    }
    // Nothing of the old storage is saved into a catalog row from here on.
    e->table->clear_flag(TDEF_HAS_STORAGE);
  }
  discard(e);
}

void PageReleaseList::walk_finished(const UndoLog* log, bool commit, uint32_t records_left) {
  // An entry is added by the transaction whose walk settles it, on the same task, so a
  // walk never misses its own entries when it reads no count.
  if (count_.load(std::memory_order_acquire) == 0) return;
  std::vector<std::unique_ptr<Entry>> settled;
  const TaskContext* walker = thr_current_task();
  {
    QueueLockGuard g(&lock_);
    auto keep = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      Entry* e = it->get();
      // A creation's entry belongs to the walk that undid it: the walk running on its task
      // now (undo steps run inside the walk, which ends on the task it began on).
      // Pages a change took end with a rollback that goes back to the change's start.
      const bool ends = e->created ? e->walker == walker
                        : e->taken ? e->log == log && (commit || records_left <= e->position)
                                   : e->log == log && (commit || records_left < e->position);
      if (ends) {
        settled.push_back(std::move(*it));
      } else {
        if (keep != it) *keep = std::move(*it);
        ++keep;
      }
    }
    entries_.erase(keep, entries_.end());
    count_.store(entries_.size(), std::memory_order_release);
  }
  for (auto& e : settled) {
    // A creation, or pages a change took, are given back by the rollback that undid it (a
    // commit walk undoes none).
    if (e->taken) {
      if (commit) {
        discard(e.get());
      } else {
        release_taken(e.get());
      }
    } else if (e->created ? !commit : commit) {
      release(e.get());
    } else {
      discard(e.get());
    }
  }
}

void PageReleaseList::discard_all() {
  std::vector<std::unique_ptr<Entry>> all;
  {
    QueueLockGuard g(&lock_);
    all.swap(entries_);
    count_.store(0, std::memory_order_release);
  }
  for (auto& e : all) discard(e.get());
}

size_t PageReleaseList::held() const {
  QueueLockGuard g(&lock_);
  return entries_.size();
}

// ---- The changes' entry points ----------------------------------------------------------

namespace {

// The database's list and the current transaction's undo log, or none.
PageReleaseList* releases_for(TableDef* table, CatalogTxn* txn) {
  if (table == nullptr || table->database == nullptr) return nullptr;
  PageReleaseList* list = db_page_releases(table->database);
  if (list == nullptr) return nullptr;
  QuietErrors quiet;
  if (!cat_current_txn(txn) || txn->undo == nullptr) return nullptr;
  return list;
}

}  // namespace

void cat_release_table_pages_at_commit(TableDef* table) {
  CatalogTxn txn;
  PageReleaseList* list = releases_for(table, &txn);
  if (list != nullptr) (void)list->add_table(txn.undo, txn.undo->record_count(), table);
}

bool cat_release_index_pages_at_commit(TableDef* table, IndexDef* index) {
  CatalogTxn txn;
  PageReleaseList* list = releases_for(table, &txn);
  return list != nullptr && list->add_index(txn.undo, txn.undo->record_count(), table, index);
}

void cat_release_taken_pages_on_rollback(TableDef* table, uint32_t position, uint32_t root) {
  CatalogTxn txn;
  PageReleaseList* list = releases_for(table, &txn);
  if (list != nullptr) (void)list->add_taken(txn.undo, position, table, root);
}
