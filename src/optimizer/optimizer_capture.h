// Optimizer capture: while a connection has the optimizer_capture option on (and its
// database has the capture tables, DBCAP_CAPTURE), the optimizer records every statement it
// optimises in the capture tables 53 to 58 (catalog/system_tables.h):
//   53 one row per statement (text hash, regenerated text, later the plan),
//   54 per-statement values and expression texts (an expression equal to the previous one
//      of the statement is not written again),
//   55 one row per query block searched, 56 the block's estimates and the decision texts of
//      every join order the search reported, 57 one row per table of the block,
//   58 the join steps and members of each reported order, linked into a tree by their parent
//      row numbers (written by opt_describe_order, exec/optimizer_describe.h).
//
// A connection has one OptcapSession; each captured statement one OptcapStatement, owned by
// its QueryOptimizer. Rows are numbered from 1 per table (column 0 = last number + 1) and go
// in through the catalog's row cursors, in the connection's transaction.
//
// Consistency: every writer takes the database's capture latch; a record whose generation
// differs from the database's (the tables were emptied after the record was made) is
// abandoned and writes nothing more, so no row refers to a deleted statement. A failed
// insert abandons the record as well; capture never fails the statement it records (its own
// error is cleared, an error pending before it is left alone).
//
// What capture needs of the connection (its options, user, slot) and of plan output (the
// statement's text, the XML description of an order, the plan text) comes through the two
// service seams below; the server and the execution layer install them.
//
// Thread-safety: a session belongs to its connection's task, a record to its statement's;
// the database's DatabaseCapture is guarded by its latch.
#pragma once

#include <cstdint>
#include <string>

#include "values/table_cursor_services.h"

class Connection;
struct Database;
class JoinGroup;
struct OptBitSet;
class JoinMember;
class QueryBlockPlanner;
class QueryOptimizer;
struct StatementRecord;

// Session flags: both must be set for capture (a session is made with both).
inline constexpr uint32_t OPTCAP_SESSION_ENABLED = 0x1;
inline constexpr uint32_t OPTCAP_SESSION_READY = 0x2;
// Cost figures of table 56 columns 5 to 7 are milliseconds: the optimizer's microseconds
// divided by this scale.
inline constexpr double OPTCAP_TIME_SCALE = 1000.0;
// The console line printed once when a connection reaches the capture statement limit
// (printf form: the connection number and the limit).
inline constexpr const char* OPTCAP_LIMIT_LINE =
    "Optimizer capture turned off for connection %u: the capture statement limit (%u) was reached";
// Outcome values of table 56 column 2 for a reported join order: accepted or pruned in a
// group's search with the tables it depends on available (best-order slot 0), and the same
// in an outer join group's second search, which needs no table outside the group (slot 1).
// The plan takes one slot's best order per group, so a reader of the rows must know which
// search an order came from.
inline constexpr int64_t OPTCAP_ORDER_ACCEPTED = 1;
inline constexpr int64_t OPTCAP_ORDER_PRUNED = 2;
inline constexpr int64_t OPTCAP_ORDER_ACCEPTED_ALONE = 3;
inline constexpr int64_t OPTCAP_ORDER_PRUNED_ALONE = 4;

// Positions of the tables in DatabaseCapture (table id - 53).
inline constexpr uint32_t OPTCAP_STATEMENTS = 0;
inline constexpr uint32_t OPTCAP_VALUES = 1;
inline constexpr uint32_t OPTCAP_BLOCKS = 2;
inline constexpr uint32_t OPTCAP_ESTIMATES = 3;
inline constexpr uint32_t OPTCAP_BLOCK_TABLES = 4;
inline constexpr uint32_t OPTCAP_ORDERS = 5;

struct OptcapSession {
  Connection* connection = nullptr;
  uint32_t flags = 0;
};

struct OptcapStatement {
  OptcapSession* session = nullptr;
  Database* database = nullptr;
  bool abandoned = false;
  uint32_t generation = 0;
  CatalogRowId statement_row{0, 0xFF};
  uint32_t statement_id = 0;
  uint32_t block_id = 0;
  CatalogRowId estimate_row{0, 0xFF};
  uint32_t estimate_id = 0;
  uint32_t sequence = 0;           // table 54's last sequence number of the statement
  bool has_expression = false;     // whether last_expression holds a text
  std::string last_expression;     // the last expression text written to table 54
  std::string decision_xml;        // the two decision descriptions (table 56 columns 8, 9)
  std::string decision_text;
  uint32_t member_rows = 0;        // member rows of the last described order
};

// ---- Service seams --------------------------------------------------------------------------

