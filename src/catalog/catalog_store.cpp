// The stored catalog of an open database (see catalog_store.h).
#include "catalog/catalog_store.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "access/builtin_provider.h"
#include "access/btree_page.h"
#include "catalog/index_def.h"
#include "access/index_flags.h"
#include "access/index_layout.h"
#include "access/index_storage.h"
#include "access/long_value.h"
#include "access/row_page.h"
#include "cache/database_file.h"
#include "cache/dbfile_result.h"
#include "cache/page_cache.h"
#include "cache/page_header.h"
#include "cache/table_page_counts.h"
#include "catalog/catalog_row.h"
#include "catalog/column_def.h"
#include "catalog/database_object.h"
#include "catalog/system_tables.h"
#include "catalog/table_row_access.h"
#include "catalog/table_def.h"
#include "catalog/table_parts.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/fatal_error.h"
#include "runtime/names.h"
#include "runtime/service_unavailable.h"
#include "txn/byte_stream.h"
#include "values/expr_node.h"
#include "values/string_types.h"
#include "values/type_descriptor.h"

namespace {

constexpr uint32_t kCapObjectValues = 0x100000;

// SYSTAB_TABLES positions (32-bit ids) written and read here.
constexpr uint32_t kPosTableId = 0;
constexpr uint32_t kPosFile = 1;
constexpr uint32_t kPosRowCount = 2;
constexpr uint32_t kPosFirst = 3;
constexpr uint32_t kPosLast = 4;
constexpr uint32_t kPosRoot = 5;
constexpr uint32_t kPosCreator = 6;
constexpr uint32_t kPosOverflowFirst = 7;
constexpr uint32_t kPosOverflowLast = 8;
constexpr uint32_t kPosPages = 9;
constexpr uint32_t kPosOverflowPages = 10;
constexpr uint32_t kPosName = 11;
constexpr uint32_t kPosType = 12;
constexpr uint32_t kPosStorageClass = 20;
// SYSTAB_COLUMNS' saved auto-number maximum.
constexpr uint32_t kColumnsPosMax = 8;

bool is_text_code(int code) {
  return code == TYPE_VARCHAR || code == TYPE_FIXCHAR || code == TYPE_LONG_VARCHAR;
}

bool is_unsigned_code(int code) {
  return code == TYPE_UNSIGNED_INT || code == TYPE_UNSIGNED_SMALLINT || code == TYPE_UNSIGNED_BIGINT ||
         code == TYPE_TINYINT || code == TYPE_UNSIGNED_INT_ALT;
}

// The stream form of a number for a fixed-size numeric column.
bool set_number(ExprNode* node, int64_t value) {
  const int code = node->type.descriptor->type_code();
  const uint32_t width = node->type.descriptor->max_stored_size(node->type.param);
  if (is_text_code(code) || width == 0 || width > 8) return false;
  std::vector<uint8_t> bytes(width);
  for (uint32_t i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  return tcur_set_from_bytes(node, &bytes);
}

bool set_text(ExprNode* node, const char* text, size_t length) {
  std::vector<uint8_t> bytes;
  if (length <= STR_SHORT_MAX) {
    bytes.push_back(static_cast<uint8_t>(length));
  } else {
    bytes.push_back(STR_LONG_MARK);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(length >> (8 * i)));
  }
  bytes.insert(bytes.end(), text, text + length);
  return tcur_set_from_bytes(node, &bytes);
}

// ---- the store's system tables ----

void build_system_table(CatalogStore* store, StoredSystemTable* t, uint32_t table_id) {
  const SystemTableLayout* l = systab_layout(table_id);
  const uint32_t n = l != nullptr ? static_cast<uint32_t>(l->column_count) : 0;
  for (uint32_t i = 0; i < n; ++i) {
    RowColumn& c = t->columns[i];
    c.type = type_descriptor_for(l->columns[i].type);
    c.param = is_text_code(l->columns[i].type) ? l->columns[i].width : 0;
    c.fixed_size = 0;
    c.nullable = true;
  }
  t->layout = RowLayout{};
  t->layout.table_id = table_id;
  t->layout.name = l != nullptr ? l->name : "unstored system table";
  t->layout.column_count = n;
  t->layout.columns = t->columns;
  rowlayout_finish(&t->layout);
  t->storage = TableStorage::create(nullptr, &store->rows, -1);
  t->storage->use_count = 1;
  t->storage->primary.page_count = 0;
  t->storage->overflow.page_count = 0;
  t->ref = StoredTableRef{};
  t->ref.id = static_cast<int32_t>(table_id);
  t->ref.storage = t->storage;
  t->ref.layout = &t->layout;
  t->ref.creator = 0;
  t->present = false;
  if (l == nullptr) return;
  // The log describes a catalog row by the registry's names and types.
  for (uint32_t i = 0; i < n; ++i) {
    LogColumn& lc = t->log_columns[i];
    const size_t length = std::strlen(l->columns[i].name);
    lc.name = LogName{l->columns[i].name, static_cast<uint8_t>(length < 127 ? length : 127), false};
    lc.type_code = static_cast<uint16_t>(l->columns[i].type);
    lc.type_width = l->columns[i].width;
    lc.attributes = LOG_COLUMN_NULLABLE;
  }
  t->log_table = LogTable{};
  t->log_table.id = static_cast<int32_t>(table_id);
  t->log_table.creator = 0;
  const size_t name_length = std::strlen(l->name);
  t->log_table.name = LogName{l->name, static_cast<uint8_t>(name_length < 127 ? name_length : 127), false};
  t->log_table.owner = LogName{"", 0, false};
  t->log_table.column_slots = n;
  t->log_table.columns = t->log_columns;
  t->log_table.column_count = n;
  t->ref.log_table = &t->log_table;
  // SYSTAB_TABLES rows are named in the log by their table id, never by the whole row: a
  // row's figures are rewritten without a log record (write_figures, at checkpoints and
  // before a drop or a definition change), so a later logged delete or update of the row
  // would carry figures that the replayed file does not hold, and recovery would refuse
  // the log. The writer and replay read the same key (the TABLE_DEF record carries it).
  if (table_id == SYSTAB_TABLES) {
    static const uint16_t kLogKey[] = {static_cast<uint16_t>(kPosTableId)};
    static const uint32_t kRefKey[] = {kPosTableId};
    t->log_table.key_columns = kLogKey;
    t->log_table.key_column_count = 1;
    t->log_table.has_unique_key = true;
    t->ref.key_columns = kRefKey;
    t->ref.key_count = 1;
  }
}

// The process-wide set of storage objects that belong to a store: the dictionary shares
// them with its definitions of the system tables, and their figures are the store's.
QueueLock g_owned_lock;
std::unordered_set<const TableStorage*> g_owned;  // guarded by g_owned_lock

bool store_owns(const TableStorage* ts) {
  QueueLockGuard g(&g_owned_lock);
  return g_owned.count(ts) != 0;
}

void release_use(TableStorage* ts) {
  uint16_t left;
  {
    QueueLockGuard g(&ts->lock);
    left = --ts->use_count;
  }
  if (left != 0) return;
  {
    QueueLockGuard g(&g_owned_lock);
    g_owned.erase(ts);
  }
  // Made through the provider's table, freed through it.
  StorageProvider* provider = prov_of_database(ts->db != nullptr ? ts->db->cache_number : 0);
  if (provider != nullptr) {
    provider->ops->tstore_destroy(ts);
  } else {
    TableStorage::destroy(ts);
  }
}

// The store drops its own use; a definition of the dictionary that still shares the
// storage object frees it with its last use.
void drop_system_table(StoredSystemTable* t) {
  if (t->storage != nullptr) release_use(t->storage);
  t->storage = nullptr;
  t->ref.storage = nullptr;
  t->present = false;
}

// Every stored system table of the store, SYSTAB_TABLES first.
template <class F>
void for_each_stored(CatalogStore* store, F f) {
  f(&store->tables);
  f(&store->columns);
  for (StoredSystemTable& t : store->others) f(&t);
}

StoredSystemTable* stored_of(CatalogStore* store, uint32_t table_id) {
  if (table_id == SYSTAB_TABLES) return &store->tables;
  if (table_id == SYSTAB_COLUMNS) return &store->columns;
  for (size_t i = 2; i < SYSTAB_STORED_COUNT; ++i) {
    if (SYSTAB_STORED_IDS[i] == table_id) return &store->others[i - 2];
  }
  return nullptr;
}

void build_all(CatalogStore* store) {
  build_system_table(store, &store->tables, SYSTAB_TABLES);
  build_system_table(store, &store->columns, SYSTAB_COLUMNS);
  for (size_t i = 2; i < SYSTAB_STORED_COUNT; ++i) build_system_table(store, &store->others[i - 2], SYSTAB_STORED_IDS[i]);
  build_system_table(store, &store->unstored, 0);
  QueueLockGuard g(&g_owned_lock);
  for_each_stored(store, [](StoredSystemTable* t) { g_owned.insert(t->storage); });
  g_owned.insert(store->unstored.storage);
}

void drop_all(CatalogStore* store) {
  for_each_stored(store, [](StoredSystemTable* t) { drop_system_table(t); });
  drop_system_table(&store->unstored);
}

// A row's cell from a fetched value: numbers of the fixed-size types, texts kept in the
// store.
void cell_of(CatalogStore* store, ExprNode* node, CatalogCell* cell) {
  *cell = CatalogCell{};
  if (node == nullptr || (node->flags & EXPR_NULL) != 0) return;
  const int code = node->type.descriptor->type_code();
  std::vector<uint8_t> bytes;
  tcur_stream_bytes(node, &bytes);
  if (is_text_code(code)) {
    size_t at = 1;
    size_t length = 0;
    if (bytes.empty()) return;
    if (bytes[0] == STR_LONG_MARK) {
      if (bytes.size() < 5) return;
      length = bytes[1] | size_t{bytes[2]} << 8 | size_t{bytes[3]} << 16 | size_t{bytes[4]} << 24;
      at = 5;
    } else {
      length = bytes[0];
    }
    if (length > bytes.size() - at) return;
    std::string text(reinterpret_cast<const char*>(bytes.data() + at), length);
    const std::string* kept;
    {
      QueueLockGuard g(&store->texts_lock);
      kept = &*store->texts.insert(std::move(text)).first;
    }
    *cell = CatalogCell{false, 0, kept->data(), static_cast<uint32_t>(kept->size())};
    return;
  }
  if (bytes.empty() || bytes.size() > 8) return;
  uint64_t v = 0;
  for (size_t i = 0; i < bytes.size(); ++i) v |= uint64_t{bytes[i]} << (8 * i);
  if (!is_unsigned_code(code) && bytes.size() < 8 && (bytes.back() & 0x80) != 0) {
    v |= ~uint64_t{0} << (8 * bytes.size());
  }
  *cell = CatalogCell{false, static_cast<int64_t>(v), nullptr, 0};
}

void row_of(CatalogStore* store, TableRowAccess* c, CatalogRow* row) {
  const uint32_t n = c->table()->layout->column_count;
  row->count = n < CATALOG_ROW_MAX_CELLS ? n : CATALOG_ROW_MAX_CELLS;
  for (uint32_t i = 0; i < row->count; ++i) cell_of(store, c->value(i), &row->cells[i]);
}

// The figures of a storage into the row the cursor stands on (assigned values; the
// caller updates): row count, last page, overflow chain, page counts.
bool assign_figures(TableRowAccess* c, const TableStorage* ts) {
  bool ok = set_number(c->new_value(kPosRowCount), static_cast<int64_t>(ts->live_rows));
  // Not the first page: the row layer never lets a primary chain's first page go, so the
  // page the row was made with stays the chain's start.
  ok = ok && set_number(c->new_value(kPosLast), ts->primary.last);
  ok = ok && set_number(c->new_value(kPosOverflowFirst), ts->overflow.first);
  ok = ok && set_number(c->new_value(kPosOverflowLast), ts->overflow.last);
  ok = ok && set_number(c->new_value(kPosPages), ts->primary.page_count < 0 ? 0 : ts->primary.page_count);
  ok = ok && set_number(c->new_value(kPosOverflowPages), ts->overflow.page_count < 0 ? 0 : ts->overflow.page_count);
  return ok;
}

// The figures of a row into a storage object (both chains attached, hints seeded).
void load_figures(TableStorage* ts, const RowLayout* layout, const TableStorageFigures& f) {
  {
    QueueLockGuard g(&ts->lock);
    ts->primary.first = f.primary_first;
    ts->primary.last = f.primary_last;
    ts->primary.page_count = static_cast<int32_t>(f.primary_pages);
    ts->overflow.first = f.overflow_first;
    ts->overflow.last = f.overflow_last;
    ts->overflow.page_count = static_cast<int32_t>(f.overflow_pages);
    ts->live_rows = static_cast<uint64_t>(f.row_count < 0 ? 0 : f.row_count);
    ts->stored_records = ts->live_rows;
    ts->rows_at_checkpoint = ts->live_rows;  // the catalog row holds the last checkpoint's figures
    ts->counters_changed = 0;
  }
  if (layout != nullptr) {
    rowpg_hints_rebuild(ts, layout, &ts->primary);
    rowpg_hints_rebuild(ts, layout, &ts->overflow);
  }
}

TableStorageFigures figures_of_row(const CatalogRow& row) {
  TableStorageFigures f;
  f.primary_first = static_cast<uint32_t>(row.number(kPosFirst));
  f.primary_last = static_cast<uint32_t>(row.number(kPosLast));
  f.row_count = row.number(kPosRowCount);
  f.wide = true;
  f.overflow_first = static_cast<uint32_t>(row.number(kPosOverflowFirst));
  f.overflow_last = static_cast<uint32_t>(row.number(kPosOverflowLast));
  f.primary_pages = static_cast<uint32_t>(row.number(kPosPages));
  f.overflow_pages = static_cast<uint32_t>(row.number(kPosOverflowPages));
  return f;
}

// Positions a SYSTAB_TABLES cursor on the row of `table_id`: 1 found.
uint32_t find_table_row(TableRowAccess* c, uint32_t table_id) {
  ExprNode* key = tcur_new_node(c->table()->layout->columns[kPosTableId]);
  if (key == nullptr) return 0;
  const bool ok = set_number(key, table_id);
  if (ok) c->key_equal(kPosTableId, key);
  tcur_free_node(key);
  return ok ? c->fetch_next() : 0;
}

// Writes a storage's figures into the SYSTAB_TABLES row of `table_id` (at `at` when it
// is known and still that table's row). No log and no undo: the checkpoint that follows
// makes them durable with the pages they describe. A table whose row is gone (dropped,
// also by a replayed drop while its definition stays loaded until the recovery binds the
// tables again) has nothing to save when `missing_ok`; otherwise that is 406.
bool write_figures(CatalogStore* store, uint32_t table_id, const CatalogRowId* at, TableStorage* ts,
                   bool missing_ok = false) {
  TableRowAccess c(&store->tables.ref, nullptr, nullptr);
  if (!c.usable()) {
    err_set(ERR_OUT_OF_MEMORY);
    return false;
  }
  CatalogRow now;
  // The slot `at` names may hold another table's row by now (the table dropped, the slot
  // reused): that row is never given these figures, the table's own row is looked up.
  bool at_holds_table = false;
  if (at != nullptr && at->page != 0) {
    TableRowAccess probe(&store->tables.ref, nullptr, nullptr);
    if (probe.usable() && probe.position_at(BtreeRowId{at->page, at->slot}) == 1) {
      row_of(store, &probe, &now);
      at_holds_table = static_cast<uint32_t>(now.number(kPosTableId)) == table_id;
    }
  }
  const uint32_t found =
      at_holds_table ? c.position_at(BtreeRowId{at->page, at->slot}) : find_table_row(&c, table_id);
  if (found != 1) {
    if (found == 0 && missing_ok) {
      QueueLockGuard g(&ts->lock);
      ts->counters_changed = 0;
      return true;
    }
    if (found <= 1) err_set(ERR_OBJECT_NOT_FOUND);
    return false;
  }
  {
    QueueLockGuard g(&ts->lock);
    ts->counters_changed = 0;
  }
  // A row that holds the figures already is not rewritten (a rewrite of SYSTAB_TABLES' own
  // row would otherwise mark its storage changed again, and every checkpoint would write).
  row_of(store, &c, &now);
  const TableStorageFigures held = figures_of_row(now);
  if (held.row_count == static_cast<int64_t>(ts->live_rows) && held.primary_last == ts->primary.last &&
      held.overflow_first == ts->overflow.first && held.overflow_last == ts->overflow.last &&
      static_cast<int32_t>(held.primary_pages) == (ts->primary.page_count < 0 ? 0 : ts->primary.page_count) &&
      static_cast<int32_t>(held.overflow_pages) == (ts->overflow.page_count < 0 ? 0 : ts->overflow.page_count)) {
    return true;
  }
  if (!assign_figures(&c, ts)) {
    err_set(ERR_OUT_OF_MEMORY);
    return false;
  }
  return c.update() == STAB_OK;
}

// The first page of the catalog is SYSTAB_TABLES' own row page. The file may hold anything
// there (a short file, damaged bytes, a freed page): it is fixed as a link, so such a page
// refuses the open instead of stopping the server.
bool catalog_start_present(CatalogStore* store) {
  PageReadGuard f = page_cache()->fix_read_linked(store->rows.cache_number, kCatalogFirstPage);
  if (!f) return false;
  return page_type(f.data()) == PAGE_TYPE_ROW && page_owner(f.data()) == page_owner_encode(SYSTAB_TABLES) &&
         !rowpg_in_overflow_chain(f.data());
}

void init_rows(CatalogStore* store, DbFileSet* files, uint32_t page_size) {
  store->rows = RowStoreDb{};
  store->rows.cache_number = files->database;
  store->rows.files = files;
  // The counts the cache keeps for the database's tables, when the storage installed them.
  store->rows.page_counts = page_cache()->table_page_counts(files->database);
  store->rows.wide_table_ids = true;
  rowpg_storage_sizes(&store->rows, page_size);
  store->rows.long_values = lv_registry_create();
}

void release_rows(CatalogStore* store) {
  if (store->rows.long_values != nullptr) lv_registry_free(store->rows.long_values);
  store->rows.long_values = nullptr;
}

bool insert_tables_row(CatalogStore* store, uint32_t table_id, const char* name) {
  TableRowAccess c(&store->tables.ref, nullptr, nullptr);
  if (!c.usable()) return false;
  bool ok = set_number(c.new_value(kPosTableId), table_id);
  ok = ok && set_number(c.new_value(kPosFile), 0);
  ok = ok && set_number(c.new_value(kPosFirst), 0);
  ok = ok && set_number(c.new_value(kPosRoot), 0);
  ok = ok && set_number(c.new_value(kPosCreator), 0);
  ok = ok && set_text(c.new_value(kPosName), name, std::strlen(name));
  ok = ok && set_text(c.new_value(kPosType), CAT_TYPE_TEXT_BASE, std::strlen(CAT_TYPE_TEXT_BASE));
  ok = ok && set_text(c.new_value(kPosStorageClass), CAT_STORAGE_TEXT_LOCAL, std::strlen(CAT_STORAGE_TEXT_LOCAL));
  ok = ok && assign_figures(&c, stored_of(store, table_id)->storage);
  return ok && c.insert() == STAB_OK;
}

// The SYSTAB_COLUMNS rows of a system table's columns, from the registry.
bool insert_system_columns_rows(CatalogStore* store, uint32_t table_id) {
  const SystemTableLayout* l = systab_layout(table_id);
  const uint32_t caps = DB_CAP_WIDE_IDS | DB_CAP_STORAGE_CLASS_COLUMN | DB_CAP_INDEX_DEFAULT | DB_CAP_SAVED_AUTONUMBER |
                        DB_CAP_PROVIDER_OBJECT;
  const uint32_t keys = systab_key_column_count(table_id);
  for (size_t i = 0; i < l->column_count; ++i) {
    CatalogRow row;
    cat_system_column_row(table_id, static_cast<uint32_t>(i), caps, keys, &row);
    TableRowAccess c(&store->columns.ref, nullptr, nullptr);
    if (!c.usable() || !cat_store_assign_row(&c, row) || c.insert() != STAB_OK) return false;
  }
  return true;
}

// The first page of a system table's chain, written into its row once known.
bool write_first_page(CatalogStore* store, uint32_t table_id, uint32_t first) {
  TableRowAccess c(&store->tables.ref, nullptr, nullptr);
  if (!c.usable() || find_table_row(&c, table_id) != 1) return false;
  return set_number(c.new_value(kPosFirst), first) && c.update() == STAB_OK;
}

}  // namespace

