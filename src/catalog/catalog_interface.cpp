// The catalog interface objects' common parts and the named-id text objects (see
// catalog_interface.h).
#include "catalog/catalog_interface.h"

#include <cstring>

#include "catalog/catalog_store.h"
#include "catalog/system_tables.h"
#include "runtime/date_time.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/task.h"
#include "runtime/task_gate.h"

namespace {

std::atomic<CatalogWriteObserver> g_observer{nullptr};
std::atomic<void*> g_observer_context{nullptr};

void tell_observer(uint32_t table, CatalogWriteKind kind, int64_t key) {
  // The observer is read before its context, the reverse of the order in which they are stored, so
  // a caller that sees a newly set observer also sees the context stored ahead of it. Without an
  // observer the write goes unreported.
  CatalogWriteObserver observer = g_observer.load(std::memory_order_acquire);
  if (observer != nullptr) observer(g_observer_context.load(std::memory_order_acquire), table, kind, key);
}

// The database's exclusive section for the length of one catalog write (the task's own
// nesting is kept: a caller already inside stays inside).
class ExclusiveScope {
 public:
  // Without a current task there is no section to enter, and the destructor makes the same test,
  // so enter and leave stay paired.
  ExclusiveScope() : task_(thr_current_task()) {
    if (task_ != nullptr) sched_enter_engine(task_, 0, 0);
  }
  ~ExclusiveScope() {
    if (task_ != nullptr) sched_leave_engine(task_);
  }
  // A copy would leave the section a second time for a single enter.
  ExclusiveScope(const ExclusiveScope&) = delete;
  ExclusiveScope& operator=(const ExclusiveScope&) = delete;

 private:
  TaskContext* task_;
};

// Returns a new array that the caller owns and frees with delete[]. Null stays null and is not
// turned into an empty string, a difference that NamedTextObject::save relies on to choose its
// default text.
char* copy_text(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t n = std::strlen(text);
  char* copy = new char[n + 1];
  std::memcpy(copy, text, n + 1);
  return copy;
}

}  // namespace

void cat_iface_set_write_observer(CatalogWriteObserver observer, void* context) {
  // The context is stored first, so that nobody can pick up the new observer while its context is
  // still missing.
  g_observer_context.store(context, std::memory_order_release);
  g_observer.store(observer, std::memory_order_release);
}

uint64_t cat_iface_now_stamp() {
  Timestamp64 now{};
  date_now_timestamp(&now);
  // Minutes fill the upper 32 bits and the microseconds the lower ones, so stamps compare in time
  // order while the microseconds stay within their minute. Minute 2 with 5 microseconds gives 2 *
  // 4294967296 + 5 = 8589934597.
  return (uint64_t{now.minutes} << 32) | now.microseconds;
}

// ---- CatalogInterfaceObject ----------------------------------------------------------------

ComResult CatalogInterfaceObject::query_interface(const InterfaceId& id, void** out) {
  if (out == nullptr) return COM_E_FAIL;
  // Success adds a reference that the caller must release. An unknown interface clears *out, so no
  // stale pointer is left behind.
  if (iid_equal(id, IID_CATALOG_BASE) || iid_equal(id, own_)) {
    *out = this;
    add_ref();
    return COM_OK;
  }
  *out = nullptr;
  return COM_E_NOINTERFACE;
}

uint32_t CatalogInterfaceObject::add_ref() { return static_cast<uint32_t>(refs_.fetch_add(1, std::memory_order_relaxed) + 1); }

uint32_t CatalogInterfaceObject::release() {
  // fetch_sub gives the count before the subtraction, hence the extra - 1. The acquire-release
  // order lets the last holder see what other threads wrote to the object before it is deleted;
  // add_ref can be relaxed because its caller already holds a reference.
  const int32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) {
    delete this;
    return 0;
  }
  return static_cast<uint32_t>(left);
}

// Answers that there is no next element, so an iteration that ends up here finishes at once.
CatalogInterfaceObject* CatalogInterfaceObject::next_element(CatalogInterfaceObject*) { return nullptr; }

// `current` is both the position to continue from and the result, so callers repeat the call with
// the same iterator until it is null.
void cat_iter_next_filtered(CatalogFilteredIterator* it) {
  if (it->filter > CAT_FILTER_ALL || it->container == nullptr) {
    it->current = nullptr;
    return;
  }
  for (;;) {
    CatalogInterfaceObject* e = it->container->next_element(it->current);
    it->current = e;
    if (e == nullptr) return;
    bool accepted;
    switch (it->filter) {
      case CAT_FILTER_ALL: accepted = true; break;
      case CAT_FILTER_KIND_2: accepted = e->element_kind() == 2; break;
      case CAT_FILTER_KINDS_1_2: accepted = e->element_kind() == 1 || e->element_kind() == 2; break;
      // The remaining filter values up to CAT_FILTER_ALL leave the decision to the element's own
      // test.
      default: accepted = e->element_test(); break;
    }
    if (accepted) return;
  }
}

