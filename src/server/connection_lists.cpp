// The connection's lists (prepared statements, cursors, savepoints, atomic operations), its
// row counts, marks and texts, and the operations on other connections of its database.
#include "server/connection_lists.h"

#include <cstdio>
#include <cstring>

#include "catalog/database_object.h"
#include "catalog/option_set.h"
#include "runtime/counters.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/engine_heap.h"
#include "runtime/memory.h"
#include "runtime/message_format.h"
#include "runtime/message_log.h"
#include "runtime/message_numbers.h"
#include "runtime/names.h"
#include "runtime/task.h"
#include "runtime/task_gate.h"
#include "runtime/task_wait.h"
#include "server/handle_tables.h"
#include "server/modification_gate.h"
#include "server/plan_cache.h"
#include "statements/dml_statements.h"
#include "server/statement_entry.h"
#include "statements/authority.h"
#include "catalog/user_directory.h"
#include "runtime/fatal_error.h"
#include "txn/distributed_transactions.h"
#include "txn/txn_end.h"
#include "txn/undo_log.h"

namespace {

// The prepared-statement count used when the statement-count option is 0.
constexpr uint32_t PREPARED_LIMIT_WHEN_ZERO = 65000;

// Null until conn_set_table_use_test installs a function; with null, conn_table_in_use_elsewhere
// answers false. It is stored with release and loaded with acquire, so a thread that sees the
// pointer also sees what was written before it was installed.
std::atomic<ConnTableUseTest> g_table_use_test{nullptr};

// The message text is formatted first and then becomes the argument of the general limit error, so
// different limits share one error code and differ in their text.
void raise_limit(MessageNumber which) {
  char text[64];
  msg_format(which, text, sizeof(text));
  err_set1(ERR_LIMIT_REACHED, text);
}

// A connection without an option set reads as 0. The callers give that 0 opposite meanings:
// conn_prepared_limit replaces it by a fixed count, while conn_new_cursor takes it as no limit.
uint32_t option_word(const Connection* connection, int builtin) {
  return connection->options != nullptr ? dbopt_set_value_word(connection->options, bopt_number(builtin)) : 0;
}

// Null gives null, and so does a failed allocation, so a caller cannot tell the two apart. The
// copy comes from mem_alloc and has to go back through mem_free, not delete.
char* copy_text(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t length = std::strlen(text);
  auto* copy = static_cast<char*>(mem_alloc(length + 1));
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  return copy;
}

const Collation* collation_of(const Connection* connection) {
  return connection->database != nullptr ? connection->database->collation : nullptr;
}

// Names compare under the database's collation; a database without one (not opened yet)
// compares their bytes.
bool same_name(const char* a, const char* b, const Collation* collation) {
  // This compare stops after CURSOR_NAME_MAX bytes, the length conn_new_cursor cuts names to, so a
  // longer name still finds the cursor that was stored under its cut form. A null name equals
  // nothing here, not even another null.
  if (collation == nullptr) return a != nullptr && b != nullptr && std::strncmp(a, b, CURSOR_NAME_MAX) == 0;
  return cset_compare_names(a, b, collation) == 0;
}

void free_prepared_list(PreparedRecord* record) {
  // The successor is read before the record is deleted, because the link lives inside the record.
  // The list head is left dangling, so the caller has to reset it, as conn_close_all_lists does.
  while (record != nullptr) {
    PreparedRecord* next = record->next;
    delete record;
    record = next;
  }
}

void free_cursor_list(CursorRecord* record) {
  while (record != nullptr) {
    CursorRecord* next = record->next;
    delete record;
    record = next;
  }
}

// The two parts come from different allocators: the name from copy_text through mem_alloc, the
// record from new.
void free_savepoint(Savepoint* savepoint) {
  mem_free(savepoint->name);
  delete savepoint;
}

// Whether the connection counts as a live client connection of the cross-connection
// searches.
bool live_client(const Connection* c) {
  // A connection already claimed for its end (CONN_REQUEST_DISCONNECTING) no longer counts,
  // although it may still sit in its slot.
  return c != nullptr && !c->is_internal() && c->request_state.load(std::memory_order_acquire) != CONN_REQUEST_DISCONNECTING;
}

}  // namespace

// An option of 0 does not mean unlimited here: it gives 65000, which is close to the number of
// values a 16-bit statement handle can take.
int conn_prepared_limit(const Connection* connection) {
  const uint32_t limit = option_word(connection, BOPT_MAX_STATEMENT_COUNT);
  return static_cast<int>(limit != 0 ? limit : PREPARED_LIMIT_WHEN_ZERO);
}

// Unlike the prepared-statement limit, 0 is passed on as it is, and conn_new_cursor then applies
// no limit. An option word above 0x7fffffff becomes negative in the cast and is treated the same
// way.
int conn_cursor_limit(const Connection* connection) {
  return static_cast<int>(option_word(connection, BOPT_MAX_CURSOR_COUNT));
}

// ---- Prepared statements -------------------------------------------------------------------