StoredTableRef* cat_store_table(CatalogStore* store, uint32_t table) {
  if (store == nullptr || !store->open) return nullptr;
  StoredSystemTable* t = stored_of(store, table);
  return t != nullptr && t->present ? &t->ref : nullptr;
}

void cat_store_register_tables(CatalogStore* store, StoredTableDirectory* directory) {
  if (store == nullptr || !store->open) return;
  for_each_stored(store, [directory](StoredSystemTable* t) {
    if (t->present) directory->add(&t->ref);
  });
}

bool cat_store_assign_cell(TableRowAccess* c, uint32_t column, const CatalogCell& cell) {
  if (column >= c->table()->layout->column_count) return false;
  if (cell.is_null) {
    c->set_null(column);
    return true;
  }
  ExprNode* node = c->new_value(column);
  if (node == nullptr) return false;
  const bool text_column = is_text_code(node->type.descriptor->type_code());
  if (cell.text != nullptr || (text_column && cell.length == 0 && cell.number == 0)) {
    return text_column && set_text(node, cell.text == nullptr ? "" : cell.text, cell.length);
  }
  return !text_column && set_number(node, cell.number);
}

bool cat_store_key(TableRowAccess* c, uint32_t column, int64_t value) {
  if (column >= c->table()->layout->column_count) return false;
  ExprNode* key = tcur_new_node(c->table()->layout->columns[column]);
  if (key == nullptr) return false;
  const bool ok = set_number(key, value);
  if (ok) c->key_equal(column, key);
  tcur_free_node(key);
  return ok;
}

