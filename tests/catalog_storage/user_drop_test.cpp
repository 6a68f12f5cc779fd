// Dropping a user and removing catalog objects by key, over a real database file: the
// cascade removes the user's tables, procedures and events and every row that names the
// user (and nothing else); each refusal leaves every catalog row as it was; the drop is
// taken back by a crash before its commit and survives one after it; events, schedules,
// messages, types and login mappings that must lose exactly one row report their errors;
// the procedure and share-definition counters follow the rows.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalog/catalog_interface.h"
#include "common/task_trace.h"
#include "catalog/catalog_object_rows.h"
#include "catalog/database_object.h"
#include "catalog/java_catalog_rows.h"
#include "catalog/procedure_cache.h"
#include "catalog/user_drop.h"
#include "catalog_open_test_support.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "txn/checkpoint.h"
#include "values/type_codes.h"

using namespace catalog_open_support;

namespace {

// These ids also turn up as plain values in other columns: populate() stores 101 as a column
// number in one grant row. A delete that matched on the wrong column would therefore take a row
// too many and show up in the counts.
constexpr uint32_t kVictim = 101;
constexpr uint32_t kOther = 102;
constexpr uint32_t kThird = 103;

// Every table the drop reads or changes.
constexpr uint32_t kWatched[] = {SYSTAB_TABLES,          SYSTAB_COLUMNS,           SYSTAB_USERS,
                                 SYSTAB_TABLE_GRANTS,    SYSTAB_COLUMN_GRANTS,     SYSTAB_OPTION_SETTINGS,
                                 SYSTAB_GROUP_MEMBERS,   SYSTAB_PROCEDURES,        SYSTAB_PROCEDURE_PARAMS,
                                 SYSTAB_PROCEDURE_GRANTS, SYSTAB_LOGIN_MAPPINGS,   SYSTAB_EVENTS,
                                 SYSTAB_EVENT_SCHEDULES, SYSTAB_LINK_USERS,        SYSTAB_SHARE_ASSIGNMENTS,
                                 SYSTAB_LINK_OPTION_VALUES, SYSTAB_USER_MESSAGES,  SYSTAB_COLUMN_SETS,
                                 SYSTAB_SHARE_DEFINITIONS, SYSTAB_COLUMN_SET_MEMBERS, SYSTAB_USER_TYPES,
                                 SYSTAB_TRIGGERS,           SYSTAB_JAVA_CLASSES};

// Looks the column up by name, so the tests don't depend on column order. EXPECT_GE reports a
// missing column but does not stop: a position of -1 is then returned as 4294967295, so the first
// failure to read is the one that prints the column name.
uint32_t col(uint32_t table, const char* name) {
  const int at = systab_column_position(table, name, catalog_open_support::kCaps);
  EXPECT_GE(at, 0) << name;
  return static_cast<uint32_t>(at);
}

using Snapshot = std::map<uint32_t, std::multiset<std::string>>;

// Every row of the watched tables, each cell written out.
Snapshot snapshot(Database* db) {
  // Rows are kept as a multiset for each table, so two snapshots compare equal whatever order the
  // rows were read in, while a duplicate row that is lost or added still makes them differ.
  Snapshot s;
  for (uint32_t table : kWatched) {
    CatalogRowCursor c(db, table, false);
    EXPECT_TRUE(c.usable()) << table;
    // Indexing creates the entry even for a table with no rows. The checks depend on this, because
    // they use at(), which throws for an absent key, and then ask for size() or empty().
    auto& rows = s[table];
    while (c.fetch() == 1) {
      CatalogRow row;
      c.row(&row);
      // Of the table rows only the user tables' identity counts: the figures of the system
      // tables change with every row and are saved at checkpoints.
      const bool table_row = table == SYSTAB_TABLES;
      if (table_row && table_id_is_system(static_cast<uint32_t>(row.number(0)))) continue;
      std::string text;
      for (uint32_t i = 0; i < row.count; ++i) {
        // For a user table this keeps column 0, the creator and the name. Skipped cells add
        // nothing to the text, not even a separator, so a change in a table's other figures cannot
        // make two snapshots differ.
        if (table_row && i != 0 && i != col(SYSTAB_TABLES, "creator") && i != col(SYSTAB_TABLES, "table_name")) continue;
        uint32_t length = 0;
        const char* cell = row.text(i, &length);
        // Null is tested first, so that it cannot pass for an empty or zero cell. A null gives ~|,
        // an empty text ''|, the number 1 gives 1| and the text 1 gives '1'|, so a cell that
        // changes its kind is noticed as well as one that changes its value.
        if (row.is_null(i)) text += "~|";
        else if (cell != nullptr) text += "'" + std::string(cell, length) + "'|";
        else text += std::to_string(row.number(i)) + "|";
      }
      rows.insert(text);
    }
  }
  return s;
}

// A row given as (column name, number or text) pairs.
struct Cell {
  // A non-null text decides that the cell is text, and the number is then ignored. So
  // {"user_name", 0, "x"} stores the text and its 0 is a filler, while {"user_id", 101} leaves
  // text null and stores the number.
  const char* column;
  int64_t number;
  const char* text = nullptr;
};
void insert(Database* db, uint32_t table, std::initializer_list<Cell> cells) {
  CatalogRow row;
  for (const Cell& c : cells) {
    if (c.text != nullptr) row.set_text(col(table, c.column), c.text);
    else row.set_number(col(table, c.column), c.number);
  }
  CatalogRowId at;
  // A fatal assertion in a helper returns from the helper alone, and the caller runs on. Code that
  // must not continue after a failed insert has to ask HasFatalFailure() itself, as the refusal
  // test does.
  ASSERT_EQ(cat_insert_system_row(db, &at, table, row, true), 1)
      << table << ": " << err_current_number() << " " << err_current_state()->args;
}

// Rows of a table whose column holds the value.
size_t count_rows(Database* db, uint32_t table, const char* column, int64_t value) {
  // Finds the rows through a key search, whereas snapshot() reads the whole table, so
  // expect_user_gone() checks the result by two different ways of reading. The loop ends at the
  // first fetch that does not answer 1.
  CatalogRowCursor c(db, table, false);
  EXPECT_TRUE(c.key(col(table, column), value));
  size_t n = 0;
  while (c.fetch() == 1) ++n;
  return n;
}

// The table drop the statement layer installs, standing in here: the table's rows and
// columns and its loaded definition go.
std::vector<uint32_t>& dropped_tables() {
  // The drop routine is a free function with no context argument, so it records the ids in this
  // one list shared by all the tests. Being static, the list outlives a test, which is why SetUp()
  // empties it.
  static std::vector<uint32_t> ids;
  return ids;
}
uint32_t drop_table_double(Database* db, uint32_t table_id) {
  // Recorded before anything is deleted, so an empty list proves that no table drop was even
  // started, which is stronger than finding the rows unchanged afterwards.
  dropped_tables().push_back(table_id);
  // A negative answer means failure, and its number is taken from the error state; any count from
  // zero up is accepted. An early return leaves the loaded definition in place, since it is
  // unloaded only after both deletes have worked.
  if (cat_delete_rows_by_key(db, SYSTAB_COLUMNS, 0, table_id) < 0) return err_current_number();
  if (cat_delete_rows_by_key(db, SYSTAB_TABLES, 0, table_id) < 0) return err_current_number();
  cat_unload_table_by_id(db, table_id);
  return ERR_SUCCESS;
}
// Static storage keeps this address valid from SetUp() to TearDown(), and the refusal test can
// install the same object again after it has taken the services away.
const UserDropServices kDropServices{drop_table_double, nullptr};

// Installs the table drop around each test. The base fixture is set up first and torn down last,
// so the services are withdrawn while the base fixture still stands, and no later test finds them
// left behind.
class UserDropTest : public CatalogFileTest {
 protected:
  void SetUp() override {
    CatalogFileTest::SetUp();
    cat_set_user_drop_services(&kDropServices);
    dropped_tables().clear();
  }
  void TearDown() override {
    cat_set_user_drop_services(nullptr);
    CatalogFileTest::TearDown();
  }