PreparedRecord* conn_new_prepared(Connection* connection) {
  if (connection->prepared_count >= static_cast<uint32_t>(conn_prepared_limit(connection))) {
    raise_limit(MSG_LIMIT_PREPARED_STATEMENTS);
  }
  // Dropped records are kept on a free list and reused. The whole record is reset on reuse, so
  // nothing of the earlier statement, its old list link included, carries over.
  PreparedRecord* record = connection->free_prepared;
  if (record != nullptr) {
    connection->free_prepared = record->next;
    *record = PreparedRecord{};
  } else {
    record = new PreparedRecord();
  }
  // The list is kept in descending handle order with the highest number at the head. Both the
  // quick path and the search for a gap depend on that order, so a record must not be inserted
  // anywhere else.
  PreparedRecord* head = connection->prepared_list;
  if (head == nullptr) {
    record->handle = 1;
    connection->prepared_list = record;
  } else if (head->handle != 0xffff) {
    // The new handle is one above the head's: with handles 5, 4, 2 in the list the next is 6, and
    // the gap at 3 stays unused. If 5 is dropped first, the head is 4 and 5 is given out again.
    record->handle = static_cast<uint16_t>(head->handle + 1);
    record->next = head;
    connection->prepared_list = record;
  } else {
    // The newest is -1: the first free number below the run of consecutive numbers.
    PreparedRecord* at = head;
    while (at->next != nullptr && at->next->handle == static_cast<uint16_t>(at->handle - 1)) at = at->next;
    // With 0xffff, 0xfffe, 0xfffc in the list the walk stops at 0xfffe, because its successor is
    // not 0xfffd. The new record gets 0xfffd and is linked right behind 0xfffe, which keeps the
    // descending order.
    record->handle = static_cast<uint16_t>(at->handle - 1);
    record->next = at->next;
    at->next = record;
  }
  ++connection->prepared_count;
  return record;
}

void conn_destroy_prepared_context(Connection*, PreparedRecord* record) {
  // The plan a query kept between its executions.
  auto* plan = static_cast<StatementContext*>(record->context_heap);
  // The field is cleared before the plan is freed, so a later call on the same record finds null
  // and does not free the plan twice. The kept change below is handled the same way.
  record->context_heap = nullptr;
  if (plan != nullptr) req_plan_cache_free_plan(plan);
  // The plan a data change kept.
  auto* change = static_cast<DmlKeptChange*>(record->change_plan);
  record->change_plan = nullptr;
  stmt_free_kept_change(change);
}

uint32_t conn_drop_prepared(Connection* connection, PreparedRecord* record) {
  // Walking the address of each link instead of the records lets the head be unlinked like any
  // other record, with no special case.
  PreparedRecord** link = &connection->prepared_list;
  while (*link != nullptr && *link != record) link = &(*link)->next;
  // A record that is not in this connection's list is left untouched, and the count comes back
  // unchanged.
  if (*link == nullptr) return connection->prepared_count;
  *link = record->next;
  // The record gives up its registration while its handle is still intact; once it is on the free
  // list, conn_new_prepared may wipe it at any time.
  conn_unregister_statement(connection, record);
  if (record->in_use == 0 && record->kept == 0) conn_destroy_prepared_context(connection, record);
  if (record->statement != nullptr) {
    req_statement_services()->free_statement(static_cast<StatementRecord*>(record->statement));
    record->statement = nullptr;
  }
  // The record is not deleted but becomes the head of the free list; conn_close_all_lists is what
  // finally deletes it.
  record->next = connection->free_prepared;
  connection->free_prepared = record;
  return --connection->prepared_count;
}

void conn_drop_all_prepared(Connection* connection) {
  while (connection->prepared_list != nullptr) conn_drop_prepared(connection, connection->prepared_list);
}

// ---- Cursors ---------------------------------------------------------------------------------

CursorRecord* conn_new_cursor(Connection* connection, const char* name) {
  const int limit = conn_cursor_limit(connection);
  // The limit has to be above 0 to count. With a limit of 3 the fourth cursor is refused: the
  // error is raised, null is returned and no list or count changes.
  if (limit > 0 && connection->cursor_count >= static_cast<uint32_t>(limit)) {
    raise_limit(MSG_LIMIT_CURSORS);
    return nullptr;
  }
  CursorRecord* record = connection->free_cursors;
  if (record != nullptr) {
    connection->free_cursors = record->next;
    *record = CursorRecord{};
  } else {
    record = new CursorRecord();
  }
  // The cursor belongs to the nesting level at which it is made, and conn_find_cursor_link finds
  // it by name only while the connection is at that same level.
  record->nesting_level = connection->nesting_level;
  if (name != nullptr) {
    // strncpy writes no terminator when the name fills the whole length, so the last byte is set
    // by hand. A null name leaves the record with the name its reset gave it.
    std::strncpy(record->name, name, CURSOR_NAME_MAX);
    record->name[CURSOR_NAME_MAX] = '\0';
  }
  record->next = connection->cursor_list;
  connection->cursor_list = record;
  ++connection->cursor_count;
  return record;
}