// What capture reads of a connection. The base reads through the connection services
// (runtime/connection_services.h) and has no session and cannot change an option; the
// server installs the connection's own answers.
class OptcapConnectionServices {
 public:
  virtual ~OptcapConnectionServices() = default;
  // The connection's capture session; null: nothing is captured for it.
  virtual OptcapSession* session(Connection* connection);
  // A built-in option as a number (On = 1), 0 when it cannot be read.
  virtual uint32_t option_word(Connection* connection, int builtin_index);
  // Sets a built-in switch of the connection for the rest of its session; false when the
  // option could not be set.
  virtual bool set_option_word(Connection* connection, int builtin_index, uint32_t value);
  virtual uint32_t user_id(Connection* connection);
  virtual uint32_t slot_number(Connection* connection);
  virtual uint32_t flags_word(Connection* connection);
  // Whether the connection has an error pending from before the statement.
  virtual bool error_pending(Connection* connection);
  // The connection of the calling task (null without one).
  virtual Connection* current();
};
void optcap_set_connection_services(OptcapConnectionServices* services);
OptcapConnectionServices* optcap_connection_services();

// Texts capture takes from plan output. The base writes nothing (no text, no XML, no
// table-58 rows); the execution layer installs its own (exec/optimizer_describe.h).
class OptcapTextServices {
 public:
  virtual ~OptcapTextServices() = default;
  // The SQL text regenerated from a statement's tree; false when none.
  virtual bool statement_text(StatementRecord* tree, std::string* out);
  // Describes the order ending at `last` of a group being searched (opt_describe_order):
  // table-58 rows, and the XML into record->decision_xml when plans are stored.
  virtual void describe_order(JoinGroup* group, JoinMember* last, OptcapStatement* record);
};
void optcap_set_text_services(OptcapTextServices* services);
OptcapTextServices* optcap_text_services();

// ---- Sessions and records ---------------------------------------------------------------------

void optcap_session_init(OptcapSession* session, Connection* connection);
// Whether the connection's next statement is captured. Reaching the limit (option 160)
// turns option 156 off for the connection, prints OPTCAP_LIMIT_LINE once and answers no.
bool optcap_capture_statement(OptcapSession* session);
// Clears the record and takes the database's generation under the latch.
void optcap_statement_init(OptcapStatement* record, OptcapSession* session);
// A new record for the current connection's statement when it is captured, else null.
OptcapStatement* optcap_new_statement_for_current();
void optcap_free_statement(OptcapStatement* record);
// Whether the connection stores plans and decision XML (option 158 is 1).
bool optcap_store_plans_on(Connection* connection);

// ---- Writers ------------------------------------------------------------------------------------

// Table 53 row (text, hash); restart clears the block and expression state first.
void optcap_write_statement(OptcapStatement* record, StatementRecord* tree);
void optcap_restart_statement(OptcapStatement* record, StatementRecord* tree);
// Column 6 of the statement's row.
void optcap_write_statement_text(OptcapStatement* record, StatementRecord* tree);
// Columns 7 and 8 of the statement's row (only while plans are stored).
void optcap_write_plan(OptcapStatement* record, const std::string& plan_text, const std::string& plan_xml);
// Table 54 rows: a value; a value with an expression text (null: none), the text left out
// when equal to the previous one written for the statement.
void optcap_write_value(OptcapStatement* record, int64_t value);
void optcap_write_expression(OptcapStatement* record, int64_t value, const char* expression_text);
// Table 55 row (the block id is kept in the record), table 57 rows, both.
void optcap_write_block(OptcapStatement* record, QueryBlockPlanner* block);
// `tables` (over the block's table list) limits the table rows to a group's own tables
// (null: every table of the block); each table's row number becomes its capture id.
void optcap_write_block_tables(OptcapStatement* record, QueryBlockPlanner* block, const OptBitSet* tables = nullptr);
void optcap_write_block_all(OptcapStatement* record, QueryBlockPlanner* block, const OptBitSet* tables = nullptr);
// Table 56 row of the block's estimates; with decisions: the row, the description of the
// order ending at `last` (opt_describe_order) and `value` (OPTCAP_ORDER_*), updated into it.
void optcap_write_estimates(OptcapStatement* record, QueryBlockPlanner* block);
void optcap_write_estimates_and_decisions(OptcapStatement* record, JoinGroup* group, JoinMember* last, int64_t value);

// One table-58 row as opt_capture_row fills it (exec/optimizer_describe.h). Absent values
// stay NULL: capture id below 0, parent 0, index id 0 with !has_index, method 0.
struct OptcapOrderRow {
  int32_t member_capture_id = -1;
  uint32_t parent = 0;
  const char* member_name = nullptr;
  bool has_index = false;
  uint32_t index_id = 0;
  int32_t join_method = 0;
};
// Writes the row; its row number, or 0 when nothing was written.
uint32_t optcap_write_order_row(OptcapStatement* record, const OptcapOrderRow& row);

// The statement's capture record of the search hooks (null: not captured).
OptcapStatement* optcap_record_of(QueryOptimizer* optimizer);

// ---- The database's capture state -------------------------------------------------------------

void optcap_latch_acquire(Database* db);
void optcap_latch_release(Database* db);
// Reads the highest row number and its position of every capture table (under the latch).
void optcap_load_ids(Database* db);
// Empties the six tables (a definition statement's work): 318 without DBCAP_CAPTURE. Records
// made before go abandoned. False with the error recorded.
bool optcap_clear_tables(Database* db);

// The text hash of table 53 column 4 (letters and digits of the collation, case folded).
uint32_t optcap_text_hash(const char* text, size_t length, const struct Collation* collation);