// ---- CatalogRowCursor ---------------------------------------------------------------------

CatalogRowCursor::CatalogRowCursor(Database* db, uint32_t table, bool change) : table_(table) {
  store_ = cat_store_of(db);
  StoredTableRef* ref = store_ != nullptr ? cat_store_table(store_, table) : nullptr;
  if (ref == nullptr) {
    // Reading a table that this catalog does not have is treated as reading one without rows;
    // changing it is an error.
    if (!change && store_ != nullptr) {
      empty_ = true;
      return;
    }
    if (!err_pending()) err_set(ERR_OBJECT_NOT_FOUND);
    return;
  }
  // These two tables are read through the planned services when those are available. A change
  // always takes the direct cursor, because the setters and writes work only on cursor_.
  if (!change && (table == SYSTAB_COLUMN_STATS || table == SYSTAB_DISK_COST_MODEL) &&
      tcur_services()->planned_available()) {
    planned_ = tcur_services()->planned_open(db, table);
    if (planned_ == nullptr) {
      if (!err_pending()) err_set(ERR_OBJECT_NOT_FOUND);
      return;
    }
    tcur_services()->planned_all_columns(planned_);
    // Kept because key() and row() need the column count as their bound in planned mode.
    columns_ = ref->layout->column_count;
    return;
  }
  CatalogTxn txn;
  // A change needs the connection's current transaction, and scope_ holds it for as long as this
  // object lives. A read goes on with a default CatalogTxn.
  if (change) {
    if (!cat_current_txn(&txn)) return;
    scope_.emplace(txn);
  }
  cursor_ = new TableRowAccess(ref, txn.undo, txn.txn);
  if (!cursor_->usable()) {
    delete cursor_;
    cursor_ = nullptr;
    err_set(ERR_OUT_OF_MEMORY);
  }
}

CatalogRowCursor::~CatalogRowCursor() {
  // Deleted in the destructor's body, so the cursor is gone before the member scope_ ends the
  // transaction's scope.
  delete cursor_;
  if (planned_ != nullptr) tcur_services()->planned_release(planned_);
}

bool CatalogRowCursor::usable() const { return cursor_ != nullptr || planned_ != nullptr || empty_; }

bool CatalogRowCursor::key(uint32_t column, int64_t value) {
  // Accepts any key on an empty table, so callers can use the usual key-then-fetch sequence and
  // simply find no row.
  if (empty_) return true;
  if (planned_ != nullptr) {
    if (column >= columns_) return false;
    tcur_services()->planned_key(planned_, column, value);
    return !err_pending();
  }
  return cursor_ != nullptr && cat_store_key(cursor_, column, value);
}

// Gives 1 for a row, 0 at the end and -1 for a failure with the error recorded, whichever source
// is behind it. A cursor that never became usable also gives -1.
int CatalogRowCursor::fetch() {
  if (empty_) return 0;
  if (planned_ != nullptr) {
    if (tcur_services()->planned_fetch(planned_, 1) != 0) return 1;
    // The planned fetch answers 0 both at the end and on failure; the error state tells them
    // apart.
    return err_pending() ? -1 : 0;
  }
  if (cursor_ == nullptr) return -1;
  const uint32_t at = cursor_->fetch_next();
  if (at == 1) return 1;
  if (at == 0) return 0;
  // Any answer other than 0 and 1 is itself the error number.
  if (!err_pending()) err_set(at);
  return -1;
}

void CatalogRowCursor::row(CatalogRow* out) {
  if (planned_ == nullptr) {
    cat_store_row_of(store_, cursor_, out);
    return;
  }
  // Limits the copy to the cells a CatalogRow can hold; further columns of a wider table are left
  // out.
  out->count = columns_ < CATALOG_ROW_MAX_CELLS ? columns_ : CATALOG_ROW_MAX_CELLS;
  for (uint32_t i = 0; i < out->count; ++i) {
    cat_store_cell_of(store_, tcur_services()->planned_value(planned_, i), &out->cells[i]);
  }
}

CatalogRowId CatalogRowCursor::row_id() const {
  // Page 0 with slot 0xFF stands for no current row in both modes.
  if (planned_ != nullptr) {
    CatalogRowId at{0, 0xFF};
    return tcur_services()->planned_row_id(planned_, &at) != 0 ? at : CatalogRowId{0, 0xFF};
  }
  if (cursor_ == nullptr || !cursor_->on_row()) return CatalogRowId{0, 0xFF};
  const BtreeRowId at = cursor_->row_id();
  return CatalogRowId{at.page, at.slot};
}

