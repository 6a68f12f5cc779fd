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
// of the plan text left to right are the best (last accepted) orders of its query blocks
// interleaved (plan_interleaves_block_orders).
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
  // Statements whose plan order was compared with each block's best order exactly, and among
  // them those of several blocks (sub-queries, derived tables, union branches, outer joins'
  // nested groups).
  int compared = 0;
  int several_blocks = 0;
  int interleaved = 0;    // a plan name could belong to two blocks, one of several tables:
                          // an interleaving was found
  int search_limit = 0;   // not decided: the interleaving search reached its bound
  // Compared statements where an outer join's group had a different best order in each of its
  // two searches, and the plan's order was one of them.
  int two_searches = 0;
  int no_accepted = 0;    // not compared: no order of the statement was accepted
  int no_tables = 0;      // not compared: neither the plan nor any best order holds a table
  int no_plan_text = 0;   // not compared: no plan text stored
};

// Checks every reported order in db's capture tables of the statements numbered above
// `after`; the faults found, one text each (empty: none). `counts` (may be null) is added to;
// *last (may be null) becomes the highest statement number seen.
std::vector<std::string> check_captured_orders(Database* db, OrderCheckCounts* counts, int64_t after = 0,
                                               int64_t* last = nullptr);

// The tables of a query block's best order, in order: table and correlation name.
struct OrderTable {
  std::string table;
  std::string correlation;
};
// A block's best orders: of its search, and of an outer join group's second search when that
// differs (the plan takes one of them).
struct BlockOrder {
  int64_t block;
  std::vector<std::vector<OrderTable>> searches;
};

// Whether the plan's table names (plan_text_tables) are the blocks' best orders interleaved,
// one order chosen per block: every name taken by exactly one block (by its table or its
// correlation name), every block's tables taken, each block's in its order. *forced: no plan
// name could be taken by two blocks of which one orders several tables, so each such block's
// places in the plan are fixed and its order is compared exactly (a block of one table has
// nothing to order). *known false: undecided (the search stopped at its bound
// on visited states; answers true).
bool plan_interleaves_block_orders(const std::vector<std::string>& planned, const std::vector<BlockOrder>& blocks,
                                   bool* forced, bool* known);

// The table names of a compact plan text, left to right: each scan writes its table's name
// followed by "<".
std::vector<std::string> plan_text_tables(const std::string& plan_text);

}  // namespace capture_checks
