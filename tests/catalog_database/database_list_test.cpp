// The database list: slots and numbers, the refusals 463 and 468, high_water, lookups that
// skip placeholders and closed databases, the connect lookup, attached connections and the
// Java state's lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/task_trace.h"
#include "catalog/database_list.h"
#include "database_test_support.h"
#include "runtime/memory.h"

namespace database_list_test {

using dbtest::make_database;

// with_list puts a test body between the creation of a list and the check that it is empty again,
// all inside a registered task. A listed database carries two references, the creator's and the
// list's. with_list gives back only the list's, so a body must release each database it created.
class DatabaseListTest : public dbtest::CatalogServicesTest {
 protected:
  // Runs `body` in a task with an empty list of 255 slots; every database left in the list
  // is removed afterwards.
  void with_list(const std::function<void(DatabaseList*)>& body) {
    dbtest::in_task([&] {
      DatabaseList list;
      ASSERT_TRUE(db_list_init(&list, DB_LIST_CAPACITY));
      // count runs upwards from minus the capacity: -255 with nothing listed, one more for each
      // add, 0 when the list is full.
      EXPECT_EQ(list.count, -255);
      EXPECT_EQ(list.free_head, 0u);
      body(&list);
      // The whole capacity is walked rather than high_water, because a removal may lower
      // high_water while the loop runs.
      for (uint32_t n = 0; n < DB_LIST_CAPACITY; ++n)
        if (Database* db = list.slots[n].database) db_list_remove(&list, db);
      EXPECT_EQ(list.count, -255);
      EXPECT_EQ(list.high_water, 0u);
      db_list_destroy(&list);
    });
  }
};

TEST_F(DatabaseListTest, TheTwoHundredFiftySixthDatabaseIsRefused) {
  with_list([&](DatabaseList* list) {
    std::vector<Database*> dbs;
    for (int i = 0; i < 255; ++i) {
      Database* db = db_create_placeholder(nullptr, ("p" + std::to_string(i)).c_str());
      ASSERT_EQ(db_list_add(list, db, true), DB_LIST_ADDED) << i;
      // A new list hands out its slots in rising order, so the add at step i gets number i. The
      // use count of 2 is the creator's reference plus the one the list takes.
      EXPECT_EQ(db->number, i);
      EXPECT_EQ(db->use_count.load(), 2);
      dbs.push_back(db);
    }
    EXPECT_EQ(list->count, 0);
    // high_water is one past the highest used slot: number 254 in use gives 255.
    EXPECT_EQ(list->high_water, 255u);
    Database* extra = db_create_placeholder(nullptr, "extra");
    EXPECT_EQ(db_list_add(list, extra, true), DB_LIST_FULL);
    EXPECT_EQ(extra->use_count.load(), 1) << "a refused database keeps only its creator's reference";
    db_release(extra);
    // Removing gives up the list's reference; the creator's is still held, and the second loop
    // drops it.
    for (Database* db : dbs) EXPECT_EQ(db_list_remove(list, db), 1);
    for (Database* db : dbs) db_release(db);
  });
}

// The states are stored by hand below, so that the name check meets each of them without a real
// close or drop.
TEST_F(DatabaseListTest, ANameInAnotherLetterCaseIsRefusedUnlessTheOtherIsAPlaceholder) {
  with_list([&](DatabaseList* list) {
    Database* sales = make_database("Sales");
    ASSERT_EQ(db_list_add(list, sales, true), DB_LIST_ADDED);
    Database* upper = make_database("SALES");
    EXPECT_EQ(db_list_add(list, upper, true), DB_LIST_DUPLICATE_NAME);
    EXPECT_EQ(sales->use_count.load(), 2) << "the comparison's reference is given back";
    Database* other = make_database("inventory");
    EXPECT_EQ(db_list_add(list, other, true), DB_LIST_ADDED);
    // A placeholder of the name does not block a running database of it.
    Database* holder = db_create_placeholder("/data/ledger.db", "ledger");
    ASSERT_EQ(db_list_add(list, holder, true), DB_LIST_ADDED);
    Database* ledger = make_database("LEDGER");
    EXPECT_EQ(db_list_add(list, ledger, true), DB_LIST_ADDED);
    // A closed database still blocks its name; a dropping one does not.
    sales->state.store(DBSTATE_CLOSED);
    // The check on adding is stricter than the lookup: db_list_find_by_name does not return a
    // closed database, yet its name stays taken.
    EXPECT_EQ(db_list_add(list, upper, true), DB_LIST_DUPLICATE_NAME);
    sales->state.store(DBSTATE_DROPPING);
    // The same object was refused twice before. A refused add takes no reference and leaves
    // nothing in the list, so it can simply be tried again.
    EXPECT_EQ(db_list_add(list, upper, true), DB_LIST_ADDED);
    // A stopping server refuses every add.
    list->stopping = 1;
    // The name is new and slots are free, so the stopping flag alone causes this refusal.
    Database* late = make_database("late");
    EXPECT_EQ(db_list_add(list, late, true), DB_LIST_STOPPING);
    list->stopping = 0;
    for (Database* db : {sales, upper, other, holder, ledger, late}) {
      // A database is removed only if its slot really holds it. late never got a slot, so its
      // number proves nothing; by its turn the five removals have brought high_water to 0, and the
      // first test already keeps it from indexing the slots.
      if (db->number < list->high_water && list->slots[db->number].database == db) db_list_remove(list, db);
      EXPECT_EQ(db->use_count.load(), 1);
      db_release(db);
    }
  });
}

TEST_F(DatabaseListTest, HighWaterDropsPastEmptySlotsOnlyWhenTheTopGoes) {
  with_list([&](DatabaseList* list) {
    Database* d[4];
    for (int i = 0; i < 4; ++i) {
      // Missing names do not collide, so four nameless placeholders can be listed together, in
      // slots 0 to 3.
      d[i] = db_create_placeholder(nullptr, nullptr);
      ASSERT_EQ(db_list_add(list, d[i], true), DB_LIST_ADDED);
    }
    // Each step gives the slot to empty and the state expected after it. Emptying 1 and 2 leaves
    // slot 3 in use, so high_water stays 4. Emptying 3 then moves it down past the empty slots 2
    // and 1, and it stops at 1, just above slot 0. free_head is each time the slot just emptied.
    struct Step {
      int remove;
      uint32_t high_water;
      uint32_t free_head;
    } steps[] = {{1, 4, 1}, {2, 4, 2}, {3, 1, 3}, {0, 0, 0}};
    for (const Step& s : steps) {
      TASK_TRACE(s.remove);
      db_list_remove(list, d[s.remove]);
      EXPECT_EQ(list->high_water, s.high_water);
      EXPECT_EQ(list->free_head, s.free_head);
    }
    // The slot freed last is given out first.
    ASSERT_EQ(db_list_add(list, d[2], true), DB_LIST_ADDED);
    // A number belongs to the slot and not to the database: d[2] had number 2 before and comes
    // back as 0.
    EXPECT_EQ(d[2]->number, 0);
    EXPECT_EQ(list->high_water, 1u);
    // d[2] is still listed, so it lives on with the list's reference until with_list removes it.
    for (Database* db : d) db_release(db);
  });
}

TEST_F(DatabaseListTest, LookupsSkipPlaceholdersByNameAndClosedDatabases) {
  with_list([&](DatabaseList* list) {
    Database* holder = db_create_placeholder("/p/orders.db", "orders");
    Database* orders = make_database("Orders");
    Database* stock = make_database("stock");
    // The order fixes the numbers: holder 0, orders 1, stock 2. The placeholder must lie below
    // orders, so that a search by name meets it first.
    for (Database* db : {holder, orders, stock}) ASSERT_EQ(db_list_add(list, db, true), DB_LIST_ADDED);

    Database* found = db_list_find_by_name(list, "ORDERS");
    EXPECT_EQ(found, orders) << "the placeholder in the lower slot is not returned by name";
    // Three references: the creator's, the list's and the one this lookup took for its caller, who
    // has to release it.
    EXPECT_EQ(orders->use_count.load(), 3);
    db_release(found);
    // The unlocked search leaves the locking to its caller. With these arguments it returns the
    // placeholder in slot 0 that db_list_find_by_name passed over.
    lock_acquire(list->lock);
    Database* any = db_list_find_name_unlocked(list, "orders", false, true);
    lock_release(list->lock);
    EXPECT_EQ(any, holder);
    db_release(any);
    EXPECT_EQ(db_list_get_locked(list, holder->number), holder) << "by number it is found";
    db_release(holder);
    // Walking by number and counting both include the placeholder: number 0 is returned as it is,
    // and the count is 3, not 2.
    EXPECT_EQ(db_list_next_number(list, 0), 0u);
    EXPECT_EQ(db_list_running_count(list), 3u);

    // by_name serves three checks, because the lookup by name, db_list_get_locked and
    // db_list_next_number accept the same states. closed_by_number belongs to db_list_get_held
    // with true, which differs from them at DBSTATE_CLOSED only.
    const struct {
      uint32_t state;
      bool by_name;
      bool closed_by_number;
    } states[] = {{DBSTATE_OPENING, true, true},
                  {DBSTATE_RUNNING, true, true},
                  {DBSTATE_CLOSING, true, true},
                  {DBSTATE_CLOSED, false, true},
                  {DBSTATE_DROPPING, false, false}};
    for (const auto& s : states) {
      TASK_TRACE(s.state);
      stock->state.store(s.state);
      Database* by_name = db_list_find_by_name(list, "stock");
      EXPECT_EQ(by_name != nullptr, s.by_name);
      if (by_name != nullptr) db_release(by_name);
      Database* by_number = db_list_get_locked(list, stock->number);
      EXPECT_EQ(by_number != nullptr, s.by_name);
      if (by_number != nullptr) db_release(by_number);
      lock_acquire(list->lock);
      Database* closed = db_list_get_held(list, stock->number, true);
      lock_release(list->lock);
      EXPECT_EQ(closed != nullptr, s.closed_by_number);
      if (closed != nullptr) db_release(closed);
      // stock has the highest number, 2, so once it is skipped no later database can answer and
      // the walk ends with DB_LIST_NONE.
      EXPECT_EQ(db_list_next_number(list, stock->number), s.by_name ? uint32_t{stock->number} : DB_LIST_NONE);
    }
    EXPECT_EQ(stock->use_count.load(), 2) << "every lookup's reference was given back";
    EXPECT_EQ(db_list_get_locked(list, 200), nullptr);
    for (Database* db : {holder, orders, stock}) {
      db_list_remove(list, db);
      db_release(db);
    }
  });
}

TEST_F(DatabaseListTest, ConnectLookupTakesTheNameTheFileTheDefaultOrTheLowestNumber) {
  with_list([&](DatabaseList* list) {
    Database* holder = db_create_placeholder(nullptr, "first");
    Database* alpha = make_database("alpha");
    Database* beta = make_database("beta");
    for (Database* db : {holder, alpha, beta}) ASSERT_EQ(db_list_add(list, db, true), DB_LIST_ADDED);
    TaskContext* task = thr_current_task();
    // The file goes before the default: with default 2, which is beta, the path of Alpha.db still
    // gives alpha. A name or file without a match gives null and does not fall back to the lowest
    // number, and a default that is a placeholder is not replaced by alpha either.
    const struct {
      const char* name;
      const char* file;
      uint32_t default_number;
      Database* expected;
    } cases[] = {
        {nullptr, nullptr, DB_LIST_NONE, alpha},       // lowest-numbered initialised database
        {"", "", DB_LIST_NONE, alpha},
        {nullptr, nullptr, 2, beta},                    // the server's default
        {"BETA", nullptr, DB_LIST_NONE, beta},
        {nullptr, "/srv/data/Alpha.db", 2, alpha},      // the name of the file
        {nullptr, "beta", DB_LIST_NONE, beta},
        {"gamma", nullptr, DB_LIST_NONE, nullptr},
        {nullptr, "/srv/first.db", DB_LIST_NONE, nullptr},  // a placeholder by name: none
        {nullptr, nullptr, 0, nullptr},                 // the default is a placeholder: not entered
    };
    for (const auto& c : cases) {
      TASK_TRACE(std::string(c.name ? c.name : "-") + " / " + (c.file ? c.file : "-"));
      list->default_number = c.default_number;
      Database* db = db_find_for_connect(list, c.name, c.file);
      EXPECT_EQ(db, c.expected);
      if (db != nullptr) {
        EXPECT_EQ(task->database, db) << "made the task's current database";
        // The current database is cleared before the reference is dropped, so the task does not
        // point at a database it no longer holds, and the next case starts without one.
        sched_clear_database(task);
        db_release(db);
      }
    }
    list->default_number = DB_LIST_NONE;
    // db_default_database and db_find_and_enter make the database current as well.
    Database* def = db_default_database(list);
    // Without a default the lowest usable number wins: 0 is a placeholder, so it is alpha at 1.
    EXPECT_EQ(def, alpha);
    sched_clear_database(task);
    db_release(def);
    Database* entered = db_find_and_enter(list, "Beta");
    EXPECT_EQ(entered, beta);
    EXPECT_EQ(task->database, beta);
    sched_clear_database(task);
    db_release(entered);
    // Removing the default database resets the default.
    list->default_number = beta->number;
    db_list_remove(list, beta);
    // The default is a slot number. Left at 2, it would name whichever database is given that slot
    // next.
    EXPECT_EQ(list->default_number, DB_LIST_NONE);
    for (Database* db : {holder, alpha}) db_list_remove(list, db);
    for (Database* db : {holder, alpha, beta}) {
      EXPECT_EQ(db->use_count.load(), 1);
      db_release(db);
    }
  });
}

TEST_F(DatabaseListTest, NameFromFileAndNamesSetOnce) {
  // Only the last path component counts, and only its last dot cuts: in /a/b.c/x.y.z the dot of
  // the directory is ignored and z is dropped, which leaves x.y. A path that ends in a slash still
  // succeeds, with an empty name.
  const struct {
    const char* path;
    const char* name;
  } names[] = {{"/a/b/sales.db", "sales"}, {"sales", "sales"}, {"/a/b.c/x.y.z", "x.y"}, {"/a/b/", ""}};
  for (const auto& n : names) {
    char* out = nullptr;
    ASSERT_TRUE(db_name_from_file(n.path, &out));
    EXPECT_STREQ(out, n.name);
    mem_free(out);
  }
  char* none = nullptr;
  EXPECT_FALSE(db_name_from_file(nullptr, &none));
  dbtest::in_task([&] {
    Database* db = make_database("names");
    db_set_log_file_name(db, "");
    // An empty name does not count as setting it: the field stays null and the next call can still
    // fill it.
    EXPECT_EQ(db->log_file_name, nullptr);
    db_set_log_file_name(db, "/l/first.log");
    db_set_log_file_name(db, "/l/second.log");
    EXPECT_STREQ(db->log_file_name, "/l/first.log");
    db_set_log_mirror_name(db, "/m/mirror.log");
    db_set_extra_file_name(db, "/x/extra");
    EXPECT_STREQ(db->log_mirror_name, "/m/mirror.log");
    EXPECT_STREQ(db->extra_file_name, "/x/extra");
    db_release(db);
  });
}

TEST_F(DatabaseListTest, DetachOfTheLastConnectionWakesTheIdleWait) {
  run_in_package(TaskMode::Fiber, [&] {
    Database* db = nullptr;
    {
      TaskGroup maker(1);
      maker.spawn([&] { db = make_database("busy"); });
      ASSERT_TRUE(maker.wait());
    }
    for (int i = 0; i < 3; ++i) {
      // Detaching takes down two counters, but attaching leaves connection_count alone, so it is
      // raised by hand under the server mutex. Three of each bring both to 0 at the end.
      db_attach_connection(db);
      sched_server_mutex_acquire();
      ++db->connection_count;
      sched_server_mutex_release();
    }
    std::atomic<bool> idle{false};
    TaskGroup group(2);
    group.spawn([&] {
      db_wait_idle(db);
      idle.store(true);
    });
    group.spawn([&] {
      for (int i = 0; i < 3; ++i) {
        // The yield after each detach lets the waiting task run. Had the first or second detach
        // ended the wait, this check could see it in the next round.
        EXPECT_FALSE(idle.load());
        db_detach_connection(db);
        sched_yield(0);
      }
    });
    ASSERT_TRUE(group.wait("the idle wait and the detaching task"));
    EXPECT_TRUE(idle.load());
    EXPECT_EQ(db->attached_count, 0);
    EXPECT_EQ(db->connection_count, 0);
    db_release(db);
  });
}

// noted has to stay the first member: collect casts the address of a JavaNotedNode straight back
// to its Node.
struct Node {
  JavaNotedNode noted{};
  int id = 0;
};

TEST_F(DatabaseListTest, JavaStateNotesEachClassOnceAndDrainsBothLists) {
  dbtest::in_task([&] {
    Database* db = make_database("java");
    // The defaults are globals read when the state is created, so they are set before the first
    // db_java_state call and put back to 0 for the tests that follow.
    g_java_default_version_major = 17;
    g_java_default_version_minor = 2;
    DatabaseJavaState* state = db_java_state(db);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(db_java_state(db), state) << "created once";
    EXPECT_EQ(state->flags, 0x4u);
    EXPECT_EQ(state->version_major, 17);
    EXPECT_EQ(state->version_minor, 2);
    EXPECT_FALSE(db_java_has_vm(db));
    g_java_default_version_major = 0;
    g_java_default_version_minor = 0;

    Node nodes[3];
    for (int i = 0; i < 3; ++i) {
      nodes[i].id = i;
      db_java_note_class(state, &nodes[i].noted);
      db_java_note_class(state, &nodes[i].noted);  // a second note adds nothing
    }
    std::vector<int> drained;
    auto collect = [](JavaNotedNode* n, void* out) {
      static_cast<std::vector<int>*>(out)->push_back(reinterpret_cast<Node*>(n)->id);
    };
    db_java_drain_nodes(state, collect, &drained);
    // New nodes go to the head, so a drain meets them in reverse order. Three ids rather than six
    // show that the second notes were ignored.
    EXPECT_EQ(drained, (std::vector<int>{2, 1, 0}));
    EXPECT_EQ(state->noted_nodes, nullptr);
    for (Node& n : nodes) EXPECT_EQ(n.noted.flags & JAVA_NODE_NOTED, 0u);
    drained.clear();
    nodes[0].noted.flags |= JAVA_NODE_DRAINED;
    // One note enters a node in both lists, so the links still hold all three after the nodes were
    // drained.
    db_java_drain_links(state, collect, &drained);
    EXPECT_EQ(drained, (std::vector<int>{2, 1, 0}));
    EXPECT_EQ(state->noted_links, nullptr);
    EXPECT_EQ(nodes[0].noted.flags & JAVA_NODE_DRAINED, 0u);
    // Flag 0x8 stays: a node once linked is not linked again (the Java layer's call).
    db_java_note_class(state, &nodes[0].noted);
    EXPECT_EQ(state->noted_links, nullptr);
    EXPECT_NE(state->noted_nodes, nullptr);
    // A link left on the list goes with the state (ASan: no leak).
    nodes[1].noted.flags &= ~JAVA_NODE_LINKED;
    db_java_note_class(state, &nodes[1].noted);
    EXPECT_NE(state->noted_links, nullptr);
    // The state still refers to nodes 0 and 1, so the database is released while the array is in
    // scope.
    db_release(db);
  });
}

}  // namespace database_list_test