void CatalogRowCursor::set_number(uint32_t column, int64_t value) {
  if (cursor_ == nullptr || !cat_store_assign_cell(cursor_, column, CatalogCell{false, value, nullptr, 0})) {
    // Setters return nothing, so a failed assignment is remembered here and write() refuses the
    // whole row. Callers can set several cells and check once.
    assign_failed_ = true;
  }
}

void CatalogRowCursor::set_text(uint32_t column, const char* text, uint32_t length) {
  // A null pointer stores a null cell, while an empty string with length 0 is still stored as
  // text.
  const CatalogCell cell = text == nullptr ? CatalogCell{} : CatalogCell{false, 0, text, length};
  if (cursor_ == nullptr || !cat_store_assign_cell(cursor_, column, cell)) assign_failed_ = true;
}

void CatalogRowCursor::set_null(uint32_t column) {
  if (cursor_ == nullptr || !cat_store_assign_cell(cursor_, column, CatalogCell{})) assign_failed_ = true;
}

void CatalogRowCursor::set_bool_text(uint32_t column, bool flag) {
  if (cursor_ == nullptr || !tcur_set_column_bool_text(cursor_, column, flag)) assign_failed_ = true;
}

bool CatalogRowCursor::write(bool insert, int64_t observed_key) {
  if (cursor_ == nullptr) return false;
  // Checked before storage is touched, so a row with only some of its cells assigned is never
  // written.
  if (assign_failed_) {
    if (!err_pending()) err_set1(ERR_NOT_SUPPORTED, "catalog cell of the wrong kind");
    return false;
  }
  if (!insert && !cursor_->on_row()) {
    if (!err_pending()) err_set(ERR_OBJECT_NOT_FOUND);
    return false;
  }
  uint32_t status;
  {
    ExclusiveScope section;
    status = insert ? cursor_->insert() : cursor_->update();
  }
  // A failing status above 1 is taken as an error number; any other becomes ERR_FATAL. The check
  // after it also fails the write when an error is pending despite a good status, and then the
  // observer hears nothing.
  if (status != STAB_OK && !err_pending()) err_set(status > 1 ? status : uint32_t{ERR_FATAL});
  if (err_pending()) return false;
  tell_observer(table_, insert ? CatalogWriteKind::Insert : CatalogWriteKind::Update, observed_key);
  return true;
}

bool CatalogRowCursor::remove_current(int64_t observed_key) {
  if (cursor_ == nullptr || !cursor_->on_row()) {
    if (!err_pending()) err_set(ERR_OBJECT_NOT_FOUND);
    return false;
  }
  uint32_t status;
  {
    ExclusiveScope section;
    status = cursor_->remove();
  }
  if (status != STAB_OK) {
    if (!err_pending()) err_set(status > 1 ? status : uint32_t{ERR_FATAL});
    return false;
  }
  tell_observer(table_, CatalogWriteKind::Delete, observed_key);
  return true;
}

int32_t CatalogRowCursor::remove_all(int64_t observed_key) {
  if (cursor_ == nullptr) return -1;
  int32_t count = 0;
  // One section covers the whole loop, so other tasks do not get in between two deletions. Unlike
  // in write(), the observer is therefore called while the section is held.
  ExclusiveScope section;
  for (;;) {
    const int at = fetch();
    if (at == 0) break;
    if (at < 0) return -1;
    const uint32_t status = cursor_->remove();
    if (status != STAB_OK) {
      if (!err_pending()) err_set(status > 1 ? status : uint32_t{ERR_FATAL});
      // Rows deleted before the failure are not put back here, and their number is not returned;
      // undoing them is left to the transaction.
      return -1;
    }
    ++count;
    tell_observer(table_, CatalogWriteKind::Delete, observed_key);
  }
  return count;
}

bool cat_smallest_number_after(Database* db, uint32_t table, uint32_t column, int64_t after,
                               int64_t* found) {
  *found = -1;
  return cat_visit_rows(db, table, -1, 0, [&](const CatalogRow& row) {
    const int64_t value = row.number(column);
    // Keeps the smallest value seen so far, with -1 meaning none yet, so the rows may come in any
    // order. With values 9, 3 and 7 and `after` 3, *found goes to 9, passes over 3 and ends at 7.
    if (value > after && (*found < 0 || value < *found)) *found = value;
    return true;
  });
}

// ---- Named-id texts -------------------------------------------------------------------------

NamedTextObject::~NamedTextObject() { delete[] text_; }