// Returns the link that points at the cursor rather than the cursor, so that the caller can unlink
// it with conn_unlink_cursor_after without a second search. When nothing matches, the returned
// link is the one at the list's end, which holds null; the result itself is never null.
CursorRecord** conn_find_cursor_link(Connection* connection, const char* name) {
  CursorRecord** link = &connection->cursor_list;
  const Collation* collation = collation_of(connection);
  for (; *link != nullptr; link = &(*link)->next) {
    CursorRecord* c = *link;
    // Cursors of other nesting levels are passed over, so the same name can be in use at several
    // levels at once.
    if (c->nesting_level != connection->nesting_level) continue;
    // The pointer comparison comes first: a caller that passes the record's own name field matches
    // at once, without the collation. New cursors go to the head, so of two equal names at one
    // level the newer is found.
    if (c->name == name || same_name(c->name, name, collation)) return link;
  }
  return link;
}

CursorRecord* conn_find_cursor_by_name(Connection* connection, const char* name) {
  if (name == nullptr) return nullptr;
  return *conn_find_cursor_link(connection, name);
}

// Gives 0 for an empty list, which cannot be told from a list whose cursors are all at level 0.
uint16_t conn_max_cursor_level(const Connection* connection) {
  uint16_t level = 0;
  for (const CursorRecord* c = connection->cursor_list; c != nullptr; c = c->next) {
    if (c->nesting_level > level) level = c->nesting_level;
  }
  return level;
}

// Takes the link that holds the record, as conn_find_cursor_link returns it. A link holding null
// is accepted and does nothing, so a search without a match can be passed on directly.
void conn_unlink_cursor_after(Connection* connection, CursorRecord** link) {
  CursorRecord* record = *link;
  if (record == nullptr) return;
  *link = record->next;
  // The record leaves the list first, then its run and its registration are given up, and last it
  // goes to the free list, where conn_new_cursor may reset it.
  conn_release_cursor_run(connection, record);
  conn_unregister_cursor(connection, record);
  record->next = connection->free_cursors;
  connection->free_cursors = record;
  --connection->cursor_count;
}

void conn_close_cursors(Connection* connection, bool) {
  // Every cursor closes: whether a cursor's statement could stay open is the statement
  // code's to say, and it is not built yet.
  while (connection->cursor_list != nullptr) conn_unlink_cursor_after(connection, &connection->cursor_list);
  // The statements stay in the list with their handles and count; what goes is the plans kept
  // between executions.
  for (PreparedRecord* p = connection->prepared_list; p != nullptr; p = p->next) {
    conn_destroy_prepared_context(connection, p);
  }
}

void conn_close_all_lists(Connection* connection) {
  // Live records give their handles back (the database's overflow entries among them).
  conn_drop_all_prepared(connection);
  // By now the prepared statements have moved to the free list, so the cache is cleared when none
  // of them is registered any more.
  req_plan_cache_clear(connection);
  // The cursors are released and unregistered in place, without conn_unlink_cursor_after: moving
  // them to the free list would be wasted work, as both lists are deleted just below.
  for (CursorRecord* c = connection->cursor_list; c != nullptr; c = c->next) {
    conn_release_cursor_run(connection, c);
    conn_unregister_cursor(connection, c);
  }
  free_prepared_list(connection->prepared_list);
  free_prepared_list(connection->free_prepared);
  free_cursor_list(connection->cursor_list);
  free_cursor_list(connection->free_cursors);
  // The delete helpers do not touch the heads, so the heads and counts are reset here. The
  // connection is left with empty lists, and a second call finds nothing to free.
  connection->prepared_list = connection->free_prepared = nullptr;
  connection->cursor_list = connection->free_cursors = nullptr;
  connection->prepared_count = connection->cursor_count = 0;
  // Null matches no savepoint, so the whole list is freed.
  conn_free_savepoints(connection, nullptr);
}

// ---- Savepoints and atomic operations ---------------------------------------------------------

Savepoint* conn_new_savepoint(Connection* connection, uint32_t records, int32_t savepoint, const char* name) {
  // A new savepoint goes to the head of the list, newest first; freeing up to a savepoint and
  // ending an atomic operation both rely on this order.
  auto* record = new Savepoint();
  record->records = records;
  record->savepoint = savepoint;
  // fetch_add returns the value before the addition, hence the 1: with the counter at 7 the
  // savepoint gets 8 and the counter becomes 8. conn_count_undo_record advances the same counter,
  // so savepoints and undo records share one numbering.
  record->sequence = connection->undo_records.fetch_add(1, std::memory_order_acq_rel) + 1;
  record->name = copy_text(name);
  record->next = connection->savepoints;
  connection->savepoints = record;
  return record;
}

void conn_count_undo_record(Connection* connection) {
  connection->undo_records.fetch_add(1, std::memory_order_acq_rel);
}

Savepoint* conn_find_savepoint(Connection* connection, const char* name) {
  // No name means the newest savepoint, or null when there is none.
  if (name == nullptr) return connection->savepoints;
  const Collation* collation = collation_of(connection);
  for (Savepoint* s = connection->savepoints; s != nullptr; s = s->next) {
    // Savepoints without a name are passed over. The search starts at the newest, so a name used
    // twice gives the later savepoint.
    if (s->name != nullptr && same_name(s->name, name, collation)) return s;
  }
  return nullptr;
}