bool cat_store_assign_row(TableRowAccess* c, const CatalogRow& row) {
  for (uint32_t i = 0; i < row.count; ++i) {
    if (row.cells[i].is_null) continue;
    if (!cat_store_assign_cell(c, i, row.cells[i])) return false;
  }
  return true;
}

void cat_store_row_of(CatalogStore* store, TableRowAccess* cursor, CatalogRow* row) { row_of(store, cursor, row); }
void cat_store_cell_of(CatalogStore* store, ExprNode* node, CatalogCell* cell) { cell_of(store, node, cell); }

int32_t cat_store_open(CatalogStore* store, DbFileSet* files, uint32_t page_size) {
  if (store->open) return DBFILE_NOT_DATABASE;
  init_rows(store, files, page_size);
  if (!catalog_start_present(store)) {
    release_rows(store);
    return DBFILE_NOT_DATABASE;
  }
  build_all(store);
  // Reading from page 1 needs the chain's first page only; the rest comes from the row.
  {
    TableStorage* ts = store->tables.storage;
    QueueLockGuard g(&ts->lock);
    ts->primary.first = ts->primary.last = kCatalogFirstPage;
    ts->primary.page_count = 1;
  }
  CatalogRow own;
  CatalogRow columns_row;
  CatalogRow other_rows[SYSTAB_STORED_COUNT - 2];
  bool other_found[SYSTAB_STORED_COUNT - 2] = {};
  bool found = false;
  {
    TableRowAccess c(&store->tables.ref, nullptr, nullptr);
    if (c.usable() && find_table_row(&c, SYSTAB_TABLES) == 1) {
      row_of(store, &c, &own);
      c.clear_keys();
      found = find_table_row(&c, SYSTAB_COLUMNS) == 1;
      if (found) row_of(store, &c, &columns_row);
      for (size_t i = 2; found && i < SYSTAB_STORED_COUNT; ++i) {
        c.clear_keys();
        const uint32_t at = find_table_row(&c, SYSTAB_STORED_IDS[i]);
        if (at > 1) found = false;
        if (at == 1) {
          row_of(store, &c, &other_rows[i - 2]);
          other_found[i - 2] = true;
        }
      }
    }
  }
  // A system table's row must name a first page of the main file that the row layer can
  // have (a damaged row is a damaged catalog, never a chain started at page 0).
  for (size_t i = 0; found && i + 2 < SYSTAB_STORED_COUNT; ++i) {
    if (other_found[i] && (other_rows[i].number(kPosFirst) <= 0 || other_rows[i].number(kPosFirst) >= 0x10000000)) {
      found = false;
    }
  }
  if (!found || static_cast<uint32_t>(own.number(kPosFirst)) != kCatalogFirstPage) {
    drop_all(store);
    release_rows(store);
    return DBFILE_NOT_DATABASE;
  }
  load_figures(store->tables.storage, &store->tables.layout, figures_of_row(own));
  load_figures(store->columns.storage, &store->columns.layout, figures_of_row(columns_row));
  store->tables.present = store->columns.present = true;
  for (size_t i = 0; i + 2 < SYSTAB_STORED_COUNT; ++i) {
    if (!other_found[i]) continue;
    load_figures(store->others[i].storage, &store->others[i].layout, figures_of_row(other_rows[i]));
    store->others[i].present = true;
  }
  store->open = true;
  return 0;
}

