// Table storage row operations. See table_storage_ops.h.
#include "access/table_storage_ops.h"

#include "access/access_routines.h"
#include "runtime/queue_lock.h"

void tstore_insert(RowLocator* out, TableStorage* ts, const RowLayout* layout, ExprNode* const* values) {
  // Cleared before the insert, so a locator reused from an earlier row does not still name that
  // row if the insert fails.
  out->clear();
  ts->insert_row(out, layout, values);
}

void tstore_update(const RowLocator* row, TableStorage* ts, const RowLayout* layout, ExprNode* const* values) {
  rowpg_rewrite_row(row, ts, layout, values);
}

void tstore_read(const RowLocator* row, TableStorage* ts, const RowLayout* layout, ExprNode* const* values) {
  ts->read_row(row, layout, values);
}

int tstore_clear(TableStorage* ts, const RowLayout* layout, BtreeIndex* const* indexes, uint32_t index_count,
                 bool drop) {
  return tstore_truncate(ts, layout, indexes, index_count, drop);
}

uint64_t tstore_row_count(TableStorage* ts) {
  // The guard covers only the read; another task may change the count as soon as this returns.
  QueueLockGuard g(&ts->lock);
  return ts->live_rows;
}

void tstore_set_row_count(TableStorage* ts, uint64_t rows) {
  QueueLockGuard g(&ts->lock);
  ts->live_rows = rows;
  // Set under the same lock as the count, so the two change together.
  ts->counters_changed = 1;
}

int32_t tstore_percent_free(TableStorage* ts) {
  if (ts->db == nullptr || ts->db->page_size == 0) return 0;
  QueueLockGuard g(&ts->lock);
  // Widened to 64 bits before multiplying so the product cannot overflow; the division rounds
  // down, so a reserve of 1000 on a 4096-byte page gives 24.
  return static_cast<int32_t>(uint64_t{ts->primary.reserve} * 100 / ts->db->page_size);
}

void tstore_set_percent_free(TableStorage* ts, int32_t percent) {
  if (ts->db == nullptr || percent < 0) return;
  if (percent > 100) percent = 100;
  QueueLockGuard g(&ts->lock);
  ts->set_percent_free(ts->db, percent);
}

void tstore_reset_percent_free(TableStorage* ts) {
  if (ts->db == nullptr) return;
  QueueLockGuard g(&ts->lock);
  // Attaches the current database again to restore its default reserve, so anything else
  // attach_database sets is set again too.
  ts->attach_database(ts->db);
}