// Frees from the newest down to and including up_to. If up_to is null or not in the list, every
// savepoint goes.
Savepoint* conn_free_savepoints(Connection* connection, Savepoint* up_to) {
  while (connection->savepoints != nullptr) {
    Savepoint* s = connection->savepoints;
    // The head moves on before the record is deleted, and the comparison with up_to is made while
    // the record still exists.
    connection->savepoints = s->next;
    const bool last = s == up_to;
    free_savepoint(s);
    if (last) break;
  }
  return up_to;
}

// Packs the undo position into one number, the savepoint in the upper 32 bits and the record count
// in the lower: savepoint 2 with 5 records gives 0x0000000200000005. The savepoint is made
// unsigned first so that it fills just its own half. Without an undo log the answer is
// CONN_NO_POSITION.
int64_t conn_undo_position(const Connection* connection) {
  const UndoLog* undo = connection->txn.undo;
  if (undo == nullptr) return CONN_NO_POSITION;
  const UndoPosition p = undo->position();
  return static_cast<int64_t>((uint64_t{static_cast<uint32_t>(p.savepoint)} << 32) | p.records);
}

void conn_begin_atomic_op(Connection* connection, int64_t* saved) {
  // Counts, in each existing savepoint, one more atomic operation that began after it. Savepoints
  // taken later start at 0, and this is how conn_end_atomic_op recognises them.
  for (Savepoint* s = connection->savepoints; s != nullptr; s = s->next) ++s->atomic_count;
  *saved = connection->atomic_start;
  // The previous start goes to the caller through saved, so operations can nest: each end puts
  // back the start of the operation around it. The transaction holds a copy of the start that has
  // to change together with the connection's.
  connection->atomic_start = conn_undo_position(connection);
  connection->txn.atomic_op_start = connection->atomic_start;
}

void conn_end_atomic_op(Connection* connection, int64_t saved) {
  // Savepoints taken inside the operation (count 0) end with it: the oldest of them and
  // every newer one.
  Savepoint* oldest_inside = nullptr;
  // Say A exists at the start and B, then C, are taken inside: the list reads C(0), B(0), A(1).
  // The walk notes C, then B, and lowers A to 0. Freeing up to B removes C and B, and A stays.
  for (Savepoint* s = connection->savepoints; s != nullptr; s = s->next) {
    if (s->atomic_count == 0) {
      oldest_inside = s;
    } else {
      --s->atomic_count;
    }
  }
  if (oldest_inside != nullptr) conn_free_savepoints(connection, oldest_inside);
  connection->atomic_start = saved;
  connection->txn.atomic_op_start = saved;
}

// Rolls back to where the innermost operation began, then ends it like a successful one. With no
// recorded start, because there was no undo log yet, nothing is rolled back here.
void conn_rollback_atomic_op(Connection* connection, int64_t saved) {
  const int64_t start = connection->atomic_start;
  if (start != CONN_NO_POSITION) {
    // Undoes the packing of conn_undo_position: 0x0000000200000005 splits into 5 records and
    // savepoint 2. The shift is done unsigned so that no sign bits are drawn in.
    txn_rollback_to_savepoint(&connection->txn, static_cast<uint32_t>(start & 0xffffffff),
                              static_cast<int32_t>(static_cast<uint64_t>(start) >> 32));
  }
  conn_end_atomic_op(connection, saved);
}

void conn_defer_atomic_rollback(Connection* connection, int64_t saved) {
  // The start is saved before conn_end_atomic_op overwrites it with the outer operation's. The
  // rollback is not done here, only noted.
  connection->pending_rollback = connection->atomic_start;
  uint32_t idle = CONN_REQUEST_IDLE;
  // The state changes only if the connection is idle. Any other state, such as a disconnect
  // already under way, stays as it is, and the failed exchange is ignored on purpose.
  connection->request_state.compare_exchange_strong(idle, 1, std::memory_order_acq_rel);
  conn_end_atomic_op(connection, saved);
}

// ---- Row counts, marks, texts ------------------------------------------------------------------

void conn_set_row_counts(Connection* connection, int32_t statement_count, int32_t to_report) {
  connection->statement_row_count = statement_count;
  connection->row_count_to_report = to_report;
}

// Leaves statement_row_count alone; conn_set_all_row_counts is the one that sets all three.
void conn_reset_row_counts(Connection* connection, int32_t value) {
  connection->row_count_reported = value;
  connection->row_count_to_report = value;
}

void conn_set_all_row_counts(Connection* connection, int32_t value) {
  connection->statement_row_count = value;
  conn_reset_row_counts(connection, value);
}

// A new request starts with -1 in both report fields, while the last statement's own count stays
// readable.
void conn_begin_request(Connection* connection) { conn_reset_row_counts(connection, -1); }

// Returns 1 when the variables' heap is gone, also if there was none, and 0 when it has to stay:
// while it is nested, while variables are pinned, or while any cursor is in the connection's list.
int conn_try_free_variables(Connection* connection) {
  if (connection->statement_heap.ref.heap == 0) return 1;
  if (connection->statement_heap.nesting != 0 || connection->variable_pins != 0 || connection->cursor_list != nullptr) {
    return 0;
  }
  scope_destroy_heap_slot(connection, &connection->statement_heap);
  return 1;
}