int32_t cat_store_create(CatalogStore* store, DbFileSet* files, uint32_t page_size) {
  if (store->open) return DBFILE_NOT_DATABASE;
  init_rows(store, files, page_size);
  build_all(store);
  {
    PageWriteGuard f = page_cache()->fix_update(store->rows.cache_number, kCatalogFirstPage);
    if (!f) {
      drop_all(store);
      release_rows(store);
      return DBFILE_NOT_DATABASE;
    }
    rowpg_format_page(f.data(), &store->rows, SYSTAB_TABLES, false, 0, 0);
  }
  load_figures(store->tables.storage, &store->tables.layout,
               TableStorageFigures{kCatalogFirstPage, kCatalogFirstPage, 0, true, 0, 0, 1, 0, 0});
  store->open = true;
  store->tables.present = store->columns.present = true;
  bool ok = insert_tables_row(store, SYSTAB_TABLES, systab_layout(SYSTAB_TABLES)->name) &&
            insert_tables_row(store, SYSTAB_COLUMNS, systab_layout(SYSTAB_COLUMNS)->name) &&
            write_first_page(store, SYSTAB_TABLES, kCatalogFirstPage);
  // The other system tables each start on a page of their own.
  for (size_t i = 2; ok && i < SYSTAB_STORED_COUNT; ++i) {
    StoredSystemTable* t = &store->others[i - 2];
    const uint32_t id = SYSTAB_STORED_IDS[i];
    uint32_t first = 0;
    {
      PageWriteGuard f = dbf_new_page(store->rows.cache_number, 0);
      if (!f) {
        ok = false;
        break;
      }
      rowpg_format_page(f.data(), &store->rows, id, false, 0, 0);
      first = f.page();
    }
    load_figures(t->storage, &t->layout, TableStorageFigures{first, first, 0, true, 0, 0, 1, 0, 0});
    t->present = true;
    ok = insert_tables_row(store, id, systab_layout(id)->name) && write_first_page(store, id, first);
  }
  // The system tables' columns as their own SYSTAB_COLUMNS rows: the definitions the
  // database builds at open from the registry are read back from these rows.
  for (size_t i = 0; ok && i < SYSTAB_STORED_COUNT; ++i) ok = insert_system_columns_rows(store, SYSTAB_STORED_IDS[i]);
  // SYSTAB_COLUMNS' chain started with those rows: its row records the first page.
  ok = ok && write_first_page(store, SYSTAB_COLUMNS, store->columns.storage->primary.first);
  ok = ok && write_figures(store, SYSTAB_TABLES, nullptr, store->tables.storage) &&
       write_figures(store, SYSTAB_COLUMNS, nullptr, store->columns.storage);
  if (!ok) {
    cat_store_close(store);
    return DBFILE_NOT_DATABASE;
  }
  return 0;
}

