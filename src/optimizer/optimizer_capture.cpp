// Optimizer capture rows (see optimizer_capture.h).
#include "optimizer/optimizer_capture.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "catalog/catalog_interface.h"
#include "catalog/catalog_row.h"
#include "catalog/database_flags.h"
#include "catalog/database_object.h"
#include "catalog/option_descriptors.h"
#include "catalog/option_set.h"
#include "catalog/system_tables.h"
#include "catalog/table_def.h"
#include "optimizer/join_table.h"
#include "optimizer/optimizer.h"
#include "optimizer/planner.h"
#include "runtime/connection_services.h"
#include "runtime/console_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/task.h"
#include "values/collation.h"

namespace {

// The base objects answer until other services are installed. The pointers beside them are not
// null at any time, because the setters turn a null argument back into the base object, so callers
// use them without a test.
OptcapConnectionServices g_base_connection_services;
OptcapConnectionServices* g_connection_services = &g_base_connection_services;
OptcapTextServices g_base_text_services;
OptcapTextServices* g_text_services = &g_base_text_services;

// Indexed by the OPTCAP_ table constants, as are last_id and last_row of DatabaseCapture. The
// order here must match those constants, or rows would go to the wrong table under another table's
// counter.
constexpr uint32_t kTableIds[DB_CAPTURE_TABLE_COUNT] = {
    SYSTAB_CAPTURE_STATEMENTS, SYSTAB_CAPTURE_VALUES,       SYSTAB_CAPTURE_BLOCKS,
    SYSTAB_CAPTURE_ESTIMATES,  SYSTAB_CAPTURE_BLOCK_TABLES, SYSTAB_CAPTURE_ORDERS};

// The argument of error 318 when the database has no capture tables.
constexpr const char* kNoCaptureTablesText = "optimizer capture tables";

// The cells hold integers, so a double goes in as its bit pattern, not rounded: 1.0 is stored as
// 0x3FF0000000000000. A reader has to copy the bits back to get the figure.
int64_t double_cell(double value) {
  int64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The error of a capture write is the capture's own: the statement being recorded goes on.
// An error pending before the write is never touched.
class CaptureErrorScope {
 public:
  // Samples the error state on entry, so an instance must be constructed before the first call
  // whose error it is to swallow.
  CaptureErrorScope() : had_error_(err_pending()) {}
  ~CaptureErrorScope() {
    // With an error pending on entry nothing is cleared, even if the capture failed too: the two
    // can't be told apart here, and the statement's own error must survive.
    if (!had_error_ && err_pending()) err_clear();
  }
  bool had_error() const { return had_error_; }
  // Drops the capture's own error so far (a text that could not be made is left out).
  void drop() {
    if (!had_error_ && err_pending()) err_clear();
  }

 private:
  bool had_error_;
};

// Holds the capture latch of one database for a scope. The same task takes it again while holding
// it (record_usable calls optcap_load_ids, and an order description writes rows of its own), so
// the latch has to allow nested acquisition. Writers declare the error scope first, so the latch
// is released before the error is cleared.
class LatchHold {
 public:
  explicit LatchHold(Database* db) : db_(db) { optcap_latch_acquire(db_); }
  ~LatchHold() { optcap_latch_release(db_); }
  LatchHold(const LatchHold&) = delete;
  LatchHold& operator=(const LatchHold&) = delete;

 private:
  Database* db_;
};

// The common start of every writer (under the latch): whether the record may write.
bool record_usable(OptcapStatement* r) {
  if (r == nullptr || r->database == nullptr) return false;
  // optcap_clear_tables raises the generation, after which the row numbers kept in this record
  // name removed rows. A record started in generation 3 is dropped once the database is at 4.
  // Abandoning is permanent for the record, so later calls stop here.
  if (r->abandoned || r->generation != r->database->capture.generation) {
    r->abandoned = true;
    return false;
  }
  // The counters are read lazily, at first use and again after a clear. They must be right before
  // insert_row derives a number from them.
  if (!r->database->capture.loaded) optcap_load_ids(r->database);
  return !r->abandoned;
}

// Inserts a new row of capture table t numbered last id + 1 (`assign` fills the other
// cells); the row number, or 0 when the insert failed (the record is then abandoned).
template <typename Assign>
uint32_t insert_row(OptcapStatement* r, uint32_t t, bool numbered, Assign assign) {
  // The caller must hold the latch: the number is read here and the counter moves only after the
  // write, so two unlatched writers could take the same number.
  DatabaseCapture& c = r->database->capture;
  CatalogRowCursor cursor(r->database, kTableIds[t], true);
  if (!cursor.usable()) {
    r->abandoned = true;
    return 0;
  }
  // With last_id at 41 the new row is 42. An unnumbered table (OPTCAP_VALUES) has no such cell,
  // and its `assign` fills column 0 itself.
  const uint32_t id = numbered ? c.last_id[t] + 1 : 0;
  if (numbered) cursor.set_number(0, id);
  assign(cursor);
  if (!cursor.write(true, id)) {
    r->abandoned = true;
    return 0;
  }
  // The counter advances only after a successful write, so a failed insert uses up no number.
  if (numbered) {
    c.last_id[t] = id;
    c.last_row[t] = cursor.row_id();
  }
  // Unnumbered rows answer 1, since 0 is kept for failure.
  return numbered ? id : 1;
}

// Updates the row of capture table t numbered `id`.
template <typename Assign>
void update_row(OptcapStatement* r, uint32_t t, uint32_t id, Assign assign) {
  // Zero means the record has no such row yet. That is no failure, so the record stays usable.
  if (id == 0) return;
  CatalogRowCursor cursor(r->database, kTableIds[t], true);
  // A row that can't be found again means the record no longer matches the table, so it gives up
  // instead of inserting a substitute.
  if (!cursor.usable() || !cursor.key(0, id) || cursor.fetch() != 1) {
    r->abandoned = true;
    return;
  }
  assign(cursor);
  if (!cursor.write(false, id)) r->abandoned = true;
}

void set_text(CatalogRowCursor& cursor, uint32_t column, const std::string& text) {
  cursor.set_text(column, text.data(), uint32_t(text.size()));
}

// The correlation name wins, as it tells apart two uses of one table. Without it only a base table
// has a name; for other planners the answer is null and the caller leaves the cell unset.
const char* table_name_of(JoinTable* t) {
  if (t->correlation != nullptr) return t->correlation;
  if (t->table_planner != nullptr && t->table_planner->planner_kind() == PLANNER_KIND_TABLE) {
    TableDef* def = static_cast<TablePlanner*>(t->table_planner)->table;
    if (def != nullptr) return def->name_text();
  }
  return nullptr;
}

}  // namespace

// ---- Service seams ------------------------------------------------------------------------------

OptcapSession* OptcapConnectionServices::session(Connection*) { return nullptr; }

// Zero stands for "no connection", "no services" and "no option set" alike. Callers that test for
// exactly 1 therefore treat all of these as off.
uint32_t OptcapConnectionServices::option_word(Connection* connection, int builtin_index) {
  if (connection == nullptr || !conn_services_installed()) return 0;
  const OptionSet* set = conn_option_set(connection);
  return set != nullptr ? dbopt_set_value_word(set, bopt_number(builtin_index)) : 0;
}

// The base can't change an option. optcap_capture_statement ignores the answer and switches the
// session off as well, so its limit takes effect either way.
bool OptcapConnectionServices::set_option_word(Connection*, int, uint32_t) { return false; }

uint32_t OptcapConnectionServices::user_id(Connection* connection) {
  return connection != nullptr && conn_services_installed() ? conn_user_id(connection) : 0;
}

uint32_t OptcapConnectionServices::slot_number(Connection* connection) {
  return connection != nullptr && conn_services_installed() ? conn_services()->slot_number(connection) : 0;
}

uint32_t OptcapConnectionServices::flags_word(Connection* connection) {
  return connection != nullptr && conn_services_installed() ? conn_flags_word(connection) : 0;
}

// The base ignores the connection and tests the error state that err_pending sees.
bool OptcapConnectionServices::error_pending(Connection*) { return err_pending(); }

Connection* OptcapConnectionServices::current() {
  TaskContext* task = thr_current_task();
  return task != nullptr ? task->connection : nullptr;
}

// Only the pointer is kept, so the installed object must outlive its use. Null goes back to the
// base answers.
void optcap_set_connection_services(OptcapConnectionServices* services) {
  g_connection_services = services != nullptr ? services : &g_base_connection_services;
}
OptcapConnectionServices* optcap_connection_services() { return g_connection_services; }

// With the base text services a statement row is still written, but without its text and with hash
// 0, and an estimate row gets neither of its decision texts.
bool OptcapTextServices::statement_text(StatementRecord*, std::string*) { return false; }
void OptcapTextServices::describe_order(JoinGroup*, JoinMember*, OptcapStatement*) {}

void optcap_set_text_services(OptcapTextServices* services) {
  g_text_services = services != nullptr ? services : &g_base_text_services;
}
OptcapTextServices* optcap_text_services() { return g_text_services; }

// ---- Sessions and records -----------------------------------------------------------------------

void optcap_session_init(OptcapSession* session, Connection* connection) {
  session->connection = connection;
  // Both bits are needed for capturing. Reaching the statement limit takes ENABLED away again.
  session->flags = OPTCAP_SESSION_ENABLED | OPTCAP_SESSION_READY;
}

bool optcap_capture_statement(OptcapSession* session) {
  constexpr uint32_t both = OPTCAP_SESSION_ENABLED | OPTCAP_SESSION_READY;
  // The tests that need no latch come first, so a connection that doesn't capture pays little for
  // each statement.
  if (session == nullptr || (session->flags & both) != both) return false;
  OptcapConnectionServices* cs = optcap_connection_services();
  Connection* c = session->connection;
  if (cs->option_word(c, BOPT_OPTIMIZER_CAPTURE) != 1) return false;
  TaskContext* task = thr_current_task();
  Database* db = task != nullptr ? task->database : nullptr;
  if (db == nullptr || (db->capability_word() & DBCAP_CAPTURE) == 0) return false;
  const uint32_t limit = cs->option_word(c, BOPT_CAPTURE_STATEMENT_LIMIT);
  uint32_t captured = 0;
  {
    // This block ends before the limit is acted on, so the latch is not held while the option is
    // set and the console line is written.
    CaptureErrorScope errors;
    LatchHold hold(db);
    if (!db->capture.loaded) optcap_load_ids(db);
    captured = db->capture.last_id[OPTCAP_STATEMENTS];
  }
  // The highest row number is compared, not a count of rows. With a limit of 100, a last number of
  // 99 lets one more statement in as row 100, and the next one is refused. A limit of 0 refuses
  // the first.
  if (captured >= limit) {
    // The option goes off for the connection (the session too, should the option not be
    // settable), so the line is printed once.
    (void)cs->set_option_word(c, BOPT_OPTIMIZER_CAPTURE, 0);
    session->flags &= ~OPTCAP_SESSION_ENABLED;
    if (console_services_installed()) {
      char line[160];
      std::snprintf(line, sizeof line, OPTCAP_LIMIT_LINE, cs->slot_number(c), limit);
      gui_console_write_line(line);
    }
    return false;
  }
  // Statements of internal work (undo, closing) and explained or compiled-only statements
  // are not recorded.
  const uint32_t flags = cs->flags_word(c);
  // The second test looks at bits 11 and 13 of the same word, so together the tests cover the mask
  // 0x280C.
  if ((flags & 0xC) != 0 || ((flags >> 8) & 0x28) != 0) return false;
  // Not while the database closes or is closed, nor in open modes 2 (read-only) and 3.
  const uint32_t state = db->state.load(std::memory_order_acquire);
  if (state != DBSTATE_RUNNING) return false;
  if ((db->run_flags.load(std::memory_order_relaxed) & (DBRUN_READONLY_MODE | DBRUN_MODE3)) != 0) return false;
  // An error already pending would make the writers' own failures indistinguishable from it, so no
  // record is started.
  return !cs->error_pending(c);
}

void optcap_statement_init(OptcapStatement* record, OptcapSession* session) {
  *record = OptcapStatement{};
  record->session = session;
  TaskContext* task = thr_current_task();
  record->database = task != nullptr ? task->database : nullptr;
  if (record->database == nullptr) {
    // Without a database there is nowhere to write, so the record starts out abandoned.
    record->abandoned = true;
    return;
  }
  // The generation is read under the latch because optcap_clear_tables changes it while holding
  // the latch. A clear that comes later is then seen as a difference in record_usable.
  LatchHold hold(record->database);
  record->generation = record->database->capture.generation;
}

// Returns a record the caller owns and releases with optcap_free_statement. Null is an ordinary
// answer, meaning that the statement isn't captured, and the writers accept it and do nothing.
OptcapStatement* optcap_new_statement_for_current() {
  OptcapConnectionServices* cs = optcap_connection_services();
  Connection* c = cs->current();
  OptcapSession* session = c != nullptr ? cs->session(c) : nullptr;
  if (session == nullptr || !optcap_capture_statement(session)) return nullptr;
  auto* record = new (std::nothrow) OptcapStatement();
  if (record == nullptr) return nullptr;  // capture is advice: no record, no rows
  optcap_statement_init(record, session);
  return record;
}

void optcap_free_statement(OptcapStatement* record) { delete record; }

bool optcap_store_plans_on(Connection* connection) {
  return optcap_connection_services()->option_word(connection, BOPT_CAPTURE_STORE_PLANS) == 1;
}

OptcapStatement* optcap_record_of(QueryOptimizer* optimizer) {
  return optimizer != nullptr ? optimizer->capture : nullptr;
}

// ---- Writers ------------------------------------------------------------------------------------

uint32_t optcap_text_hash(const char* text, size_t length, const Collation* collation) {
  uint32_t h = 0;
  // Counts only the letters and digits hashed, not the position in the text, so differences in
  // spacing, punctuation and letter case leave the hash unchanged.
  uint32_t i = 0;
  for (size_t k = 0; k < length; ++k) {
    const auto b = static_cast<uint8_t>(text[k]);
    uint8_t bits;
    uint8_t folded;
    if (collation != nullptr) {
      bits = collation->class_bits[b];
      folded = collation->upper_map[b];
    } else {
      // Without a collation only ASCII letters and digits count; bytes from 128 up are skipped.
      const bool alpha = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
      bits = alpha ? CPT_CLASS_LETTER : (b >= '0' && b <= '9') ? CPT_CLASS_DIGIT : 0;
      folded = (b >= 'a' && b <= 'z') ? uint8_t(b - 32) : b;
    }
    if ((bits & (CPT_CLASS_LETTER | CPT_CLASS_DIGIT)) == 0) continue;
    // The shift runs 1, 2, ... 23, then 0 and 1 again. At most 23 places keep an 8-bit value
    // inside the 32-bit word. For "a b" the steps are 65 << 1 = 130 and 66 << 2 = 264, which
    // combine to 394; "AB" gives the same.
    h ^= uint32_t(folded) << ((i + 1) % 24);
    ++i;
  }
  return h;
}

void optcap_write_statement(OptcapStatement* r, StatementRecord* tree) {
  if (r == nullptr) return;
  CaptureErrorScope errors;
  std::string text;
  // The text is made before the latch is taken, so other writers don't wait for it. A text that
  // came with an error counts as missing.
  const bool has_text = optcap_text_services()->statement_text(tree, &text) && !err_pending();
  errors.drop();
  // After the drop, an error can only be pending if it was there on entry. The statement has then
  // failed and gets no row.
  if (err_pending()) return;
  LatchHold hold(r->database);
  if (!record_usable(r)) return;
  OptcapConnectionServices* cs = optcap_connection_services();
  Connection* c = r->session != nullptr ? r->session->connection : nullptr;
  const uint32_t hash = has_text ? optcap_text_hash(text.data(), text.size(), r->database->collation) : 0;
  const uint32_t id = insert_row(r, OPTCAP_STATEMENTS, true, [&](CatalogRowCursor& cur) {
    cur.set_number(1, int64_t(cat_iface_now_stamp()));
    cur.set_number(2, cs->user_id(c));
    // Only the low 16 bits are stored, so slot 65537 would appear as 1.
    cur.set_number(3, cs->slot_number(c) & 0xFFFF);
    cur.set_number(4, hash);
    if (has_text) set_text(cur, 5, text);
  });
  if (id != 0) {
    // Blocks, values and order rows written later refer to this number, and those writers do
    // nothing while it is 0.
    r->statement_id = id;
    r->statement_row = r->database->capture.last_row[OPTCAP_STATEMENTS];
  }
}

void optcap_restart_statement(OptcapStatement* r, StatementRecord* tree) {
  if (r == nullptr) return;
  // Forgets the block, estimate and value state of the previous run, so that new rows hang on the
  // new statement row. Clearing the last expression makes the first value row carry its text
  // again.
  r->block_id = 0;
  r->estimate_id = 0;
  r->estimate_row = CatalogRowId{0, 0xFF};
  r->sequence = 0;
  r->has_expression = false;
  r->last_expression.clear();
  optcap_write_statement(r, tree);
}

void optcap_write_statement_text(OptcapStatement* r, StatementRecord* tree) {
  if (r == nullptr) return;
  CaptureErrorScope errors;
  std::string text;
  // Returning here with an error is fine: the scope's destructor clears it unless it was pending
  // before.
  if (!optcap_text_services()->statement_text(tree, &text) || err_pending()) return;
  LatchHold hold(r->database);
  if (!record_usable(r)) return;
  // Adds a second text, in cell 6, to the row optcap_write_statement made. With no such row
  // statement_id is 0 and update_row does nothing.
  update_row(r, OPTCAP_STATEMENTS, r->statement_id, [&](CatalogRowCursor& cur) { set_text(cur, 6, text); });
}

void optcap_write_plan(OptcapStatement* r, const std::string& plan_text, const std::string& plan_xml) {
  // The store-plans option is read at each call, so a change of it during the statement takes
  // effect here.
  if (r == nullptr || r->session == nullptr || !optcap_store_plans_on(r->session->connection)) return;
  CaptureErrorScope errors;
  LatchHold hold(r->database);
  if (!record_usable(r)) return;
  update_row(r, OPTCAP_STATEMENTS, r->statement_id, [&](CatalogRowCursor& cur) {
    set_text(cur, 7, plan_text);
    set_text(cur, 8, plan_xml);
  });
}

void optcap_write_expression(OptcapStatement* r, int64_t value, const char* expression_text) {
  if (r == nullptr) return;
  CaptureErrorScope errors;
  LatchHold hold(r->database);
  if (!record_usable(r) || r->statement_id == 0) return;
  // The text is written only when it differs from the last one written. Two rows for the same
  // expression give the text in the first and an unset cell in the second. A row without text in
  // between doesn't reset this, as last_expression keeps its value.
  const bool write_text =
      expression_text != nullptr && !(r->has_expression && r->last_expression == expression_text);
  const uint32_t sequence = r->sequence + 1;
  const uint32_t ok = insert_row(r, OPTCAP_VALUES, false, [&](CatalogRowCursor& cur) {
    cur.set_number(0, r->statement_id);
    cur.set_number(1, sequence);
    cur.set_number(2, value);
    if (write_text) cur.set_text(3, expression_text, uint32_t(std::strlen(expression_text)));
  });
  if (ok == 0) return;
  // The sequence moves on only after the insert, so the value rows of a run are numbered 1, 2, 3
  // without gaps.
  r->sequence = sequence;
  if (write_text) {
    r->last_expression = expression_text;
    r->has_expression = true;
  }
}

void optcap_write_value(OptcapStatement* r, int64_t value) { optcap_write_expression(r, value, nullptr); }

void optcap_write_block(OptcapStatement* r, QueryBlockPlanner* block) {
  if (r == nullptr || block == nullptr) return;
  CaptureErrorScope errors;
  LatchHold hold(r->database);
  if (!record_usable(r) || r->statement_id == 0) return;
  const uint32_t id = insert_row(r, OPTCAP_BLOCKS, true, [&](CatalogRowCursor& cur) {
    cur.set_number(1, r->statement_id);
    cur.set_number(2, block->planner_flags);
  });
  // From here on table, estimate and order rows refer to this block, until the next block is
  // written.
  if (id != 0) r->block_id = id;
}

void optcap_write_block_tables(OptcapStatement* r, QueryBlockPlanner* block, const OptBitSet* tables) {
  if (r == nullptr || block == nullptr || block->tables == nullptr) return;
  CaptureErrorScope errors;
  LatchHold hold(r->database);
  if (!record_usable(r) || r->block_id == 0) return;
  OptListIter it;
  optlist_iter_start(&it, block->tables);
  while (OptElement* e = optlist_iter_next(&it)) {
    auto* t = static_cast<JoinTable*>(e);
    // A null set selects all tables of the block; otherwise a table is chosen by its position's
    // bit.
    if (tables != nullptr && !optbits_contains(tables, t->position)) continue;
    TableDef* def = nullptr;
    if (t->table_planner != nullptr && t->table_planner->planner_kind() == PLANNER_KIND_TABLE) {
      def = static_cast<TablePlanner*>(t->table_planner)->table;
    }
    const char* name = table_name_of(t);
    const uint32_t id = insert_row(r, OPTCAP_BLOCK_TABLES, true, [&](CatalogRowCursor& cur) {
      cur.set_number(1, r->block_id);
      if (def != nullptr) cur.set_number(2, def->id());
      cur.set_number(3, t->position);
      // Names are cut to 128 bytes, not characters.
      if (name != nullptr) cur.set_text(4, name, uint32_t(std::min<size_t>(std::strlen(name), 128)));
      // A negative row count means no figure, and the cell stays unset instead of holding a
      // misleading number.
      if (t->row_count >= 0.0) cur.set_number(5, double_cell(t->row_count));
    });
    // insert_row has abandoned the record by now, so going on would fail for each further table.
    // Rows already written stay.
    if (id == 0) return;
    t->capture_id = int32_t(id);
  }
}

void optcap_write_block_all(OptcapStatement* r, QueryBlockPlanner* block, const OptBitSet* tables) {
  if (r == nullptr || block == nullptr) return;
  // The block goes first because its number is what the table rows refer to. If its insert fails
  // the record is abandoned, so the tables can't end up under an earlier block.
  optcap_write_block(r, block);
  optcap_write_block_tables(r, block, tables);
}

namespace {

// Inserts the table-56 row of the group's current running figures (under the latch).
uint32_t insert_estimates(OptcapStatement* r, double rows, const PlanCost& cost) {
  // Leaves cell 2 unset, which optcap_write_estimates_and_decisions fills with its value. The rows
  // and costs are stored as bit patterns of doubles, the times after division by
  // OPTCAP_TIME_SCALE.
  return insert_row(r, OPTCAP_ESTIMATES, true, [&](CatalogRowCursor& cur) {
    cur.set_number(1, r->block_id);
    cur.set_number(3, double_cell(rows));
    cur.set_number(4, double_cell(double(cost.page_sum())));
    cur.set_number(5, double_cell(double(cost.read_time) / OPTCAP_TIME_SCALE));
    cur.set_number(6, double_cell(double(cost.write_time) / OPTCAP_TIME_SCALE));
    cur.set_number(7, double_cell(double(cost.cpu_time) / OPTCAP_TIME_SCALE));
  });
}

}  // namespace

void optcap_write_estimates(OptcapStatement* r, QueryBlockPlanner* block) {
  if (r == nullptr || block == nullptr) return;
  CaptureErrorScope errors;
  LatchHold hold(r->database);
  if (!record_usable(r) || r->block_id == 0) return;
  const uint32_t id = insert_estimates(r, double(block->rows), block->cost);
  if (id != 0) {
    // Order rows written after this refer to the new estimate row.
    r->estimate_id = id;
    r->estimate_row = r->database->capture.last_row[OPTCAP_ESTIMATES];
  }
}

void optcap_write_estimates_and_decisions(OptcapStatement* r, JoinGroup* group, JoinMember* last, int64_t value) {
  if (r == nullptr || group == nullptr || last == nullptr) return;
  CaptureErrorScope errors;
  // The latch is held across the description (it is taken again for each of its rows), so
  // the row number taken first is the one the description's rows refer to, and the row goes
  // in whole once its texts are known (one insert, no update of a growing table).
  LatchHold hold(r->database);
  if (!record_usable(r) || r->block_id == 0) return;
  DatabaseCapture& c = r->database->capture;
  const uint32_t id = c.last_id[OPTCAP_ESTIMATES] + 1;
  // Reserves the number for the duration of the description. With the last number at 10, the order
  // rows written by describe_order refer to estimate 11 before that row exists.
  c.last_id[OPTCAP_ESTIMATES] = id;
  r->estimate_id = id;
  // describe_order leaves its texts in the record, so those of the previous call must go first.
  r->decision_xml.clear();
  r->decision_text.clear();
  optcap_text_services()->describe_order(group, last, r);
  errors.drop();
  // The description can abandon the record through a failed order row. Leaving here keeps the
  // reserved number used, so no later estimate takes the number that the order rows already
  // written refer to.
  if (!record_usable(r) || err_pending()) return;
  c.last_id[OPTCAP_ESTIMATES] = id - 1;  // insert_row numbers it again
  PlanCost cost;
  // A join member has one running cost, not a breakdown. It is put in as read time, so it shows up
  // in cell 5 divided by OPTCAP_TIME_SCALE, with the precision of a float.
  cost.read_time = float(last->running_cost);
  const uint32_t written = insert_row(r, OPTCAP_ESTIMATES, true, [&](CatalogRowCursor& cur) {
    cur.set_number(1, r->block_id);
    cur.set_number(2, value);
    cur.set_number(3, double_cell(last->running_rows));
    cur.set_number(4, double_cell(double(cost.page_sum())));
    cur.set_number(5, double_cell(double(cost.read_time) / OPTCAP_TIME_SCALE));
    cur.set_number(6, double_cell(double(cost.write_time) / OPTCAP_TIME_SCALE));
    cur.set_number(7, double_cell(double(cost.cpu_time) / OPTCAP_TIME_SCALE));
    if (!r->decision_xml.empty()) set_text(cur, 8, r->decision_xml);
    if (!r->decision_text.empty()) set_text(cur, 9, r->decision_text);
  });
  if (written != 0) r->estimate_row = c.last_row[OPTCAP_ESTIMATES];
}

uint32_t optcap_write_order_row(OptcapStatement* r, const OptcapOrderRow& row) {
  if (r == nullptr) return 0;
  CaptureErrorScope errors;
  LatchHold hold(r->database);
  if (!record_usable(r) || r->statement_id == 0) return 0;
  // The row number goes back to the caller, which can pass it as `parent` of further rows; 0 means
  // that nothing was written.
  return insert_row(r, OPTCAP_ORDERS, true, [&](CatalogRowCursor& cur) {
    if (r->block_id != 0) cur.set_number(1, r->block_id);
    if (r->estimate_id != 0) cur.set_number(2, r->estimate_id);
    // Here a negative number means "none" and 0 is written, unlike the cells around it, where 0
    // leaves the cell unset.
    if (row.member_capture_id >= 0) cur.set_number(3, row.member_capture_id);
    if (row.parent != 0) cur.set_number(4, row.parent);
    cur.set_number(5, r->statement_id);
    if (row.member_name != nullptr) {
      cur.set_text(6, row.member_name, uint32_t(std::min<size_t>(std::strlen(row.member_name), 128)));
    }
    if (row.has_index) cur.set_number(7, row.index_id);
    if (row.join_method != 0) cur.set_number(8, row.join_method);
  });
}

// ---- The database's capture state ---------------------------------------------------------------

void optcap_latch_acquire(Database* db) { sched_latch_acquire(&db->capture.latch); }
void optcap_latch_release(Database* db) { sched_latch_release(&db->capture.latch); }

void optcap_load_ids(Database* db) {
  LatchHold hold(db);
  DatabaseCapture& c = db->capture;
  for (uint32_t t = 0; t < DB_CAPTURE_TABLE_COUNT; ++t) {
    c.last_id[t] = 0;
    c.last_row[t] = CatalogRowId{0, 0xFF};
    // The catalog cursors deliver rows in storage order: the highest number is looked for.
    CatalogRowCursor cursor(db, kTableIds[t], false);
    // An unreadable table keeps 0 as its last number.
    if (!cursor.usable()) continue;
    CatalogRow row;
    for (int at; (at = cursor.fetch()) == 1;) {
      cursor.row(&row);
      if (row.is_null(0)) continue;
      const auto id = uint32_t(row.number(0));
      // The comparison includes equality so that a row numbered 0 still sets last_row, and among
      // equal numbers the last in storage order wins. For OPTCAP_VALUES column 0 is the
      // statement's number, but that table's counter isn't used for numbering.
      if (id >= c.last_id[t]) {
        c.last_id[t] = id;
        c.last_row[t] = cursor.row_id();
      }
    }
  }
  c.loaded = true;
}

bool optcap_clear_tables(Database* db) {
  if (db == nullptr || (db->capability_word() & DBCAP_CAPTURE) == 0) {
    err_set1(ERR_NEEDS_NEWER_FORMAT, kNoCaptureTablesText);
    return false;
  }
  // A pending error would be mistaken below for one of the removal's own, so nothing is started.
  if (err_pending()) return false;
  LatchHold hold(db);
  DatabaseCapture& c = db->capture;
  // Makes the next writer read the tables again. If a removal below fails halfway, the rows left
  // over are then found and their numbers are not given out twice.
  c.loaded = false;
  for (uint32_t t = 0; t < DB_CAPTURE_TABLE_COUNT; ++t) {
    c.last_id[t] = 0;
    c.last_row[t] = CatalogRowId{0, 0xFF};
  }
  // Raised before the first removal, so records of running statements are dropped even if the
  // clearing stops partway.
  ++c.generation;
  // Rows referring to others go first.
  constexpr uint32_t order[] = {OPTCAP_VALUES, OPTCAP_ORDERS, OPTCAP_BLOCK_TABLES, OPTCAP_ESTIMATES,
                                OPTCAP_BLOCKS, OPTCAP_STATEMENTS};
  for (uint32_t t : order) {
    CatalogRowCursor cursor(db, kTableIds[t], true);
    if (!cursor.usable()) {
      // A caller that gets false must find an error, so one is raised if the cursor left none.
      if (!err_pending()) err_set(ERR_STATEMENT_TOO_COMPLEX);
      return false;
    }
    if (cursor.remove_all(0) < 0) return false;
  }
  return true;
}