void conn_clear_message(Connection* connection) {
  if (connection->message_buffer != nullptr) connection->message_buffer[0] = '\0';
}

void conn_set_ext_text(Connection* connection, const char* text) {
  mem_free(connection->ext_text);
  connection->ext_text = copy_text(text);
}

void conn_set_ext_text2(Connection* connection, const char* text) {
  // The first text has precedence: while it is set, the second is neither replaced nor cleared.
  if (connection->ext_text != nullptr) return;
  mem_free(connection->ext_text2);
  connection->ext_text2 = copy_text(text);
}

void conn_clear_dtc(Connection* connection) {
  connection->dtc_transaction = nullptr;
  connection->dtc_enlisted.store(0, std::memory_order_release);
  connection->txn_mark_clear = 0;
}

void conn_set_dtc(Connection* connection, void* transaction) {
  connection->dtc_transaction = transaction;
  // The flag is stored after the pointer and with release, so a thread that reads 1 with acquire
  // also sees the transaction. A null transaction leaves the connection marked as not enlisted.
  connection->dtc_enlisted.store(transaction != nullptr ? 1 : 0, std::memory_order_release);
  connection->txn_mark_clear = 0;
}

void conn_reset_txn_marks(Connection* connection) {
  connection->txn_mark = 0;
  connection->txn_mark_clear = 1;
}

void conn_clear_dtc_fields(Connection* connection) { conn_clear_dtc(connection); }

void conn_mark_txn_ended(Connection* connection) { connection->txn_mark = 1; }

void conn_flag_slot_dtc(Connection* connection) {
  if (connection->slot != nullptr) conn_slot_flag_dtc(connection->slot);
}

// Returns room for the caller to fill with the data that identifies the transaction; mode says
// what to do once its outcome is known. The connection owns the buffer.
void* conn_alloc_outcome_buffer(Connection* connection, uint32_t size, uint32_t mode) {
  // The earlier buffer goes first, so after size 0 or a failed allocation the connection has no
  // buffer, and conn_finish_pending_outcome then has nothing to ask.
  conn_free_outcome_buffer(connection);
  if (size == 0) return nullptr;
  void* buffer = mem_alloc(size);
  if (buffer == nullptr) return nullptr;
  connection->commit_buffer = buffer;
  connection->commit_buffer_size = size;
  connection->commit_buffer_value = mode;
  return buffer;
}

void conn_free_outcome_buffer(Connection* connection) {
  mem_free(connection->commit_buffer);
  connection->commit_buffer = nullptr;
  connection->commit_buffer_size = 0;
  connection->commit_buffer_value = 0;
}

// Asks how a distributed transaction ended, using the data kept in the buffer, and ends the local
// one to match. The buffer is freed on the way out, so a repeated call returns at once.
void conn_finish_pending_outcome(Connection* connection) {
  if (connection->commit_buffer == nullptr) return;
  bool not_committed = true;
  const int answered =
      dtc_query_outcome(static_cast<const uint8_t*>(connection->commit_buffer), connection->commit_buffer_size,
                        &not_committed, dtc_outcome_timeout_ms());
  TxnConnection* txn = &connection->txn;
  char id[16];
  std::snprintf(id, sizeof(id), "%u", conn_slot_hash(connection));
  char text[300];
  if (answered == 0) {
    if (!dtc_outcome_failure_tolerated()) {
      // Nobody can say how the transaction ended: neither ending it here nor leaving it
      // behind a connection that goes is sound, so the server stops.
      msg_format(MSG_DTC_OUTCOME_UNKNOWN_STOP, text, sizeof(text), id);
      msg_print_line(text);
      fatal_system_error(nullptr, ERR_FATAL_OUT_OF_MEMORY);
    }
    msg_format(MSG_DTC_OUTCOME_UNKNOWN_ROLLED_BACK, text, sizeof(text), id);
    msg_print_line(text);
    if (dtc_connection_prepared(txn)) dtc_settle_prepared(txn, false);
    else txn_rollback(txn);
    conn_free_outcome_buffer(connection);
    return;
  }
  const uint32_t mode = connection->commit_buffer_value;
  // A commit is carried out in any mode but CONN_OUTCOME_LEARN_ONLY, a rollback only with
  // CONN_OUTCOME_SETTLE. So with CONN_OUTCOME_LEARN_ONLY both are false, whatever the answer, and
  // the transaction is left as it is.
  const bool commit = !not_committed && mode != CONN_OUTCOME_LEARN_ONLY;
  const bool roll_back = not_committed && mode == CONN_OUTCOME_SETTLE;
  // A prepared distributed transaction ends whole, with its enlistment; any other at the
  // connection's nesting level.
  if (commit || roll_back) {
    if (dtc_connection_prepared(txn)) dtc_settle_prepared(txn, commit);
    else if (commit) txn_commit_nested(txn);
    else txn_rollback(txn);
  }
  conn_free_outcome_buffer(connection);
}