void cat_store_save_figures(CatalogStore* store) {
  if (store == nullptr || !store->open) return;
  for_each_stored(store, [store](StoredSystemTable* t) {
    if (t == &store->tables || !t->present) return;
    // SYSTAB_COLUMNS' first page is set when its chain starts.
    if (t == &store->columns) {
      const uint32_t first = t->storage->primary.first;
      if (first != 0 && t->storage->counters_changed != 0) write_first_page(store, SYSTAB_COLUMNS, first);
    }
    if (t->storage->counters_changed != 0) write_figures(store, static_cast<uint32_t>(t->ref.id), nullptr, t->storage);
  });
  // Writing the rows may have moved SYSTAB_TABLES' own figures again (a row that grew);
  // an unchanged row is not written again.
  if (store->tables.storage->counters_changed != 0) write_figures(store, SYSTAB_TABLES, nullptr, store->tables.storage);
}

void cat_store_close(CatalogStore* store) {
  if (!store->open) return;
  drop_all(store);
  release_rows(store);
  {
    QueueLockGuard g(&store->texts_lock);
    store->texts.clear();
  }
  store->open = false;
}

// ---- dictionary ties ----

bool cat_dictionary_reads_planned(Database* db) {
  if (db == nullptr) return false;
  const DbDictionary* d = db_dictionary(db);
  if (d == nullptr || !d->has_runtime_flag(DB_RUN_DICTIONARY_OPEN) || !d->has_runtime_flag(DB_RUN_SYSTEM_DEFS_COMPLETE) ||
      d->has_runtime_flag(DB_RUN_LOADING_SYSTEM)) {
    return false;
  }
  const uint32_t state = db->state.load(std::memory_order_acquire);
  return state == DBSTATE_OPENING || state == DBSTATE_RUNNING;
}

CatalogStore* cat_store_of(Database* db) {
  DbDictionary* d = db == nullptr ? nullptr : db_dictionary(db);
  return d == nullptr ? nullptr : static_cast<CatalogStore*>(d->stored_catalog);
}