  // Ids handed out by create_table(): t1 and t2 belong to user 101, keep to user 102. The crash
  // test carries them across reopens, since the rows have to be found by the same ids afterwards.
  struct World {
    uint32_t t1 = 0, t2 = 0, keep = 0;
  };

  // Users 101 (to be dropped), 102 and 103, and rows that name 101 in every role beside
  // rows that look alike but name it nowhere.
  static World populate(Database* db) {
    // The flags are set on the open Database object, so the crash test sets them again after its
    // reopen. Nothing in this function commits: each caller does so itself, before it takes the
    // snapshot it compares with.
    db->run_flags.fetch_or(DBRUN_LOGGED_IDS | DBRUN_FILL_NEXT_IDS_B);
    World w;
    for (uint32_t id : {kVictim, kOther, kThird}) {
      const std::string name = "user" + std::to_string(id);
      insert(db, SYSTAB_USERS, {{"user_id", id}, {"user_name", 0, name.c_str()}});
    }
    w.t1 = create_table(db, "t1", kVictim);
    w.t2 = create_table(db, "t2", kVictim);
    // This table belongs to 102 and so stays. The grants below are all on it, so they cannot
    // disappear along with a dropped table: the drop has to find them by grantee and by grantor.
    w.keep = create_table(db, "keep", kOther);
    // Table grants: to and by the user go; the one between the others stays.
    insert(db, SYSTAB_TABLE_GRANTS, {{"table_id", w.keep}, {"grantee", kVictim}, {"grantor", kOther}});
    insert(db, SYSTAB_TABLE_GRANTS, {{"table_id", w.keep}, {"grantee", kThird}, {"grantor", kVictim}});
    insert(db, SYSTAB_TABLE_GRANTS, {{"table_id", w.keep}, {"grantee", kThird}, {"grantor", kOther}});
    // Column grants: a row whose column number equals the user id names nobody.
    insert(db, SYSTAB_COLUMN_GRANTS,
           {{"table_id", w.keep}, {"column_id", 1}, {"grantee", kVictim}, {"grantor", kOther}, {"privilege", 1}});
    insert(db, SYSTAB_COLUMN_GRANTS,
           {{"table_id", w.keep}, {"column_id", 2}, {"grantee", kOther}, {"grantor", kVictim}, {"privilege", 1}});
    insert(db, SYSTAB_COLUMN_GRANTS,
           {{"table_id", w.keep}, {"column_id", kVictim}, {"grantee", kThird}, {"grantor", kOther}, {"privilege", 1}});
    insert(db, SYSTAB_OPTION_SETTINGS, {{"user_id", kVictim}, {"option_name", 0, "o"}, {"setting", 0, "1"}});
    insert(db, SYSTAB_OPTION_SETTINGS, {{"user_id", kOther}, {"option_name", 0, "o"}, {"setting", 0, "2"}});
    // User 101 stands once as the group and once as the member, so a delete by either column alone
    // would leave one of the two rows. Just the row of 102 and 103 may remain.
    insert(db, SYSTAB_GROUP_MEMBERS, {{"group_id", kVictim}, {"member_id", kOther}});
    insert(db, SYSTAB_GROUP_MEMBERS, {{"group_id", kOther}, {"member_id", kVictim}});
    insert(db, SYSTAB_GROUP_MEMBERS, {{"group_id", kOther}, {"member_id", kThird}});
    // Procedures: 5 of the user (a parameter, an EXECUTE grant to another), 7 of another
    // (EXECUTE granted to the user and to a third).
    insert(db, SYSTAB_PROCEDURES,
           {{"proc_id", 5}, {"creator_id", kVictim}, {"proc_name", 0, "p5"}, {"proc_defn", 0, "begin end"}});
    insert(db, SYSTAB_PROCEDURE_PARAMS, {{"proc_id", 5}, {"parm_id", 1}, {"parm_type", 0}});
    insert(db, SYSTAB_PROCEDURE_GRANTS, {{"procedure_id", 5}, {"user_id", kOther}});
    insert(db, SYSTAB_PROCEDURES,
           {{"proc_id", 7}, {"creator_id", kOther}, {"proc_name", 0, "p7"}, {"proc_defn", 0, "begin end"}});
    insert(db, SYSTAB_PROCEDURE_GRANTS, {{"procedure_id", 7}, {"user_id", kVictim}});
    insert(db, SYSTAB_PROCEDURE_GRANTS, {{"procedure_id", 7}, {"user_id", kThird}});
    // Set by hand to the highest procedure id inserted above. User 101 owns procedure 5, so
    // dropping it must leave the counter at 7, or the id of the surviving procedure 7 would be
    // handed out again.
    db->next_ids->procedures = 7;
    insert(db, SYSTAB_LOGIN_MAPPINGS, {{"login_name", 0, "lx"}, {"user_id", kVictim}});
    insert(db, SYSTAB_LOGIN_MAPPINGS, {{"login_name", 0, "ly"}, {"user_id", kOther}});
    // Events: one of the user with a schedule, one of another.
    insert(db, SYSTAB_EVENTS, {{"event_id", 1}, {"creator_id", kVictim}, {"event_name", 0, "ev_a"}});
    insert(db, SYSTAB_EVENT_SCHEDULES, {{"event_id", 1}, {"schedule_name", 0, "s1"}, {"recurring", 1}});
    insert(db, SYSTAB_EVENTS, {{"event_id", 2}, {"creator_id", kOther}, {"event_name", 0, "ev_b"}});
    // Both schedules carry the name s1 on purpose: a delete that went by schedule name without the
    // event id would also take the one of event 2.
    insert(db, SYSTAB_EVENT_SCHEDULES, {{"event_id", 2}, {"schedule_name", 0, "s1"}, {"recurring", 1}});
    // Link rows.
    insert(db, SYSTAB_LINK_USERS, {{"user_id", kVictim}, {"link_kind", 0, "Y"}});
    insert(db, SYSTAB_LINK_USERS, {{"user_id", kOther}, {"link_kind", 0, "Y"}});
    insert(db, SYSTAB_SHARE_ASSIGNMENTS, {{"share_id", 3}, {"user_id", kVictim}});
    insert(db, SYSTAB_SHARE_ASSIGNMENTS, {{"share_id", 3}, {"user_id", kOther}});
    insert(db, SYSTAB_LINK_OPTION_VALUES, {{"option_id", 1}, {"user_id", kVictim}, {"option_value", 0, "v"}});
    insert(db, SYSTAB_LINK_OPTION_VALUES, {{"option_id", 1}, {"user_id", kOther}, {"option_value", 0, "v"}});
    // This value is held in memory and appears in no snapshot, so the tests check it separately: a
    // completed drop sets it to -1, and a refused one must leave 101 in it.
    db->special_user_id = static_cast<int32_t>(kVictim);
    return w;
  }