void conn_end_distributed(Connection* connection, bool keep_transaction) {
  TxnConnection* txn = &connection->txn;
  DtcEnlistment* e = txn->enlistment;
  if (e == nullptr) return;
  // A prepared transaction cannot be ended by a local decision; its outcome has to be asked for
  // first.
  if (e->prepared.load()) {
    // ConnectionDtcServices::prepared may have filled the buffer already, and then that one is
    // used. Otherwise it is made from the enlistment's own copy of the data.
    if (connection->commit_buffer == nullptr) {
      void* buffer = conn_alloc_outcome_buffer(connection, e->prepare_info_size, CONN_OUTCOME_SETTLE);
      if (buffer != nullptr) std::memcpy(buffer, e->prepare_info, e->prepare_info_size);
    }
    conn_finish_pending_outcome(connection);
    // Settling may have ended the enlistment, so the old pointer is not used again before it is
    // read anew.
    e = txn->enlistment;
    if (e == nullptr) return;
  }
  if (!keep_transaction && dtc_end_enlistment(txn)) return;
  // Kept (or prepared with nothing to ask with): the enlistment goes, never left pointing
  // at a connection that ends.
  dtc_release_enlistment(e);
}

Connection* conn_of_transaction(const TxnConnection* txn) {
  if (txn == nullptr) return nullptr;
  // The whole slot table is walked, across databases, and the address of each connection's
  // embedded transaction is compared. A connection that sits in no slot is not found, and the
  // result is null.
  for (ConnectionSlot* slot = conn_slot_table_first(); slot != nullptr; slot = conn_slot_table_next(slot)) {
    Connection* c = slot->connection;
    if (c != nullptr && &c->txn == txn) return c;
  }
  return nullptr;
}

void ConnectionDtcServices::mark_pending_decision(TxnConnection* c) {
  // The coordinator's own threads are no tasks of the engine and cannot take the slot's
  // lock: there the mark is set when the prepare is delivered (an engine worker runs that).
  if (thr_current() == nullptr) return;
  if (Connection* connection = conn_of_transaction(c)) conn_flag_slot_dtc(connection);
}

bool ConnectionDtcServices::deliver_event(TxnConnection* c, uint8_t event) {
  Connection* connection = conn_of_transaction(c);
  ConnectionSlot* slot = connection != nullptr ? connection->slot : nullptr;
  if (slot == nullptr || (slot->flags.load(std::memory_order_acquire) & SLOT_FLAG_CLOSED) != 0) return false;
  // The slot is flagged before the event is queued, so whoever handles the prepare finds the mark
  // already set.
  if (event == SLOT_EVENT_DTC_PREPARE) conn_flag_slot_dtc(connection);
  // The slot lets the coordinator's thread go once the event is queued (conn_signal_dtc).
  slot->on_session_event(event);
  return true;
}

// Returns the level that was in force before, or -1 when the transaction has no connection or the
// level is negative.
int16_t ConnectionDtcServices::set_isolation(TxnConnection* c, int16_t level) {
  Connection* connection = conn_of_transaction(c);
  if (connection == nullptr || level < 0) return -1;
  return static_cast<int16_t>(conn_set_isolation(connection, static_cast<uint32_t>(level)) & 0xffff);
}

void ConnectionDtcServices::prepared(TxnConnection* c, const uint8_t* info, uint32_t size) {
  Connection* connection = conn_of_transaction(c);
  if (connection == nullptr || info == nullptr) return;
  // The data is copied into the connection's own buffer, so it no longer depends on the caller's
  // memory. With size 0 no buffer results and nothing is copied.
  void* buffer = conn_alloc_outcome_buffer(connection, size, CONN_OUTCOME_SETTLE);
  if (buffer != nullptr) std::memcpy(buffer, info, size);
}

void ConnectionDtcServices::outcome_reached(TxnConnection* c) {
  Connection* connection = conn_of_transaction(c);
  if (connection == nullptr) return;
  // The outcome is known, so the kept data goes; otherwise conn_finish_pending_outcome would ask
  // for it again when the connection ends.
  conn_free_outcome_buffer(connection);
  conn_clear_dtc_fields(connection);
}

namespace {
// Its address is handed to the distributed-transaction code, so the object has static lifetime.
ConnectionDtcServices g_dtc_services;
}  // namespace

void conn_install_dtc_services() { dtc_set_connection_services(&g_dtc_services); }

uint32_t conn_set_isolation(Connection* connection, uint32_t level) {
  const int number = bopt_number(BOPT_ISOLATION_LEVEL);
  // The option set holds the level when there is one; the connection's own field serves only
  // without it. A negative field reads as 0, so setting level 0 on it counts as no change and the
  // field stays negative.
  const uint32_t previous = connection->options != nullptr ? dbopt_set_value_word(connection->options, number)
                                                           : static_cast<uint32_t>(connection->isolation < 0 ? 0 : connection->isolation);
  if (previous != level) {
    if (connection->options != nullptr) {
      dbopt_set_value(&connection->options, number, level, OPTLEVEL_TEMPORARY, connection, false);
    } else {
      connection->isolation = static_cast<int8_t>(level);
    }
    TaskContext* task = thr_current_task();
    // The running task is refreshed only if it serves this very connection; a change made on
    // behalf of another one must not alter the caller's own settings.
    if (task != nullptr && task->connection == connection && connection->options != nullptr) {
      dbopt_apply_to_task(connection, task);
    }
  }
  return previous & 0xffff;
}