namespace {

// The store a dictionary reads (set by cat_store_attach_dictionary).
CatalogStore* store_of(Database* db) { return cat_store_of(db); }

// The dictionary's read of a system table of the store through the row access.
struct StoredCatalogRead final : CatalogRead {
  StoredCatalogRead(CatalogStore* s, StoredTableRef* table) : store(s), rows(table, nullptr, nullptr) { access = &rows; }
  CatalogStore* store;
  TableRowAccess rows;
};

StoredCatalogRead* stored_read(CatalogRead* c) { return static_cast<StoredCatalogRead*>(c); }

class StoredCatalogCursors final : public TableCursorServices {
 public:
  CatalogRead* open_catalog(Database* db, uint32_t table) override {
    CatalogStore* store = store_of(db);
    if (store == nullptr || !store->open) {
      service_unavailable("catalog cursor of a database without a stored catalog");
      return nullptr;
    }
    StoredTableRef* ref = cat_store_table(store, table);
    // A system table the file does not store holds no rows.
    if (ref == nullptr) ref = &store->unstored.ref;
    auto* c = new (std::nothrow) StoredCatalogRead(store, ref);
    if (c == nullptr || !c->rows.usable()) {
      delete c;
      err_set(ERR_OUT_OF_MEMORY);
      return nullptr;
    }
    return c;
  }
  void key_value(CatalogRead* read, uint32_t column, int64_t value) override {
    TableRowAccess* cursor = read != nullptr ? read->access : nullptr;
    if (cursor == nullptr || column >= cursor->table()->layout->column_count) return;
    ExprNode* key = tcur_new_node(cursor->table()->layout->columns[column]);
    if (key == nullptr) {
      err_set(ERR_OUT_OF_MEMORY);
      return;
    }
    if (set_number(key, value)) cursor->key_equal(column, key);
    tcur_free_node(key);
  }
  int fetch_row(CatalogRead* read, CatalogRow* row, CatalogRowId* row_id) override {
    TableRowAccess* cursor = read != nullptr ? read->access : nullptr;
    if (cursor == nullptr) return 0;
    if (cursor->fetch_next() != 1) return 0;
    row_of(stored_read(read)->store, cursor, row);
    if (row_id != nullptr) *row_id = CatalogRowId{cursor->row_id().page, cursor->row_id().slot};
    return 1;
  }
  int fetch_at(CatalogRead* read, CatalogRowId row_id, CatalogRow* row) override {
    TableRowAccess* cursor = read != nullptr ? read->access : nullptr;
    if (cursor == nullptr) return 0;
    if (cursor->position_at(BtreeRowId{row_id.page, row_id.slot}) != 1) return 0;
    row_of(stored_read(read)->store, cursor, row);
    return 1;
  }
  void close(CatalogRead* read) override { delete stored_read(read); }
};

// The row layout of a definition's columns (by position) into `columns` (column_count
// entries). False when a column's position lies outside the table.
bool fill_row_layout(const TableDef* t, RowColumn* columns, RowLayout* layout, const char* name) {
  const uint32_t n = t->column_count;
  for (ColumnDef* c = t->columns; c != nullptr; c = c->next) {
    if (c->position >= n) return false;
    RowColumn& rc = columns[c->position];
    rc.type = c->type.descriptor;
    rc.param = c->type.param;
    rc.fixed_size = 0;
    rc.nullable = c->accepts_null();
  }
  *layout = RowLayout{};
  layout->table_id = t->id();
  layout->name = name;
  layout->column_count = n;
  layout->columns = columns;
  layout->user_table = t->owner != 0;
  rowlayout_finish(layout);
  return true;
}

// The database format bits an index's layout reads: the bit-trie form is offered by the
// capability the definitions' long-key kind is computed under (cat_index_update_key_flags).
uint32_t index_format_options(const TableDef* t) {
  if (t->database == nullptr) return 0;
  return db_dictionary(t->database)->capabilities & IDX_FORMAT_TRIE_AVAILABLE;
}

// The storage of an index read from the catalog, with the row layout it reads rows by.
struct LoadedIndexStorage {
  std::unique_ptr<RowColumn[]> columns;
  RowLayout layout{};
  std::unique_ptr<IndexStorage> storage;