  // What the catalog holds once the user is gone.
  static void expect_user_gone(Database* db, const World& w, const Snapshot& before) {
    // The keyed counts show that nothing names the user any more, and the sizes taken from the
    // snapshot show that the look-alike rows stayed. The earlier snapshot serves just for the
    // tables the drop must not touch.
    const Snapshot after = snapshot(db);
    for (const char* c : {"grantee", "grantor"}) {
      EXPECT_EQ(count_rows(db, SYSTAB_TABLE_GRANTS, c, kVictim), 0u) << c;
      EXPECT_EQ(count_rows(db, SYSTAB_COLUMN_GRANTS, c, kVictim), 0u) << c;
    }
    EXPECT_EQ(after.at(SYSTAB_TABLE_GRANTS).size(), 1u);
    EXPECT_EQ(after.at(SYSTAB_COLUMN_GRANTS).size(), 1u) << "a column number equal to the id names nobody";
    EXPECT_EQ(count_rows(db, SYSTAB_OPTION_SETTINGS, "user_id", kVictim), 0u);
    EXPECT_EQ(after.at(SYSTAB_OPTION_SETTINGS).size(), 1u);
    EXPECT_EQ(after.at(SYSTAB_GROUP_MEMBERS).size(), 1u);
    EXPECT_EQ(count_rows(db, SYSTAB_GROUP_MEMBERS, "member_id", kThird), 1u);
    // Procedure 5 with its parameter and grants; procedure 7 keeps only the third's grant.
    EXPECT_EQ(count_rows(db, SYSTAB_PROCEDURES, "proc_id", 5), 0u);
    EXPECT_EQ(count_rows(db, SYSTAB_PROCEDURES, "proc_id", 7), 1u);
    // Procedure 5 was the one procedure given a parameter, so the whole table must now be empty.
    EXPECT_TRUE(after.at(SYSTAB_PROCEDURE_PARAMS).empty());
    EXPECT_EQ(count_rows(db, SYSTAB_PROCEDURE_GRANTS, "user_id", kThird), 1u);
    EXPECT_EQ(after.at(SYSTAB_PROCEDURE_GRANTS).size(), 1u);
    // The event with its schedule; the other event and its schedule stay.
    EXPECT_EQ(count_rows(db, SYSTAB_EVENTS, "event_id", 1), 0u);
    EXPECT_EQ(count_rows(db, SYSTAB_EVENT_SCHEDULES, "event_id", 1), 0u);
    EXPECT_EQ(count_rows(db, SYSTAB_EVENTS, "event_id", 2), 1u);
    EXPECT_EQ(count_rows(db, SYSTAB_EVENT_SCHEDULES, "event_id", 2), 1u);
    // Both tables with their columns; the other user's table stays.
    EXPECT_EQ(count_rows(db, SYSTAB_TABLES, "table_id", w.t1), 0u);
    EXPECT_EQ(count_rows(db, SYSTAB_TABLES, "table_id", w.t2), 0u);
    EXPECT_EQ(count_rows(db, SYSTAB_COLUMNS, "table_id", w.t1), 0u);
    EXPECT_EQ(count_rows(db, SYSTAB_TABLES, "table_id", w.keep), 1u);
    // Two is the number of columns create_table() gives a table. If that helper changes its
    // columns, this figure has to follow.
    EXPECT_EQ(count_rows(db, SYSTAB_COLUMNS, "table_id", w.keep), 2u);
    // Login mapping, link rows and the user's own row.
    EXPECT_EQ(after.at(SYSTAB_LOGIN_MAPPINGS).size(), 1u);
    EXPECT_EQ(count_rows(db, SYSTAB_LOGIN_MAPPINGS, "user_id", kOther), 1u);
    for (uint32_t t : {SYSTAB_LINK_USERS, SYSTAB_SHARE_ASSIGNMENTS, SYSTAB_LINK_OPTION_VALUES}) {
      EXPECT_EQ(count_rows(db, t, "user_id", kVictim), 0u) << t;
      EXPECT_EQ(count_rows(db, t, "user_id", kOther), 1u) << t;
    }
    EXPECT_EQ(count_rows(db, SYSTAB_USERS, "user_id", kVictim), 0u);
    // populate() adds three users and one is dropped. The figure leaves no room for further rows,
    // so it relies on the test catalog starting without any user rows.
    EXPECT_EQ(after.at(SYSTAB_USERS).size(), 2u);
    // Nothing else changed.
    for (uint32_t t : {SYSTAB_USER_MESSAGES, SYSTAB_COLUMN_SETS, SYSTAB_SHARE_DEFINITIONS,
                       static_cast<uint32_t>(SYSTAB_USER_TYPES)}) {
      EXPECT_EQ(after.at(t), before.at(t)) << t;
    }
  }

};

TEST_F(UserDropTest, DropRemovesOwnedObjectsAndEveryRowNamingTheUser) {
  in_new_catalog([&](OpenDb* o) {
    Database* db = o->db;
    const World w = populate(db);
    // Committed here so that the rollback at the end takes back the drop and nothing else; without
    // it the rows of populate() would be rolled back too and could not equal the earlier snapshot.
    ASSERT_TRUE(txn_commit(&o->a->txn));
    const Snapshot before = snapshot(db);
    ASSERT_EQ(cat_drop_user(db, kVictim), uint32_t{ERR_SUCCESS}) << err_current_number() << " "
                                                                 << err_current_state()->args;
    EXPECT_EQ(std::set<uint32_t>(dropped_tables().begin(), dropped_tables().end()), (std::set<uint32_t>{w.t1, w.t2}));
    EXPECT_EQ(db->special_user_id, -1);
    // Procedure 5 was not the highest: the counter stays.
    EXPECT_EQ(db->next_ids->procedures, 7u);
    expect_user_gone(db, w, before);
    // A rollback puts every row back.
    txn_rollback(&o->a->txn);
    EXPECT_EQ(snapshot(db), before);
  });
}

TEST_F(UserDropTest, UncommittedDropIsTakenBackByACrashAndACommittedOneSurvivesIt) {
  write_new_file(0);
  test_file_track_unsynced(true);
  start_cache(512);
  World w;
  Snapshot before;
  // One life of the database after a crash: open, recover, and only then open the catalog, so that
  // the catalog reads rows from which unfinished work has already been removed. The steps are done
  // by hand to let the test check each result.
  auto crash_round = [&](bool commit_drop) {
    store_test::in_task([&] {
      auto o = open(CatalogOpen::OPEN, false);
      ASSERT_NE(o, nullptr);
      const DatabaseRecoveryResult result = recover(o.get());
      ASSERT_EQ(result.status, 0) << err_current_number();
      ASSERT_EQ(cat_open_catalog(o->db), 1);
      o->db->run_flags.fetch_or(DBRUN_LOGGED_IDS | DBRUN_FILL_NEXT_IDS_B);
      // The snapshot dates from connection a's commit, before b's drop, so equality shows that
      // recovery undid the whole cascade, the dropped tables' rows included.
      EXPECT_EQ(snapshot(o->db), before);
      if (!commit_drop) {
        close(std::move(o));
        return;
      }
      ASSERT_EQ(cat_drop_user(o->db, kVictim), uint32_t{ERR_SUCCESS}) << err_current_number();
      ASSERT_TRUE(txn_commit(&o->a->txn));
      // Ending in a crash rather than a close means the committed drop gets no orderly shutdown to
      // help it reach the file; the reopen that follows has to find it through recovery.
      crash(std::move(o));
    });
  };
  store_test::in_task([&] {
    auto o = open(CatalogOpen::CREATE);
    ASSERT_NE(o, nullptr);
    // The checkpoint comes before populate(), so all the rows of the test are written after it and
    // recovery has to carry them over the crash.
    ASSERT_EQ(ckpt_database(&o->storage.log, nullptr, 1, 0, 0), uint32_t{ERR_SUCCESS});
    w = populate(o->db);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    before = snapshot(o->db);
    // Connection b drops the user and never commits; a's later commit makes b's records
    // durable, so recovery has to take the drop back.
    o->use(o->b.get());
    ASSERT_EQ(cat_drop_user(o->db, kVictim), uint32_t{ERR_SUCCESS}) << err_current_number();
    o->use(o->a.get());
    // Gives connection a a change of its own to commit. The marker has to lie outside the watched
    // tables, because the snapshot it is later compared with was taken before it was written.
    ASSERT_EQ(objval_write_int(o->db, "marker", 1, 1, 42), 1);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    crash(std::move(o));
  });
  // The order matters: the cache is stopped before the disk is crashed and a new one is started
  // after it, so recovery works from what the file holds and not from pages still in memory.
  stop_cache();
  cache_test::crash_disk();
  start_cache(512);
  crash_round(true);
  in_recovered_catalog([&](OpenDb* o, const DatabaseRecoveryResult&) { expect_user_gone(o->db, w, before); });
}

TEST_F(UserDropTest, RefusalsLeaveEveryCatalogRowAsItWas) {
  in_new_catalog([&](OpenDb* o) {
    Database* db = o->db;
    const World w = populate(db);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    // All cases share one catalog and run in order. Each arrange puts a single obstacle in the way
    // and its undo must remove it completely; otherwise the next case, or the drop at the end,
    // would be refused for the wrong reason.
    struct Case {
      const char* what;
      uint32_t expected;
      std::function<void()> arrange;
      std::function<void()> undo;
    };
    // Shared between the arrange and undo functions, which capture them by reference: arrange
    // stores the object it took hold of, and undo must give back that same one.
    TableDef* held = nullptr;
    ProcedureObject* running = nullptr;
    const Case cases[] = {
        {"a message of the user", ERR_USER_OWNS_TYPES,
         [&] {
           insert(db, SYSTAB_USER_MESSAGES, {{"message_number", 20001}, {"creator_id", kVictim}, {"message_text", 0, "m"}, {"language_id", 0}});
           // The obstacle is committed because the loop rolls back after the refusal. An
           // uncommitted row would vanish there, the second snapshot comparison would fail and
           // undo would find nothing to delete.
           ASSERT_TRUE(txn_commit(&o->a->txn));
         },
         [&] {
           ASSERT_EQ(cat_delete_table24_row(db, 20001, 0), uint32_t{ERR_SUCCESS});
           ASSERT_TRUE(txn_commit(&o->a->txn));
         }},
        // A type the user created, as its rows say (a domain, a class marked usable).
        {"a domain of the user", ERR_USER_OWNS_TYPES,
         [&] {
           insert(db, SYSTAB_USER_TYPES,
                  {{"type_id", 130}, {"creator_id", kVictim}, {"base_type", TYPE_BIGINT}, {"type_name", 0, "amount"}});
           ASSERT_TRUE(txn_commit(&o->a->txn));
         },
         [&] {
           ASSERT_EQ(cat_delete_type_by_id(db, 130), uint32_t{ERR_SUCCESS});
           ASSERT_TRUE(txn_commit(&o->a->txn));
         }},
        {"a usable Java class of the user", ERR_USER_OWNS_TYPES,
         [&] {
           insert(db, SYSTAB_JAVA_CLASSES,
                  {{"class_id", 50}, {"creator_id", kVictim}, {"class_name", 0, "v.Shape"}, {"usable", 0, "Y"}});
           ASSERT_TRUE(txn_commit(&o->a->txn));
         },
         [&] {
           ASSERT_EQ(jcat_remove_class(db, "v.Shape"), uint32_t{ERR_SUCCESS});
           ASSERT_TRUE(txn_commit(&o->a->txn));
         }},
        {"a table a share item names", ERR_TABLE_SHARED,
         [&] {
           // The item names the second table, t2. If tables were checked only as they were
           // reached, t1 could already be gone when the refusal came, and the list of dropped
           // tables would not be empty.
           insert(db, SYSTAB_COLUMN_SETS, {{"column_set_id", 4}, {"table_id", w.t2}});
           ASSERT_TRUE(txn_commit(&o->a->txn));
         },
         [&] {
           ASSERT_EQ(cat_delete_pair_rows(db, 4, w.t2), uint32_t{ERR_SUCCESS});
           ASSERT_TRUE(txn_commit(&o->a->txn));
         }},
        {"a definition another holder uses", ERR_TABLE_IN_USE,
         [&] {
           uint32_t status = 0;
           held = cat_get_table_status(&status, w.t1, LK_MODE_SHARED);
           ASSERT_NE(held, nullptr) << status;
         },
         [&] { held->release(); }},
        {"a running procedure", ERR_RUNNING_PROCEDURE,
         [&] {
           running = pcache_get_by_id(5);
           ASSERT_NE(running, nullptr) << err_current_number();
           pcache_activate(running);
         },
         [&] { pcache_deactivate(running); }},
        {"no table drop installed", ERR_FATAL, [&] { cat_set_user_drop_services(nullptr); },
         [&] { cat_set_user_drop_services(&kDropServices); }},
    };
    for (const Case& c : cases) {
      TASK_TRACE(c.what);
      c.arrange();
      // The assertions inside arrange() leave only that function. Without this check the loop
      // would go on with an obstacle that was never set up, and the undo functions could use a
      // null pointer.
      if (HasFatalFailure()) return;
      // Taken after arrange(), so it includes the row that causes the refusal. It is compared
      // twice, straight after the refusal and again after a rollback.
      const Snapshot before = snapshot(db);
      const uint32_t special = static_cast<uint32_t>(db->special_user_id);
      EXPECT_EQ(cat_drop_user(db, kVictim), c.expected);
      EXPECT_EQ(err_current_number(), c.expected);
      err_clear();
      EXPECT_TRUE(dropped_tables().empty());
      EXPECT_EQ(snapshot(db), before);
      EXPECT_EQ(static_cast<uint32_t>(db->special_user_id), special);
      // Nothing is left for the statement's rollback to take back.
      txn_rollback(&o->a->txn);
      EXPECT_EQ(snapshot(db), before);
      c.undo();
      if (HasFatalFailure()) return;
    }
    // With every refusal gone the drop goes through; a class of the user not marked usable
    // and a replaced version marked usable refuse nothing.
    insert(db, SYSTAB_JAVA_CLASSES,
           {{"class_id", 51}, {"creator_id", kVictim}, {"class_name", 0, "v.Plain"}, {"usable", 0, "N"}});
    insert(db, SYSTAB_JAVA_CLASSES,
           {{"class_id", 52}, {"replaced_by", 53}, {"creator_id", kVictim}, {"class_name", 0, "v.Old"}, {"usable", 0, "Y"}});
    ASSERT_TRUE(txn_commit(&o->a->txn));
    const Snapshot before = snapshot(db);
    ASSERT_EQ(cat_drop_user(db, kVictim), uint32_t{ERR_SUCCESS}) << err_current_number();
    expect_user_gone(db, w, before);
    ASSERT_TRUE(txn_commit(&o->a->txn));
  });
}

TEST_F(UserDropTest, EventsSchedulesMessagesTypesAndLoginsLoseExactlyOneRow) {
  in_new_catalog([&](OpenDb* o) {
    Database* db = o->db;
    // Events 1 and 2 share a name so that a delete by name matches two rows, which must be
    // reported with the same error as matching none.
    insert(db, SYSTAB_EVENTS, {{"event_id", 1}, {"creator_id", kOther}, {"event_name", 0, "twice"}});
    insert(db, SYSTAB_EVENTS, {{"event_id", 2}, {"creator_id", kOther}, {"event_name", 0, "twice"}});
    insert(db, SYSTAB_EVENTS, {{"event_id", 3}, {"creator_id", kOther}, {"event_name", 0, "once"}});
    insert(db, SYSTAB_EVENT_SCHEDULES, {{"event_id", 3}, {"schedule_name", 0, "daily"}});
    // The user types' table comes with the Java classes' tables; without it no type is found.
    const bool types_stored = systab_layout(SYSTAB_USER_TYPES) != nullptr;
    if (types_stored) {
      insert(db, SYSTAB_USER_TYPES, {{"type_id", 110}, {"creator_id", kOther}, {"type_name", 0, "money"}});
      insert(db, SYSTAB_USER_TYPES, {{"type_id", 111}, {"creator_id", kOther}, {"type_name", 0, "code"}});
    }
    insert(db, SYSTAB_USER_MESSAGES, {{"message_number", 20002}, {"creator_id", kOther}, {"message_text", 0, "m"}, {"language_id", 0}});
    insert(db, SYSTAB_LOGIN_MAPPINGS, {{"login_name", 0, "Alice"}, {"user_id", kOther}});
    // Committed before the deletes, so the final rollback returns to exactly these rows: three
    // events and, where the table is stored, two types.
    ASSERT_TRUE(txn_commit(&o->a->txn));
    struct Case {
      const char* what;
      std::function<uint32_t()> run;
      uint32_t expected;
      const char* argument;
    };
    // The cases run from top to bottom in one transaction and build on each other. Event 3 is
    // deleted before its schedule daily, which must still be there, so deleting an event row alone
    // leaves its schedules. Type names and event names must match in letter case, while ALICE
    // removes the mapping of Alice; that is why the later lookup of alice finds none.
    std::vector<Case> cases = {
        {"an event of no row", [&] { return cat_delete_event_row(db, "none"); }, ERR_EVENT_NOT_FOUND, "none"},
        {"an event of two rows", [&] { return cat_delete_event_row(db, "twice"); }, ERR_EVENT_NOT_FOUND, "twice"},
        {"an event name in another case", [&] { return cat_delete_event_row(db, "ONCE"); }, ERR_EVENT_NOT_FOUND, "ONCE"},
        {"an event of one row", [&] { return cat_delete_event_row(db, "once"); }, ERR_SUCCESS, nullptr},
        {"a schedule of another event", [&] { return cat_delete_schedule_row(db, 1, "daily"); }, ERR_SCHEDULE_NOT_FOUND,
         "daily"},
        {"a schedule", [&] { return cat_delete_schedule_row(db, 3, "daily"); }, ERR_SUCCESS, nullptr},
        {"a type by a missing name", [&] { return cat_delete_type_by_name(db, "Money"); }, ERR_JAVA_CLASS_ENTRY_MISSING,
         "Money"},
        {"a type by a missing id", [&] { return cat_delete_type_by_id(db, 0x10000 + 112); }, ERR_JAVA_CLASS_ENTRY_MISSING,
         "112"},
        {"a message of another language", [&] { return cat_delete_table24_row(db, 20002, 1); }, ERR_MESSAGE_NOT_FOUND,
         "20002"},
        {"a message", [&] { return cat_delete_table24_row(db, 20002, 0); }, ERR_SUCCESS, nullptr},
        {"a login in another letter case", [&] { return cat_delete_table30_rows(db, "ALICE") == 1 ? 473u : 0u; },
         ERR_SUCCESS, nullptr},
        {"a login without a mapping",
         [&] { return cat_delete_table30_rows(db, "alice") == 0 ? err_current_number() : 473u; }, ERR_NO_LOGIN_MAPPING,
         "alice"},
        {"site entries of a file without them", [&] { return cat_delete_table49_rows(db, 1); }, ERR_SUCCESS, nullptr},
    };
    if (types_stored) {
      // These run after the common cases. The delete by name removes type 110, so the following
      // delete by that id must fail and report 110 as its argument.
      cases.push_back({"a type by name", [&] { return cat_delete_type_by_name(db, "money"); }, ERR_SUCCESS, nullptr});
      cases.push_back({"a type by a removed id", [&] { return cat_delete_type_by_id(db, 110); },
                       ERR_JAVA_CLASS_ENTRY_MISSING, "110"});
      // Only the low 16 bits of the id count: 0x10000 + 111 is 65647, whose low half is 111, so
      // this removes the type named code. The earlier case with 0x10000 + 112 likewise reports
      // 112.
      cases.push_back({"a type by its 16-bit id", [&] { return cat_delete_type_by_id(db, 0x10000 + 111); }, ERR_SUCCESS,
                       nullptr});
    }
    for (const Case& c : cases) {
      TASK_TRACE(c.what);
      EXPECT_EQ(c.run(), c.expected);
      // The answer and the error state must agree, on success too: a delete that worked may leave
      // no error number behind. The state is cleared afterwards so that the next case sees just
      // its own error.
      EXPECT_EQ(err_current_number(), c.expected);
      if (c.argument != nullptr) {
        EXPECT_STREQ(err_current_state()->args, c.argument);
      }
      err_clear();
    }
    // The two rows named alike went with their error: the statement's rollback brings them
    // back with the others.
    EXPECT_EQ(count_rows(db, SYSTAB_EVENTS, "creator_id", kOther), 0u);
    txn_rollback(&o->a->txn);
    EXPECT_EQ(count_rows(db, SYSTAB_EVENTS, "creator_id", kOther), 3u);
    if (types_stored) {
      EXPECT_EQ(count_rows(db, SYSTAB_USER_TYPES, "creator_id", kOther), 2u);
    }
  });
}

TEST_F(UserDropTest, CountersFollowTheHighestRowLeft) {
  in_new_catalog([&](OpenDb* o) {
    Database* db = o->db;
    for (uint32_t id : {3u, 9u, 12u}) {
      const std::string name = "p" + std::to_string(id);
      insert(db, SYSTAB_PROCEDURES,
             {{"proc_id", id}, {"creator_id", kOther}, {"proc_name", 0, name.c_str()}, {"proc_defn", 0, "x"}});
      insert(db, SYSTAB_PROCEDURE_PARAMS, {{"proc_id", id}, {"parm_id", 1}, {"parm_type", 0}});
      // The trigger gets the same id as the procedure, so a procedure delete that also reached
      // into the trigger rows by that number would be caught.
      insert(db, SYSTAB_TRIGGERS, {{"trigger_id", id}, {"table_id", 70}});
    }
    db->next_ids->procedures = 12;
    struct Step {
      uint32_t id;
      uint32_t counter;
    };
    // A lower id leaves the counter; the highest lowers it to the highest left, and the last
    // one to 0.
    for (const Step s : {Step{9, 12}, Step{12, 3}, Step{3, 0}}) {
      TASK_TRACE(s.id);
      ASSERT_EQ(cat_delete_procedure_rows(db, s.id), uint32_t{ERR_SUCCESS}) << err_current_number();
      // The rows start as 3, 9 and 12. Without 9 the highest is still 12; without 12 it is 3, so
      // the counter skips the freed 9 instead of stepping down to 11; without 3 no row is left and
      // it is 0.
      EXPECT_EQ(db->next_ids->procedures, s.counter);
      EXPECT_EQ(count_rows(db, SYSTAB_PROCEDURE_PARAMS, "proc_id", s.id), 0u);
      EXPECT_EQ(count_rows(db, SYSTAB_TRIGGERS, "trigger_id", s.id), 1u) << "triggers go on their own";
      ASSERT_EQ(cat_delete_table17_rows(db, s.id), uint32_t{ERR_SUCCESS});
      EXPECT_EQ(count_rows(db, SYSTAB_TRIGGERS, "trigger_id", s.id), 0u);
    }
    ASSERT_TRUE(txn_commit(&o->a->txn));

    // Share definitions take the next id and their kind text; a failed insert leaves the
    // counter as it was.
    db->next_ids->table_19 = 0;
    // The answer is the new id, or -1 on failure. Kinds 0, 1 and 2 are stored as plain, keyed and
    // snapshot; any other number, here 7, still makes the row but leaves its kind null.
    EXPECT_EQ(cat_add_table19_row(db, kOther, "s_plain", 0), 1);
    EXPECT_EQ(cat_add_table19_row(db, kOther, "s_keyed", 1), 2);
    EXPECT_EQ(cat_add_table19_row(db, kOther, "s_snap", 2), 3);
    EXPECT_EQ(cat_add_table19_row(db, kOther, "s_none", 7), 4);
    CatalogRowCursor c(db, SYSTAB_SHARE_DEFINITIONS, false);
    std::map<int64_t, std::string> kinds;
    while (c.fetch() == 1) {
      CatalogRow row;
      c.row(&row);
      uint32_t length = 0;
      const char* text = row.text(col(SYSTAB_SHARE_DEFINITIONS, "share_kind"), &length);
      kinds[row.number(0)] = text != nullptr ? std::string(text, length) : "NULL";
    }
    EXPECT_EQ(kinds, (std::map<int64_t, std::string>{{1, "plain"}, {2, "keyed"}, {3, "snapshot"}, {4, "NULL"}}));
    o->use(nullptr);  // no transaction to insert in
    EXPECT_EQ(cat_add_table19_row(db, kOther, "refused", 0), -1);
    // The transaction is put back before anything else is read or written. The error of the
    // refused insert outlasts the switch and is checked after it.
    o->use(o->a.get());
    EXPECT_EQ(err_current_number(), uint32_t{ERR_VARIABLE_DECLARED});
    EXPECT_STREQ(err_current_state()->args, "refused");
    err_clear();
    // The refused insert would have been number 5. The counter is still 4, so the next one that
    // works receives 5 and no id is skipped.
    EXPECT_EQ(db->next_ids->table_19, 4u);
    EXPECT_EQ(cat_add_table19_row(db, kOther, "next", 0), 5);
    // Older formats keep no kind text.
    db->next_ids->table_19 = 10;
    // Changes the version on the open dictionary itself, so it has to be set back to 41 below
    // before later steps run. Kind 1 gave keyed at the earlier setting; at 40 the same call must
    // leave the cell null.
    o->dict()->format_version = 40;
    EXPECT_EQ(cat_add_table19_row(db, kOther, "old", 1), 11);
    {
      CatalogRowCursor old(db, SYSTAB_SHARE_DEFINITIONS, false);
      ASSERT_TRUE(old.key(0, 11));
      ASSERT_EQ(old.fetch(), 1);
      CatalogRow row;
      old.row(&row);
      EXPECT_TRUE(row.is_null(col(SYSTAB_SHARE_DEFINITIONS, "share_kind")));
    }
    o->dict()->format_version = 41;
    // A definition's rows go with it: its items and their columns, and its assignments.
    insert(db, SYSTAB_COLUMN_SETS, {{"column_set_id", 2}, {"table_id", 70}});
    insert(db, SYSTAB_COLUMN_SETS, {{"column_set_id", 2}, {"table_id", 71}});
    insert(db, SYSTAB_COLUMN_SET_MEMBERS, {{"column_set_id", 2}, {"table_id", 70}, {"column_id", 1}});
    insert(db, SYSTAB_COLUMN_SET_MEMBERS, {{"column_set_id", 2}, {"table_id", 71}, {"column_id", 1}});
    insert(db, SYSTAB_SHARE_ASSIGNMENTS, {{"share_id", 2}, {"user_id", kOther}});
    // Removes the pair of definition 2 and table 70 together with its column row. Of two items and
    // two column rows one each must remain, those of table 71.
    ASSERT_EQ(cat_delete_pair_rows(db, 2, 70), uint32_t{ERR_SUCCESS});
    EXPECT_EQ(count_rows(db, SYSTAB_COLUMN_SETS, "column_set_id", 2), 1u);
    EXPECT_EQ(count_rows(db, SYSTAB_COLUMN_SET_MEMBERS, "column_set_id", 2), 1u);
    // Called while the item of table 71 and one assignment still exist, so it has to clear the
    // dependent rows itself. Definition 1 is checked afterwards to show that the delete kept to
    // its id.
    ASSERT_EQ(cat_delete_group19_rows(db, 2), uint32_t{ERR_SUCCESS});
    for (uint32_t t : {SYSTAB_COLUMN_SETS, SYSTAB_COLUMN_SET_MEMBERS}) {
      EXPECT_EQ(count_rows(db, t, "column_set_id", 2), 0u) << t;
    }
    EXPECT_EQ(count_rows(db, SYSTAB_SHARE_ASSIGNMENTS, "share_id", 2), 0u);
    EXPECT_EQ(count_rows(db, SYSTAB_SHARE_DEFINITIONS, "share_id", 2), 0u);
    EXPECT_EQ(count_rows(db, SYSTAB_SHARE_DEFINITIONS, "share_id", 1), 1u);
    ASSERT_TRUE(txn_commit(&o->a->txn));
  });
}

// Needs no database file. Callers walk this list and use the layout's name without a null check,
// as the test of new databases does, so an id listed without a layout would break them.
TEST(SystemTableRegistry, EveryStoredTableIsListedOnceWithALayout) {
  std::set<uint32_t> seen;
  for (uint32_t id : SYSTAB_STORED_IDS) {
    EXPECT_TRUE(seen.insert(id).second) << "table " << id << " is listed twice";
    EXPECT_NE(systab_layout(id), nullptr) << id;
    EXPECT_GE(systab_key_column_count(id), 1u) << id;
  }
}

}  // namespace