// Counterpart of conn_by_id, which hands back a connection with its slot locked.
void conn_release_slot_lock(Connection* connection) {
  if (connection->slot != nullptr) lock_release(&connection->slot->lock);
}

// ---- The request gate --------------------------------------------------------------------------

void conn_gate_enter(Connection* connection) {
  if (connection->database == nullptr || connection->database->modification_gate == nullptr) return;
  gate_enter(connection->database->modification_gate, connection);
}

void conn_gate_leave(Connection* connection) {
  if (connection->database == nullptr || connection->database->modification_gate == nullptr) return;
  gate_leave(connection->database->modification_gate, connection);
}

// ---- Other connections -------------------------------------------------------------------------

namespace {

// Ends `target`, the connection of `slot` while the slot has number `slot_number` (step 4
// of a drop): a live session is asked to end, a busy connection has its serving task
// cancelled, an idle one is disconnected here. Everything is decided under the slot's lock,
// after checking that the slot still holds the target: the target's own end (a session that
// closed meanwhile) deletes it only after taking that lock, so it cannot go away while
// looked at; one that ended already is left alone.
void end_other(ConnectionSlot* slot, Connection* target, uint32_t slot_number, bool keep_transaction,
               bool clients_only = false) {
  TaskContext* self = thr_current_task();
  if (slot == nullptr || target == nullptr) return;
  bool ask_session = false;
  bool disconnect_here = false;
  {
    QueueLockGuard g(&slot->lock);
    // The pointer alone is not enough, since a new connection can be given the address of a
    // deleted one. The slot number taken along with the pointer tells them apart.
    if (slot->connection != target || slot->number.load(std::memory_order_relaxed) != slot_number) return;
    if (clients_only && target->is_internal()) return;
    SessionStream* session = slot->session;
    TaskContext* busy = target->task.load(std::memory_order_acquire);
    // The connection may not name its task yet or any more; the slot's serving task is the second
    // place to look.
    if (busy == nullptr) busy = slot->serving_task;
    // A caller that runs on the target's own slot does not take this path.
    if (session != nullptr && (self == nullptr || self->connection_slot != slot)) {
      // The session ends: the drop event cancels a running request, and the session's end
      // lets the dispatcher disconnect (after this lock is given back: the event takes it).
      ask_session = true;
    } else if (busy != nullptr && busy != self) {
      // Running elsewhere: that request ends first (state 4, error 284 when it notices).
      target->request_state.store(CONN_REQUEST_DISCONNECTING, std::memory_order_release);
      // The state is set before the cancel, so the woken request already finds the reason.
      sched_cancel_task(busy);
    } else {
      // Idle: claimed here (state 4), so that no second drop disconnects it as well.
      uint32_t state = target->request_state.load(std::memory_order_acquire);
      // Of two drops that arrive here one wins the exchange; the other leaves disconnect_here
      // false and returns without touching the target.
      disconnect_here = state != CONN_REQUEST_DISCONNECTING &&
                        target->request_state.compare_exchange_strong(state, CONN_REQUEST_DISCONNECTING,
                                                                      std::memory_order_acq_rel);
    }
  }
  if (ask_session) {
    slot->on_session_event(SLOT_EVENT_DROP);
    return;
  }
  if (!disconnect_here) return;
  // The calling task takes on the target for the time of the disconnect, so that the work runs as
  // that connection. Afterwards its own is put back, or null if its own was the target, which has
  // just ended.
  Connection* previous = self != nullptr ? sched_set_connection(self, target) : nullptr;
  conn_finish_pending_outcome(target);
  conn_disconnect(target, keep_transaction);
  if (self != nullptr) sched_set_connection(self, previous == target ? nullptr : previous);
}

void raise_not_droppable(uint32_t number) {
  char id[16];
  std::snprintf(id, sizeof(id), "%u", number);
  char text[200];
  msg_format(MSG_CONNECTION_NOT_DROPPABLE, text, sizeof(text), id);
  err_set1(ERR_MESSAGE, text);
}

}  // namespace

uint32_t conn_drop_by_number(Connection* asking, uint32_t number) {
  Connection* target = conn_by_id(number);
  if (target == nullptr) {
    err_set(ERR_NO_CONNECTION);
    return ERR_NO_CONNECTION;
  }
  // What the drop needs of the target is read while its slot is locked: its end cannot
  // complete meanwhile.
  ConnectionSlot* slot = target->slot;
  const uint32_t slot_number = slot->number.load(std::memory_order_relaxed);
  // A connection cannot drop itself, nor one of another database.
  const bool refused = target == asking || target->database != asking->database;
  InternedName* user = refused ? nullptr : target->login_user_name;
  // The added reference keeps the name alive for the message after the slot's lock is given back,
  // when the target may already be ending.
  if (user != nullptr) name_add_ref(user);
  conn_release_slot_lock(target);
  if (refused) {
    raise_not_droppable(number);
    return ERR_MESSAGE;
  }
  char id[16];
  std::snprintf(id, sizeof(id), "%u", number);
  const char* asker = asking->login_user_name != nullptr ? name_text(asking->login_user_name) : "";
  char text[400];
  msg_format(MSG_CONNECTION_DROPPED, text, sizeof(text), asker, id, user != nullptr ? name_text(user) : "");
  msg_print_line(text);
  if (user != nullptr) name_release(user);
  // The lock is free at this point, so end_other gets the number read earlier and checks again
  // that the slot still holds the same target.
  end_other(slot, target, slot_number, false);
  return ERR_SUCCESS;
}