  bool describe(TableDef* t, IndexDef* d) {
    if (t->column_count == 0 || t->columns == nullptr || d->key_count == 0 || d->key_count > BTREE_MAX_KEY_COLUMNS) {
      return false;
    }
    columns.reset(new RowColumn[t->column_count]);
    if (!fill_row_layout(t, columns.get(), &layout, "")) return false;
    layout.temporary = t->has_flag(TDEF_SUPPLIED_TEMP);
    uint32_t keys[BTREE_MAX_KEY_COLUMNS];
    bool descending[BTREE_MAX_KEY_COLUMNS];
    for (uint32_t k = 0; k < d->key_count; ++k) {
      ColumnDef* c = d->keys[k].column;
      if (c == nullptr) c = cat_table_column_by_number(t, d->keys[k].column_number);
      if (c == nullptr || c->position >= layout.column_count) return false;
      keys[k] = c->position;
      descending[k] = (d->keys[k].flags & IDX_KEY_ASCENDING) == 0;
    }
    storage = std::make_unique<IndexStorage>(t->storage, &layout);
    if (!istore_describe(storage.get(), t->storage->db->cache_number, t->storage->db->page_size, t->id(), d->index_id,
                         &layout, keys, descending, d->key_count, index_format_options(t), d->option_word)) {
      return false;
    }
    // As the index creation built it (catalog_create.cpp): a unique index over a column that
    // accepts NULL keeps every key that has a NULL.
    const bool unique = d->uniqueness != IDX_KIND_NOT_UNIQUE;
    storage->index.unique = unique;
    storage->index.index_flags = !unique ? IDX_DUPLICATES
                                 : d->uniqueness == IDX_KIND_UNIQUE && d->has_nullable_key() ? (IDX_UNIQUE | IDX_DUPLICATES)
                                                                                            : IDX_UNIQUE;
    storage->index.root = d->root_page;
    storage->index.name = d->name != nullptr ? name_text(d->name) : nullptr;
    return true;
  }
};

// The dictionary's storage objects over the access methods.
class StoredDictionaryStorage final : public DictionaryStorage {
 public:
  TableStorage* create_table_storage(Database* db, TableDef* table) override {
    CatalogStore* store = store_of(db);
    if (store == nullptr || !store->open) {
      service_unavailable("table storage of a database without a stored catalog");
      return nullptr;
    }
    // A system table's definition shares the store's storage object: one chain, one set
    // of figures.
    if (table != nullptr && table_id_is_system(table->id())) {
      if (StoredTableRef* ref = cat_store_table(store, table->id())) return ref->storage;
    }
    // Table storage is the provider's object: made and freed through its table.
    StorageProvider* provider = prov_of_database(store->rows.cache_number);
    if (provider == nullptr) provider = prov_builtin_provider();
    if (provider == nullptr) return nullptr;
    TableStorage* ts = provider->ops->tstore_create(nullptr, &store->rows, -1);
    ts->primary.page_count = 0;
    ts->overflow.page_count = 0;
    return ts;
  }
  uint32_t storage_add_use(TableStorage* storage) override {
    QueueLockGuard g(&storage->lock);
    return ++storage->use_count;
  }
  void storage_release(TableStorage* storage) override { release_use(storage); }
  bool storage_load_figures(TableStorage* storage, const TableStorageFigures& figures) override {
    // The store keeps its own tables' figures (a catalog row may be older than them).
    if (store_owns(storage)) return true;
    // Hints are seeded when the definition is bound to its layout (cat_bind_stored_table).
    load_figures(storage, nullptr, figures);
    return true;
  }
  int64_t storage_row_count(const TableStorage* storage) override {
    return static_cast<int64_t>(storage->live_rows.load());
  }
  TableStorageFigures storage_figures(const TableStorage* s) override {
    TableStorageFigures f;
    f.primary_first = s->primary.first;
    f.primary_last = s->primary.last;
    f.row_count = static_cast<int64_t>(s->live_rows);
    f.wide = true;
    f.overflow_first = s->overflow.first;
    f.overflow_last = s->overflow.last;
    f.primary_pages = s->primary.page_count < 0 ? 0 : static_cast<uint32_t>(s->primary.page_count);
    f.overflow_pages = s->overflow.page_count < 0 ? 0 : static_cast<uint32_t>(s->overflow.page_count);
    return f;
  }
  uint32_t allocate_table_page(Database* db, uint16_t file_number, uint32_t table_id) override {
    CatalogStore* store = store_of(db);
    if (store == nullptr || !store->open) {
      service_unavailable("allocate_table_page");
      return 0;
    }
    // Other dbspaces than the main and the temporary file are not opened by the storage.
    if (file_number != 0 && file_number != 15) {
      err_set(ERR_NOT_SUPPORTED);
      return 0;
    }
    const bool temporary = file_number == 15;
    PageWriteGuard f = dbf_new_page(store->rows.cache_number, temporary ? FIRST_TEMPORARY_PAGE : 0);
    if (!f) return 0;
    rowpg_format_page(f.data(), &store->rows, table_id, false, 0, 0);
    // Counted by the cache when the fix ends (the page names the table by then).
    if (!temporary) tabpages_ensure(store->rows.page_counts, table_id);
    return f.page();
  }
  void free_table_page(Database* db, uint32_t page, uint32_t) override {
    CatalogStore* store = store_of(db);
    if (store == nullptr || !store->open || page == 0) return;
    DatabaseFile* file = db_file_of_page(store->rows.cache_number, page);
    PageWriteGuard f = page_cache()->fix_update(store->rows.cache_number, page);
    if (file == nullptr || !f) return;
    // The page leaves its table's count when it leaves the cache (or another owner takes
    // it): the cache moves the counts, not the callers.
    dbf_free_page(file, std::move(f));
  }
  uint32_t allocate_index_root(Database* db, TableDef* table) override {
    CatalogStore* store = store_of(db);
    if (store == nullptr || !store->open) {
      service_unavailable("allocate_index_root");
      return 0;
    }
    const bool wide = !btree_layout_fits(false, store->rows.page_size);
    // The root's table field as the index's readers compare it: their description keeps
    // the id's low 16 bits (istore_describe), which for a temporary table's id (from
    // 0xFFF00000) differ from the whole id's field. With the whole id, a keyed read of a
    // table that never had a row met a root of another table and marked the database
    // damaged.
    return btree_create_root(store->rows.cache_number, store->rows.page_size, wide, 0,
                             static_cast<uint16_t>(table->id()));
  }
  void register_page_counts(Database* db, TableDef* table) override {
    CatalogStore* store = store_of(db);
    if (store != nullptr && store->rows.page_counts != nullptr) tabpages_attach_table(store->rows.page_counts, table);
  }
  // An index of a stored user table keeps its root page in its definition: its storage
  // object (the B-tree over that root, with a row layout of its own for the comparisons
  // past the stored key prefix) is made here, and freed with the definition. Indexes of
  // work tables get theirs from cat_index_setup; system tables' are the store's. A
  // connection's declared temporary table is attached like a stored one, over its pages in
  // the temporary file. So is a global temporary table's shared definition, whose trees
  // (made with each load of it, never holding a row: the rows are each connection's own
  // table's) are then given back when it is unloaded.
  bool attach_index(IndexDef* index) override {
    TableDef* t = index->table;
    const bool kept = t != nullptr && (t->kind == TABLE_KIND_BASE || t->kind == TABLE_KIND_TEMP_GLOBAL ||
                                       t->has_flag(TDEF_SUPPLIED_TEMP));
    if (index->storage != nullptr || t == nullptr || t->storage == nullptr || index->root_page == 0 || !kept ||
        table_id_is_system(t->id()) || (index->flags & IDX_FOREIGN_KEY) != 0) {
      return true;
    }
    auto owner = std::make_unique<LoadedIndexStorage>();
    if (!owner->describe(t, index)) return true;  // no storage: a plan reading it reports that
    index->storage = owner->storage.get();
    index->storage_owner = owner.release();
    return true;
  }
  void detach_index(IndexDef* index) override {
    if (index->storage_owner == nullptr) return;
    delete static_cast<LoadedIndexStorage*>(index->storage_owner);
    index->storage_owner = nullptr;
    index->storage = nullptr;
  }
  uint16_t row_base_size() override { return 4; }
  int sample_index_shape(IndexDef*) override {
    service_unavailable("sample_index_shape");
    return -1;
  }
  int estimate_index_levels(Database*, double, uint16_t, int16_t*, float*) override {
    service_unavailable("estimate_index_levels");
    return -1;
  }
};

StoredCatalogCursors g_cursors;
StoredDictionaryStorage g_storage;

}  // namespace

TableCursorServices* cat_catalog_cursor_services() { return &g_cursors; }
DictionaryStorage* cat_dictionary_storage() { return &g_storage; }

void cat_store_attach_dictionary(CatalogStore* store, DbDictionary* d) {
  d->stored_catalog = store;
  d->storage = &g_storage;
  // The stored rows have the registry's widest layout.
  d->capabilities |= DB_CAP_WIDE_IDS | DB_CAP_STORAGE_CLASS_COLUMN | DB_CAP_INDEX_DEFAULT | DB_CAP_SAVED_AUTONUMBER |
                     DB_CAP_PROVIDER_OBJECT;
  // Every table and index row stores its own option word (the capability above), so the
  // default reaches only what is made from now on.
  d->default_index_option = IDX_USER_DEFAULT_OPTION_WORD;
  // A file that stores SYSTAB_OBJECT_VALUES keeps named per-object values.
  if (cat_store_table(store, SYSTAB_OBJECT_VALUES) != nullptr) d->capabilities |= kCapObjectValues;
}

