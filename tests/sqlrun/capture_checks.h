// Checks of what optimizer capture wrote, shared by the capture tests and by the runner's
// SQLRUN_CAPTURE mode (a run of the whole sqlrun suite with capture on for every statement).
//
// `TestCaptureConnection` is a test double of the connection's capture services: one session,
// the three capture options (capture on, plans stored, a statement limit) and a record of the
// options capture set. `check_captured_orders` reads the capture tables of a database and
// checks every join order the search reported: its table-58 rows form one tree (parents exist,
// come earlier, belong to the same order and are join rows; one root), one member row more
// than join rows, and its XML document (parsed with libxml2) is well formed, has one join node
// per join row and its table nodes in the order of the member rows. Per statement, the tables
// of the plan text left to right are the tables of the block's best (last accepted) order,
// where that comparison is knowable (see the function's comment).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "catalog/catalog_row.h"
#include "catalog/option_descriptors.h"
#include "optimizer/optimizer_capture.h"

struct Database;

namespace capture_checks {

class TestCaptureConnection final : public OptcapConnectionServices {
 public:
  TestCaptureConnection() { optcap_session_init(&session_, connection()); }
  OptcapSession* session(Connection*) override { return &session_; }
  uint32_t option_word(Connection*, int index) override {
    auto it = options.find(index);
    return it == options.end() ? 0 : it->second;
  }
  bool set_option_word(Connection*, int index, uint32_t value) override {
    options[index] = value;
    ++option_changes;
    return true;
  }
  uint32_t user_id(Connection*) override { return 1; }
  uint32_t slot_number(Connection*) override { return 7; }
  uint32_t flags_word(Connection*) override { return 0; }
  Connection* current() override { return connection(); }
  Connection* connection() { return reinterpret_cast<Connection*>(&marker_); }
  OptcapSession* own_session() { return &session_; }

  std::map<int, uint32_t> options{{BOPT_OPTIMIZER_CAPTURE, 1},
                                  {BOPT_CAPTURE_STORE_PLANS, 1},
                                  {BOPT_CAPTURE_STATEMENT_LIMIT, 1000}};
  int option_changes = 0;

 private:
  OptcapSession session_;
  int marker_ = 0;
};

// Every row of a capture (or any catalog) table; *usable false when it could not be read.
std::vector<CatalogRow> rows_of(Database* db, uint32_t table, bool* usable = nullptr);
// A text column (empty when NULL).
std::string text_of(const CatalogRow& row, uint32_t column);

// What the checks covered.
struct OrderCheckCounts {
  int statements = 0;        // table-53 rows
  int orders = 0;            // reported orders (table-56 rows) checked
  int joins = 0;             // join rows among them
  int compared = 0;          // statements whose plan order was compared with their best order
  int several_blocks = 0;    // not compared: more than one query block reported orders
  int grouped = 0;           // not compared: the best order holds a nested group (an outer join)
  int no_accepted = 0;       // not compared: no order of the statement was accepted
  int no_plan_text = 0;      // not compared: no plan text stored
};

// Checks every reported order in db's capture tables of the statements numbered above
// `after`; the faults found, one text each (empty: none). `counts` (may be null) is added to;
// *last (may be null) becomes the highest statement number seen.
std::vector<std::string> check_captured_orders(Database* db, OrderCheckCounts* counts, int64_t after = 0,
                                               int64_t* last = nullptr);

// The table names of a compact plan text, left to right: each scan writes its table's name
// followed by "<".
std::vector<std::string> plan_text_tables(const std::string& plan_text);

}  // namespace capture_checks