uint32_t srv_drop_connection_statement(Connection* connection, uint32_t number) {
  if (connection == nullptr) {
    err_set(ERR_NO_CONNECTION);
    return ERR_NO_CONNECTION;
  }
  if (!auth_has_authority(AUTH_DBA | AUTH_CONNECTION_DBA, true)) {
    raise_not_droppable(number);
    return ERR_MESSAGE;
  }
  // The drop runs in the database's exclusive section, outside any definition bracket.
  TaskContext* task = thr_current_task();
  // The section is entered only if the task is not in it already, and then left here; a caller
  // that was inside keeps its own nesting.
  const bool entered = task != nullptr && task->exclusive_nesting == 0;
  if (entered) sched_enter_engine(task, 0, 0);
  const uint32_t result = conn_drop_by_number(connection, number);
  if (entered) sched_leave_engine(task);
  return result;
}

void conn_drop_all_in_database(Database* database, Connection* keep, bool keep_transaction) {
  if (database == nullptr) return;
  ConnectionSlot* slot = conn_slot_first(database->number);
  while (slot != nullptr) {
    // The successor is taken before the current connection is ended, because its slot may leave
    // the chain with it.
    ConnectionSlot* next = conn_slot_next(slot);
    const uint32_t slot_number = slot->number.load(std::memory_order_acquire);
    // Read without the lock: end_other checks under it that the slot still holds it.
    Connection* c = slot->connection;
    // The last argument limits this to client connections, a test end_other makes under the lock.
    // keep_transaction matters only for idle ones that are disconnected here.
    if (c != nullptr && c != keep) end_other(slot, c, slot_number, keep_transaction, true);
    slot = next;
  }
}

bool conn_user_in_use(Database* database, uint32_t user_id, bool include_own, const Connection* own) {
  if (database == nullptr) return false;
  for (ConnectionSlot* s = conn_slot_first(database->number); s != nullptr; s = conn_slot_next(s)) {
    const Connection* c = s->connection;
    if (!live_client(c) || (!include_own && c == own)) continue;
    // While a connection runs as another user, the one it logged in with is in saved_login_user,
    // and that is the user counted as in use.
    const CatalogUser* login = c->user_switched != 0 ? c->saved_login_user : c->login_user;
    if (login != nullptr && db_user_id_of(login) == user_id) return true;
  }
  return false;
}

bool conn_any_open_transaction(Database* database) {
  if (database == nullptr) return false;
  for (ConnectionSlot* s = conn_slot_first(database->number); s != nullptr; s = conn_slot_next(s)) {
    const Connection* c = s->connection;
    if (!live_client(c)) continue;
    // A transaction counts as open only once it has undo records; an undo log that is still empty
    // does not.
    if (c->txn.undo != nullptr && c->txn.undo->record_count() != 0) return true;
  }
  return false;
}

void conn_set_table_use_test(ConnTableUseTest test) { g_table_use_test.store(test, std::memory_order_release); }

bool conn_table_in_use_elsewhere(Database* database, Connection* connection, const void* table) {
  // Loaded once, so the whole walk uses the same test even if another is installed meanwhile.
  const ConnTableUseTest test = g_table_use_test.load(std::memory_order_acquire);
  if (database == nullptr || test == nullptr) return false;
  for (ConnectionSlot* s = conn_slot_first(database->number); s != nullptr; s = conn_slot_next(s)) {
    // Under the slot's lock the connection cannot be deleted while its list is read.
    QueueLockGuard hold(&s->lock);
    Connection* c = s->connection;
    if (c == connection || !live_client(c)) continue;
    // The test runs while the slot's lock is held, so it should be short and must not take that
    // lock itself.
    if (test(c, table)) return true;
  }
  return false;
}

// Reports the first other live client found. On true the caller receives a reference to the name
// and has to release it, but the name can be null if that connection has none. On false the output
// is not written.
bool conn_other_user_in_database(Database* database, Connection* connection, InternedName** name) {
  if (database == nullptr) return false;
  for (ConnectionSlot* s = conn_slot_first(database->number); s != nullptr; s = conn_slot_next(s)) {
    // Under the slot's lock the connection and its name cannot go while they are read.
    QueueLockGuard hold(&s->lock);
    Connection* c = s->connection;
    if (c == connection || !live_client(c)) continue;
    InternedName* user = c->login_user_name;
    if (user != nullptr) name_add_ref(user);
    *name = user;
    return true;
  }
  return false;
}