void cat_store_detach_dictionary(DbDictionary* d) {
  d->stored_catalog = nullptr;
}

// ---- counters ----

bool cat_save_table_counters(TableDef* table, bool) {
  if (table == nullptr || table->storage == nullptr || !table->has_flag(TDEF_HAS_STORAGE)) return true;
  if (table->kind == TABLE_KIND_TEMP_GLOBAL || table->kind == TABLE_KIND_TEMP_LOCAL) return true;
  // The system tables' figures are the store's (cat_store_save_figures).
  if (table_id_is_system(table->id()) || store_owns(table->storage)) return true;
  DbDictionary* d = table->database == nullptr ? nullptr : db_dictionary(table->database);
  CatalogStore* store = d == nullptr ? nullptr : static_cast<CatalogStore*>(d->stored_catalog);
  if (store == nullptr || !store->open) return true;
  if ((d->start_flags & DB_START_READ_ONLY_FLAG) != 0) return true;
  if (table->storage->counters_changed == 0) return true;
  // The storage extension that the notify flag tells is not loaded by any database yet.
  if (!write_figures(store, table->id(), &table->row_id, table->storage, true)) return false;
  if (!table->has_flag(TDEF_AUTONUMBER) || !d->has_capability(DB_CAP_SAVED_AUTONUMBER)) return true;
  // Each auto-numbered column's maximum into its SYSTAB_COLUMNS row (no log, no undo: the
  // checkpoint makes it durable; a lost one is recomputed from the rows).
  for (ColumnDef* c = table->columns; c != nullptr; c = c->next) {
    if ((c->flags & 0xFF) < COL_AUTONUMBER) continue;
    TableRowAccess cur(&store->columns.ref, nullptr, nullptr);
    if (!cur.usable() || !cat_store_key(&cur, 0, table->id()) || !cat_store_key(&cur, 1, c->column_number) ||
        cur.fetch_next() != 1) {
      continue;
    }
    if (set_number(cur.new_value(kColumnsPosMax), c->autonumber_max)) cur.update();
  }
  return !err_pending();
}

void cat_save_all_table_counters(DbDictionary* d, bool notify) {
  if (d == nullptr) return;
  // Called inside the database's exclusive section: the list does not change meanwhile.
  std::vector<TableDef*> tables;
  if (d->tables.uses_lock != 0) mtx_lock_shared(&d->tables.mutex);
  for (TableDef* t = d->tables.head; t != nullptr; t = t->next) {
    if (!t->has_flag(TDEF_LOADED)) continue;
    t->add_ref();
    tables.push_back(t);
  }
  if (d->tables.uses_lock != 0) mtx_unlock(&d->tables.mutex);
  for (TableDef* t : tables) {
    cat_save_table_counters(t, notify);
    t->release();
  }
}

// ---- binding ----

namespace {

// A name as the log writes it: at most 127 bytes.
LogName log_name_of(const std::string& text) {
  return LogName{text.c_str(), static_cast<uint8_t>(text.size() < 127 ? text.size() : 127), false};
}

}  // namespace

bool cat_bind_stored_table(TableDef* t, StoredTableBinding* b) {
  if (t == nullptr || t->storage == nullptr || t->column_count == 0 || t->columns == nullptr) {
    err_set(ERR_OBJECT_NOT_FOUND);
    return false;
  }
  const uint32_t n = t->column_count;
  b->columns.reset(new RowColumn[n]);
  b->log_columns.reset(new LogColumn[n]);
  b->log_names.reset(new std::string[n]);
  const char* tn = t->name_text();
  b->table_name = tn != nullptr ? tn : "";
  for (ColumnDef* c = t->columns; c != nullptr; c = c->next) {
    const uint32_t at = c->position;
    if (at >= n) fatal_internal_error(CHECK_CAT_BIND_TABLE, "column position outside the table");
    RowColumn& rc = b->columns[at];
    rc.type = c->type.descriptor;
    rc.param = c->type.param;
    rc.fixed_size = 0;
    rc.nullable = c->accepts_null();
    const char* cn = c->name_text();
    b->log_names[at] = cn != nullptr ? cn : "";
    LogColumn& lc = b->log_columns[at];
    lc.name = log_name_of(b->log_names[at]);
    lc.type_code = static_cast<uint16_t>(c->type_code());
    lc.type_width = c->width();
    lc.attributes = rc.nullable ? LOG_COLUMN_NULLABLE : 0;
  }
  fill_row_layout(t, b->columns.get(), &b->layout, b->table_name.c_str());
  rowpg_hints_rebuild(t->storage, &b->layout, &t->storage->primary);
  rowpg_hints_rebuild(t->storage, &b->layout, &t->storage->overflow);
  b->log_table = LogTable{};
  b->log_table.id = static_cast<int32_t>(t->id());
  b->log_table.creator = static_cast<int32_t>(t->owner);
  // A declared temporary table's rows live in the temporary file: never logged.
  if (t->has_flag(TDEF_SUPPLIED_TEMP)) b->log_table.storage_kind = static_cast<uint8_t>(TABLE_KIND_TEMP_LOCAL);
  b->log_table.name = log_name_of(b->table_name);
  // The owner's user name comes with the user registry; the log names the table by id.
  b->log_table.owner = LogName{"", 0, false};
  b->log_table.column_slots = n;
  b->log_table.columns = b->log_columns.get();
  b->log_table.column_count = n;
  b->ref = StoredTableRef{};
  b->ref.id = static_cast<int32_t>(t->id());
  b->ref.storage = t->storage;
  b->ref.layout = &b->layout;
  b->ref.object_number = t->id();
  b->ref.creator = static_cast<int32_t>(t->owner);
  b->ref.log_table = &b->log_table;
  // Row changes through the binding keep every index in step: the definition's indexes are
  // read from the catalog now if they were not yet.
  cat_table_ensure_indexes(t);
  b->indexes.clear();
  for (IndexDef* d = t->indexes; d != nullptr; d = d->next) {
    if (d->storage != nullptr && (d->flags & IDX_FOREIGN_KEY) == 0) b->indexes.push_back(&d->storage->index);
  }
  b->ref.indexes = b->indexes.empty() ? nullptr : b->indexes.data();
  b->ref.index_count = static_cast<uint32_t>(b->indexes.size());
  return true;
}