NamedTextObject* NamedTextObject::from_row(Database* db, const CatalogRow& row) {
  auto* o = new NamedTextObject(db);
  o->id_ = static_cast<uint32_t>(row.number(0));
  o->number_ = static_cast<int32_t>(row.number(1));
  uint32_t length = 0;
  const char* text = row.text(2, &length);
  if (text != nullptr) {
    // The cell's text comes with a length, so the copy gets its own terminator for the later
    // strlen in save().
    o->text_ = new char[length + 1];
    std::memcpy(o->text_, text, length);
    o->text_[length] = '\0';
  }
  o->exists_ = true;
  return o;
}

NamedTextObject* NamedTextObject::make_new(Database* db, uint32_t id) {
  auto* o = new NamedTextObject(db);
  o->id_ = id;
  // Makes the first save() insert a row instead of updating one. Nothing is written to the catalog
  // yet.
  o->new_row_ = true;
  return o;
}

void NamedTextObject::set_id(uint32_t id) {
  id_ = id;
  dirty_ = true;
  CatalogRowCursor c(db_, SYSTAB_NAMED_IDS, false);
  // Looks the new id up in SYSTAB_NAMED_IDS, because save() writes texts only for an id that
  // exists there. A failed lookup counts as not existing.
  exists_ = c.usable() && c.key(0, id) && c.fetch() == 1;
}

void NamedTextObject::set_number(int32_t number) {
  number_ = number;
  dirty_ = true;
}

void NamedTextObject::set_text(const char* text) {
  // The old text is freed before the new one is copied, so `text` must not point into this
  // object's own text.
  delete[] text_;
  text_ = copy_text(text);
  dirty_ = true;
}

ComResult NamedTextObject::save() {
  // Also answers COM_OK for an id that does not exist; the object then stays dirty and no row is
  // written.
  if (!dirty_ || !exists_) return COM_OK;
  CatalogRowCursor c(db_, SYSTAB_NAMED_ID_TEXTS, true);
  if (!c.usable() || !c.key(1, number_) || !c.key(0, id_)) return COM_E_FAIL;
  // Finding no row is no error at this point, since a new text has none. For an update without a
  // row, write() refuses because the cursor is not on one.
  if (c.fetch() < 0) return COM_E_FAIL;
  const char* text = text_ != nullptr ? text_ : CAT_NAMED_TEXT_DEFAULT;
  c.set_text(2, text, static_cast<uint32_t>(std::strlen(text)));
  // An update leaves the id and number cells as they are in the fetched row; only an insert has to
  // supply them.
  if (new_row_) {
    c.set_number(0, id_);
    c.set_number(1, number_);
  }
  if (!c.write(new_row_, id_)) return COM_E_FAIL;
  // The flags change only after a successful write, so a failed save can be repeated, and the next
  // save after an insert becomes an update.
  new_row_ = false;
  dirty_ = false;
  return COM_OK;
}

// Reads the rows without a key and returns the first whose name matches byte for byte, so upper
// and lower case differ. 0 means not found, which works because namedid_insert refuses id 0.
uint32_t namedid_by_name(Database* db, const char* name) {
  if (name == nullptr) return 0;
  CatalogRowCursor c(db, SYSTAB_NAMED_IDS, false);
  const size_t n = std::strlen(name);
  while (c.usable() && c.fetch() == 1) {
    CatalogRow row;
    c.row(&row);
    uint32_t length = 0;
    const char* text = row.text(1, &length);
    if (text != nullptr && length == n && std::memcmp(text, name, n) == 0) return static_cast<uint32_t>(row.number(0));
  }
  return 0;
}

ComResult namedid_insert(Database* db, uint32_t id, const char* name) {
  if (id == 0 || name == nullptr) return COM_E_FAIL;
  CatalogRowCursor c(db, SYSTAB_NAMED_IDS, true);
  if (!c.usable()) return COM_E_FAIL;
  c.set_number(0, id);
  c.set_text(1, name, static_cast<uint32_t>(std::strlen(name)));
  // The id is passed as the observed key too, so the write observer learns which id was added.
  return c.write(true, id) ? COM_OK : COM_E_FAIL;
}

ComResult namedtext_get(Database* db, uint32_t id, int32_t number, NamedTextObject** out) {
  *out = nullptr;
  if (id == 0) return COM_E_FAIL;
  CatalogRowCursor c(db, SYSTAB_NAMED_ID_TEXTS, false);
  // Both keys are set before the fetch, and both a missing row and a read error end in COM_E_FAIL
  // with *out null. On success the caller receives a new object holding its own copy of the text.
  if (!c.usable() || !c.key(0, id) || !c.key(1, number) || c.fetch() != 1) return COM_E_FAIL;
  CatalogRow row;
  c.row(&row);
  *out = NamedTextObject::from_row(db, row);
  return COM_OK;
}

// Creates the object in memory only; the row appears when save() succeeds.
ComResult namedtext_create(Database* db, uint32_t id, NamedTextObject** out) {
  *out = NamedTextObject::make_new(db, id);
  return COM_OK;
}
