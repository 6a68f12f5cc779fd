// TableStorage: construction, copies, the provider's form and the chains' reserves.
#include "access/table_storage.h"

#include <new>

#include "cache/page_bitmap.h"
#include "runtime/bitsets.h"
#include "runtime/counters.h"
#include "runtime/engine_heap.h"
#include "runtime/heap_tags.h"
#include "runtime/task.h"
#include "runtime/task_context.h"

// Creates, copies and destroys a table's storage object, works out how many free bytes its primary
// chain holds back, and passes row inserts, row reads and hint seeding on to the row layer. A new
// object gets its default reserve from the database's page size, which a non-negative percentage
// then replaces. The destructor frees only the page set, so destroy gives the page bitmap back
// before running it.
TableStorage::TableStorage(const TableStorage& other)
    : db(other.db),
      page_bitmap(other.page_bitmap),
      page_set(other.page_set),
      primary(other.primary),
      overflow(other.overflow),
      live_rows(other.live_rows),
      rows_at_checkpoint(other.rows_at_checkpoint),
      stored_records(other.stored_records),
      counters_changed(other.counters_changed),
      use_count(other.use_count),
      change_counter(other.change_counter),
      delete_counter(other.delete_counter),
      chain_change_counter(other.chain_change_counter),
      insert_counter(other.insert_counter.load(std::memory_order_relaxed)) {}

TableStorage::~TableStorage() {
  if (page_set != nullptr) {
    numset_clear(page_set);
    delete page_set;
    page_set = nullptr;
  }
}

TableStorage* TableStorage::create(void* heap, RowStoreDb* db, int32_t percent_free) {
  void* block = heap_alloc(heap, HEAP_TAG_TABLE_STORAGE, sizeof(TableStorage));
  if (block == nullptr) return nullptr;
  // Built by placement in heap_alloc memory, so it must end through destroy, not a plain delete.
  auto* ts = new (block) TableStorage();
  ts->attach_database(db);
  // Must follow attach_database, which would overwrite the percentage's reserve with the default;
  // a negative percentage leaves that default standing.
  ts->set_percent_free(db, percent_free);
  return ts;
}

void TableStorage::destroy(TableStorage* ts) {
  if (ts == nullptr) return;
  if (ts->page_bitmap != nullptr) {
    ts->page_bitmap->destroy(true);
    ts->page_bitmap = nullptr;
  }
  ts->~TableStorage();
  heap_free(ts);
}

void TableStorage::attach_database(RowStoreDb* database) {
  db = database;
  overflow.reserve = 0;
  primary.reserve = static_cast<uint16_t>(database->page_size <= 1024 ? 100 : 200);
}

void TableStorage::set_percent_free(RowStoreDb* database, int32_t percent) {
  if (percent < 0) return;
  overflow.reserve = 0;
  // With 4096-byte pages, 10 percent gives 409 bytes, while 100 percent gives 4096 and is cut to
  // the cap of 4069. Zero percent is a real setting and leaves no reserve.
  uint64_t r = static_cast<uint64_t>(database->page_size) * static_cast<uint32_t>(percent) / 100;
  uint64_t cap = database->page_size - 27;
  primary.reserve = static_cast<uint16_t>(r > cap ? cap : r);
}

void TableStorage::insert_row(RowLocator* out, const RowLayout* layout, ExprNode* const* values) {
  rowpg_insert_no_hint(out, this, layout, values);
}

uint32_t TableStorage::read_row(const RowLocator* row, const RowLayout* layout, ExprNode* const* dest) {
  return rowpg_read_row(row, this, layout, dest);
}

void TableStorage::drop_page_bitmap() {
  if (page_bitmap == nullptr) return;
  page_bitmap->destroy(true);
  page_bitmap = nullptr;
  // The lock is taken only after the bitmap is gone and covers just the changed flag; a table
  // without a bitmap returns earlier and leaves the flag alone.
  QueueLockGuard g(&lock);
  counters_changed = 1;
}

void TableStorage::seed_hints(const RowLayout* layout) {
  rowpg_hints_rebuild(this, layout, &primary);
  rowpg_hints_rebuild(this, layout, &overflow);
}

