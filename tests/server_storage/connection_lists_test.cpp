// The connection's lists: prepared-statement numbering and its run search below -1, the
// limits of prepared statements and cursors (error 193 naming which), cursors visible at
// their own nesting level only, row counts reset at each request, status texts and
// transaction marks; the connection's attachment to its slot (generation, id, database
// count) and its end; user switches; savepoints and atomic operations over the undo log.
// Every test runs on a new database file.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <unistd.h>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalog/database_object.h"
#include "catalog/database_ref.h"
#include "catalog/option_set.h"
#include "runtime/database_services.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "runtime/task.h"
#include "server/connection.h"
#include "server/connection_lists.h"
#include "server/plan_cache.h"
#include "statements/dml_statements.h"
#include "server/server.h"
#include "server/startup_worker.h"
#include "server/statement_entry.h"
#include "server/server_test_support.h"
#include "catalog_open_test_support.h"
#include "runtime/fatal_error.h"
#include "runtime/task_context.h"
#include <functional>
#include "runtime/connection_services.h"
#include "values/client_channel.h"
#include "values/collation.h"
#include "catalog/option_descriptors.h"
#include "catalog/catalog_services.h"
#include "txn/lock_services.h"
#include "txn/distributed_coordinator.h"
#include "txn/distributed_transactions.h"
#include "txn/txn_end.h"
#include "txn/undo_log.h"
#include "catalog/table_lookup.h"
#include "txn/distributed_test_support.h"

using namespace catalog_open_support;

namespace connection_lists_test {

using server_test::ScopedServer;
using server_test::set_connection_option;

// Runs `work` in a recovery frame of the task: the fatal stop that ended it (the server
// state it left, cleared again), or 0.
uint32_t stop_of(const std::function<void()>& work) {
  TaskContext* task = thr_current_task();
  void* outer = task->recovery_frame;
  int marker = 0;
  task->recovery_frame = &marker;
  const int code = fatal_run_in_recovery_frame(work);
  task->recovery_frame = outer;
  return code == 0 ? 0 : g_server_state.exchange(ERR_SUCCESS);
}

// A new database file (its catalog created, its own collation and option set) with the
// server's connection services, and client connections of it on slots of the test's
// server. Each test runs in a task over the open file.
class ConnectionListsTest : public CatalogFileTest {
 protected:
  template <class Body>
  void in_database(Body&& body) {
    in_new_catalog([&](OpenDb* o) {
      // The harness's lock services stay installed for the database's close, which frees
      // its lock tables through them.
      LockDatabaseServices* previous_locks = lk_database_services();
      lk_set_database_services(cat_lock_database_services());
      ConnectionServices* previous = conn_services_installed() ? conn_services() : nullptr;
      conn_install_services();
      EXPECT_TRUE(dbopt_set_create(&o->db->options, o->db, nullptr, false));
      err_clear();
      database_ = o->db;
      open_ = o;
      {
        ScopedServer server;
        server_ = &server;
        body();
        server_ = nullptr;
      }
      database_ = nullptr;
      open_ = nullptr;
      dbopt_set_drop(o->db->options);
      o->db->options = nullptr;
      conn_set_services(previous);
      lk_set_database_services(previous_locks);
      err_clear();
    });
  }
  // A new client connection of the database; null when no slot is free.
  Connection* connect() {
    ConnectionSlot* slot = conn_slot_allocate(server_->table());
    return slot != nullptr ? new Connection(slot, database_, 0) : nullptr;
  }

  // Gives `c` the transaction of the harness's first connection (its undo log over the
  // file's undo pages, its log view) and makes it the connection the catalog writes for;
  // null takes it back from `c`.
  void write_through(Connection* c) {
    if (c != nullptr) {
      c->txn.database = &open_->storage.txn;
      c->txn.log = &open_->a->log;
      c->txn.undo = &open_->a->undo;
      c->txn.temp_tables = &open_->a->temps;
      writing_connection() = c;
      cat_set_catalog_txn_source(writing_connection_txn);
      return;
    }
    cat_set_catalog_txn_source(current_catalog_txn);
    Connection* w = writing_connection();
    writing_connection() = nullptr;
    w->txn.database = nullptr;
    w->txn.log = nullptr;
    w->txn.undo = nullptr;
    w->txn.temp_tables = nullptr;
  }
  static Connection*& writing_connection() {
    static Connection* c = nullptr;
    return c;
  }
  static CatalogTxn writing_connection_txn() {
    Connection* c = writing_connection();
    return c != nullptr ? CatalogTxn{c->txn.undo, &c->txn} : CatalogTxn{};
  }

  ScopedServer* server_ = nullptr;
  Database* database_ = nullptr;
  OpenDb* open_ = nullptr;
};

TEST_F(ConnectionListsTest, AttachingStartsAGenerationAndEndingReleasesTheSlot) {
  in_database([&] {
    Connection* c = connect();
    ASSERT_NE(c, nullptr);
    ConnectionSlot* slot = c->slot;
    EXPECT_EQ(slot->connection, c);
    EXPECT_EQ(slot->database_number.load(), database_->number);
    EXPECT_EQ(database_->connection_count, 1);
    EXPECT_EQ(c->number, slot->number.load() & SLOT_POSITION_MASK);
    const uint32_t id = conn_slot_hash(c);
    EXPECT_EQ(id, conn_id_of_slot_number(slot->number.load()));
    Connection* found = conn_by_id(id);
    EXPECT_EQ(found, c);
    if (found != nullptr) conn_release_slot_lock(found);
    EXPECT_EQ(conn_by_slot_number(c->number), c);
    EXPECT_NE(c->options, nullptr) << "a shared copy of the database's options";
    EXPECT_EQ(c->options, database_->options);
    delete c;
    EXPECT_EQ(database_->connection_count, 0);
    EXPECT_EQ(slot->flags.load() & SLOT_FLAG_IN_USE, 0u) << "no session holds the slot: released";
    EXPECT_EQ(conn_by_id(id), nullptr);
    EXPECT_EQ(conn_by_slot_number(slot->number.load()), nullptr);
  });
}

TEST_F(ConnectionListsTest, PreparedStatementsAreNumberedDownwardFromTheNewest) {
  in_database([&] {
    Connection* c = connect();
    ASSERT_NE(c, nullptr);
    std::vector<PreparedRecord*> made;
    for (int i = 0; i < 3; ++i) made.push_back(conn_new_prepared(c));
    EXPECT_EQ(made[0]->handle, 1);
    EXPECT_EQ(made[2]->handle, 3);
    EXPECT_EQ(c->prepared_list, made[2]);
    EXPECT_EQ(conn_drop_prepared(c, made[1]), 2u);
    EXPECT_EQ(conn_drop_prepared(c, made[1]), 2u) << "not in the list: nothing changes";
    EXPECT_EQ(c->free_prepared, made[1]);
    PreparedRecord* reused = conn_new_prepared(c);
    EXPECT_EQ(reused, made[1]) << "records are reused";
    EXPECT_EQ(reused->handle, 4) << "one above the newest";
    // The newest is -1 (0xffff): the first free number below the run of consecutive ones.
    struct RunCase {
      std::vector<uint16_t> list;  // newest first
      uint16_t expected;
      size_t position;             // of the new record in the list
    };
    const RunCase cases[] = {
        {{0xffff}, 0xfffe, 1},
        {{0xffff, 0xfffe, 0xfffd, 7}, 0xfffc, 3},
        {{0xffff, 0xfffd}, 0xfffe, 1},
    };
    for (const auto& rc : cases) {
      Connection* d = connect();
      ASSERT_NE(d, nullptr);
      std::vector<PreparedRecord*> records;
      for (size_t i = 0; i < rc.list.size(); ++i) records.push_back(conn_new_prepared(d));
      // Renumber the list as the case has it (newest first).
      PreparedRecord* p = d->prepared_list;
      for (uint16_t h : rc.list) {
        p->handle = h;
        p = p->next;
      }
      PreparedRecord* added = conn_new_prepared(d);
      EXPECT_EQ(added->handle, rc.expected);
      size_t at = 0;
      for (PreparedRecord* q = d->prepared_list; q != added; q = q->next) ++at;
      EXPECT_EQ(at, rc.position);
      delete d;
    }
    delete c;
  });
}

TEST_F(ConnectionListsTest, LimitsRaise193NamingWhatReachedIt) {
  in_database([&] {
    Connection* c = connect();
    ASSERT_NE(c, nullptr);
    struct LimitCase {
      int option;
      uint64_t value;
      bool prepared;
      uint32_t allowed;  // records made before the error
    };
    const LimitCase cases[] = {
        {BOPT_MAX_STATEMENT_COUNT, 3, true, 3},
        {BOPT_MAX_STATEMENT_COUNT, 0, true, 65000},
        {BOPT_MAX_CURSOR_COUNT, 2, false, 2},
    };
    for (const auto& lc : cases) {
      set_connection_option(c, lc.option, lc.value);
      err_clear();
      if (lc.prepared) {
        conn_drop_all_prepared(c);
        if (lc.allowed > 100) c->prepared_count = lc.allowed - 1;  // the count is what matters
        const uint32_t first = c->prepared_count;
        for (uint32_t i = first; i < lc.allowed; ++i) conn_new_prepared(c);
        EXPECT_EQ(err_current_number(), uint32_t{ERR_SUCCESS}) << "up to the limit";
        PreparedRecord* over = conn_new_prepared(c);
        EXPECT_NE(over, nullptr) << "made all the same";
        EXPECT_EQ(err_current_number(), uint32_t{ERR_LIMIT_REACHED});
        EXPECT_NE(std::string(err_current_state()->args)
                      .find("prepared"),
                  std::string::npos);
        conn_drop_all_prepared(c);
        c->prepared_count = 0;
      } else {
        for (uint32_t i = 0; i < lc.allowed; ++i) EXPECT_NE(conn_new_cursor(c, "c"), nullptr);
        EXPECT_EQ(conn_new_cursor(c, "c"), nullptr);
        EXPECT_EQ(err_current_number(), uint32_t{ERR_LIMIT_REACHED});
        EXPECT_NE(std::string(err_current_state()->args)
                      .find("cursor"),
                  std::string::npos);
        conn_close_cursors(c, true);
      }
    }
    // A cursor-count option of 0: no limit.
    set_connection_option(c, BOPT_MAX_CURSOR_COUNT, 0);
    err_clear();
    for (int i = 0; i < 300; ++i) ASSERT_NE(conn_new_cursor(c, nullptr), nullptr);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_SUCCESS});
    EXPECT_EQ(c->cursor_count, 300u);
    conn_close_cursors(c, true);
    EXPECT_EQ(c->cursor_count, 0u);
    delete c;
  });
}

TEST_F(ConnectionListsTest, CursorsAreFoundAtTheirOwnNestingLevelOnly) {
  in_database([&] {
    Connection* c = connect();
    ASSERT_NE(c, nullptr);
    CursorRecord* outer = conn_new_cursor(c, "Orders");
    c->nesting_level = 2;
    CursorRecord* inner = conn_new_cursor(c, "orders");
    const std::string long_name(200, 'x');
    CursorRecord* cut = conn_new_cursor(c, long_name.c_str());
    EXPECT_EQ(std::strlen(cut->name), CURSOR_NAME_MAX);
    struct FindCase {
      uint16_t level;
      const char* name;
      CursorRecord* expected;
    };
    const FindCase cases[] = {
        {2, "ORDERS", inner}, {0, "orders", outer}, {1, "orders", nullptr}, {2, "missing", nullptr},
    };
    for (const auto& fc : cases) {
      c->nesting_level = fc.level;
      EXPECT_EQ(conn_find_cursor_by_name(c, fc.name), fc.expected) << fc.name << " at level " << fc.level;
    }
    EXPECT_EQ(conn_max_cursor_level(c), 2);
    c->nesting_level = 2;
    CursorRecord** link = conn_find_cursor_link(c, "orders");
    ASSERT_EQ(*link, inner);
    conn_unlink_cursor_after(c, link);
    EXPECT_EQ(c->cursor_count, 2u);
    EXPECT_EQ(conn_find_cursor_by_name(c, "orders"), nullptr);
    EXPECT_EQ(c->free_cursors, inner);
    delete c;
  });
}

TEST_F(ConnectionListsTest, RowCountsTextsAndMarks) {
  in_database([&] {
    Connection* c = connect();
    ASSERT_NE(c, nullptr);
    conn_set_all_row_counts(c, 9);
    conn_set_row_counts(c, 4, 5);
    EXPECT_EQ(c->statement_row_count, 4);
    EXPECT_EQ(c->row_count_to_report, 5);
    EXPECT_EQ(c->row_count_reported, 9);
    conn_begin_request(c);
    EXPECT_EQ(c->row_count_reported, -1);
    EXPECT_EQ(c->row_count_to_report, -1);
    EXPECT_EQ(c->statement_row_count, 4);
    conn_set_ext_text2(c, "two");
    conn_set_ext_text(c, "one");
    conn_set_ext_text2(c, "ignored");
    EXPECT_STREQ(c->ext_text, "one");
    EXPECT_STREQ(c->ext_text2, "two");
    int transaction = 0;
    conn_set_dtc(c, &transaction);
    EXPECT_TRUE(conn_dtc_enlisted(c));
    EXPECT_EQ(c->txn_mark_clear, 0);
    conn_mark_txn_ended(c);
    EXPECT_EQ(c->txn_mark, 1u);
    conn_reset_txn_marks(c);
    EXPECT_EQ(c->txn_mark, 0u);
    EXPECT_EQ(c->txn_mark_clear, 1);
    conn_clear_dtc(c);
    EXPECT_FALSE(conn_dtc_enlisted(c));
    EXPECT_EQ(conn_set_isolation(c, 2), 0u);
    EXPECT_EQ(conn_set_isolation(c, 3), 2u);
    EXPECT_EQ(dbopt_set_value_word(c->options, bopt_number(BOPT_ISOLATION_LEVEL)), 3u);
    EXPECT_EQ(dbopt_set_value_word(database_->options, bopt_number(BOPT_ISOLATION_LEVEL)), 0u)
        << "the database's set is copied, not changed";
    delete c;
  });
}

TEST_F(ConnectionListsTest, CrossConnectionOperations) {
  in_database([&] {
    Connection* a = connect();
    Connection* b = connect();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // A name of the test's own, outside every name table: its count stays high.
    alignas(InternedName) unsigned char name_bytes[sizeof(InternedName) + 8] = {};
    auto* bob = reinterpret_cast<InternedName*>(name_bytes);
    bob->refs.store(1000);
    std::memcpy(bob->key, "bob", 4);
    bob->text = bob->key;
    bob->text_len = 3;
    conn_set_login_user_name(b, bob);
    // The asker itself, and an id nobody has.
    EXPECT_EQ(conn_drop_by_number(a, conn_slot_hash(a)), uint32_t{ERR_MESSAGE});
    EXPECT_EQ(conn_drop_by_number(a, conn_slot_hash(a) ^ 0x40000000u), uint32_t{ERR_NO_CONNECTION});
    InternedName* other = nullptr;
    ASSERT_TRUE(conn_other_user_in_database(database_, a, &other));
    EXPECT_STREQ(name_text(other), "bob");
    name_release(other);
    EXPECT_FALSE(conn_any_open_transaction(database_));
    // A busy connection is cancelled, not ended under its task.
    TaskContext busy{};
    b->task.store(&busy);
    const uint32_t b_id = conn_slot_hash(b);
    EXPECT_EQ(conn_drop_by_number(a, b_id), uint32_t{ERR_SUCCESS});
    EXPECT_EQ(b->request_state.load(), CONN_REQUEST_DISCONNECTING);
    Connection* still = conn_by_id(b_id);
    EXPECT_EQ(still, b) << "not freed under its task";
    if (still != nullptr) conn_release_slot_lock(still);
    EXPECT_FALSE(conn_other_user_in_database(database_, a, &other)) << "being dropped: not live";
    b->task.store(nullptr);
    delete b;
    // An idle one is disconnected at once.
    Connection* d = connect();
    ASSERT_NE(d, nullptr);
    ConnectionSlot* d_slot = d->slot;
    EXPECT_EQ(conn_drop_by_number(a, conn_slot_hash(d)), uint32_t{ERR_SUCCESS});
    EXPECT_EQ(d_slot->flags.load() & SLOT_FLAG_IN_USE, 0u);
    EXPECT_EQ(database_->connection_count, 1);
    delete a;
  });
}

// The connections the table-use test below says keep the table loaded, and the table it
// was last asked about.
std::vector<const Connection*> g_table_holders;
const void* g_table_asked = nullptr;
bool holds_table_for_test(Connection* connection, const void* table) {
  g_table_asked = table;
  for (const Connection* c : g_table_holders) {
    if (c == connection) return true;
  }
  return false;
}

// Whether another connection has a table loaded is asked of every other live client
// connection of the database: never of the asker itself, one being dropped or an internal
// connection; without an installed test nobody holds anything.
TEST_F(ConnectionListsTest, TableUseIsAskedOfOtherLiveClientConnectionsOnly) {
  in_database([&] {
    Connection* a = connect();
    Connection* b = connect();
    ConnectionSlot* slot = conn_slot_allocate(server_->table());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(slot, nullptr);
    Connection* internal = new Connection(slot, database_, CONN_KIND_INTERNAL);
    int table = 0;
    EXPECT_FALSE(conn_table_in_use_elsewhere(database_, a, &table)) << "no test installed";
    conn_set_table_use_test(holds_table_for_test);
    struct Case {
      const char* what;
      std::vector<const Connection*> holders;
      Connection* asker;
      bool b_dropped;
      bool expected;
    };
    const Case cases[] = {
        {"another client holds it", {b}, a, false, true},
        {"only the asker holds it", {a}, a, false, false},
        {"nobody holds it", {}, a, false, false},
        {"only an internal connection holds it", {internal}, a, false, false},
        {"the holder is being dropped", {b}, a, true, false},
        {"asked by an internal connection", {a, b}, internal, false, true},
    };
    for (const Case& k : cases) {
      g_table_holders = k.holders;
      g_table_asked = nullptr;
      b->request_state.store(k.b_dropped ? CONN_REQUEST_DISCONNECTING : CONN_REQUEST_IDLE);
      EXPECT_EQ(conn_table_in_use_elsewhere(database_, k.asker, &table), k.expected) << k.what;
      if (k.expected) {
        EXPECT_EQ(g_table_asked, &table) << k.what;
      }
    }
    EXPECT_FALSE(conn_table_in_use_elsewhere(nullptr, a, &table)) << "no database";
    b->request_state.store(CONN_REQUEST_IDLE);
    conn_set_table_use_test(nullptr);
    g_table_holders.clear();
    delete internal;
    delete b;
    delete a;
  });
}

// A channel that answers a capability and a client version as told, and keeps what the
// connection passes to it.
class TellingChannel final : public ClientChannel {
 public:
  TellingChannel(bool capability_4, uint8_t major, int16_t minor) : capability_4_(capability_4) {
    set_client_version(major, minor);
  }
  bool query_capability(int32_t question) override { return question == 4 ? capability_4_ : question == 0; }
  void set_option_a(bool flag) override { option_a = flag ? 1 : 0; }
  void set_option_b(bool flag) override { option_b = flag ? 1 : 0; }
  void set_conversion_policy(const char* text) override {
    ++policies;
    policy_text = text != nullptr ? text : "(none)";
  }
  int option_a = -1;
  int option_b = -1;
  int policies = 0;
  std::string policy_text;

 private:
  bool capability_4_;
};

// What a connection reads of its channel: capability 4, else the client's version (newer
// than 2.5: a major above 2 or a minor above 5) and its minor number.
TEST_F(ConnectionListsTest, TheChannelTellsTheClientsCapabilityAndVersion) {
  in_database([&] {
    struct Case {
      const char* what;
      bool capability_4;
      uint8_t major;
      int16_t minor;
      uint32_t flags;
      int16_t minor_kept;
    };
    const Case cases[] = {
        {"2.5", false, 2, 5, 0, 5},
        {"2.6", false, 2, 6, CONN_FLAG_CLIENT_NEWER_2_5, 6},
        {"3.0", false, 3, 0, CONN_FLAG_CLIENT_NEWER_2_5, 0},
        {"capability 4", true, 3, 9, CONN_FLAG_CHANNEL_CAPABILITY_4, 1},
    };
    for (const Case& k : cases) {
      Connection* c = connect();
      ASSERT_NE(c, nullptr) << k.what;
      TellingChannel channel(k.capability_4, k.major, k.minor);
      conn_attach_channel(c, &channel);
      EXPECT_EQ(c->client_channel, &channel) << k.what;
      EXPECT_EQ(c->flags & (CONN_FLAG_CLIENT_NEWER_2_5 | CONN_FLAG_CHANNEL_CAPABILITY_4), k.flags) << k.what;
      EXPECT_EQ(c->client_protocol_minor, k.minor_kept) << k.what;
      c->client_channel = nullptr;
      delete c;
    }
  });
}

// The login's (and an option-taking switch's) values to the channel: the date-time option
// as option A, the client-library label as the conversion policy (none while unset); the
// empty-string-is-null notice only to a channel of capability 4 while the server reports
// that diagnostic class.
TEST_F(ConnectionListsTest, OptionValuesGoToTheChannel) {
  in_database([&] {
    Server* server = srv_default_server();
    for (const bool diagnostic : {false, true}) {
      Connection* c = connect();
      ASSERT_NE(c, nullptr);
      TellingChannel channel(true, 2, 6);
      conn_attach_channel(c, &channel);
      set_connection_option(c, BOPT_RETURN_DATE_TIME_AS_STRING, 1);
      server->diagnostic_classes.store(diagnostic ? SRV_DIAGNOSTIC_CLASS_NULL_OPTION : 0);
      conn_send_channel_options(c);
      server->diagnostic_classes.store(0);
      EXPECT_EQ(channel.option_a, 1) << diagnostic;
      EXPECT_EQ(channel.option_b, diagnostic ? 1 : -1) << "empty_string_is_null is 0 by default; sent only with the class";
      EXPECT_EQ(channel.policies, 1);
      EXPECT_EQ(channel.policy_text, "(none)");
      c->client_channel = nullptr;
      delete c;
    }
    // A channel without capability 4 is never told the null option.
    Connection* c = connect();
    ASSERT_NE(c, nullptr);
    TellingChannel plain(false, 2, 6);
    conn_attach_channel(c, &plain);
    server->diagnostic_classes.store(SRV_DIAGNOSTIC_CLASS_NULL_OPTION);
    conn_send_channel_options(c);
    server->diagnostic_classes.store(0);
    EXPECT_EQ(plain.option_b, -1);
    EXPECT_EQ(plain.option_a, 0);
    c->client_channel = nullptr;
    delete c;
  });
}

// The variable heap goes only when nothing of it is open: no heap at all answers freed, an
// entered scope, a pin or a cursor keeps it, and once they are gone it is freed.
TEST_F(ConnectionListsTest, TheVariableHeapIsFreedOnlyWhenNothingOfItIsOpen) {
  in_database([&] {
    Connection* c = connect();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(conn_try_free_variables(c), 1) << "none to free";
    conn_install_statement_heap_services();
    ASSERT_NE(scope_create_statement_heap(c), nullptr);
    EXPECT_EQ(c->statement_heap.nesting, 1);
    EXPECT_EQ(conn_try_free_variables(c), 0) << "a scope is entered";
    scope_statement_heap_leave(c);
    EXPECT_NE(c->flags & CONN_FLAG_HEAP_RESIDENT, 0u) << "a small heap stays in memory";
    c->variable_pins = 1;
    EXPECT_EQ(conn_try_free_variables(c), 0) << "pinned";
    c->variable_pins = 0;
    CursorRecord* cursor = conn_new_cursor(c, "open");
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(conn_try_free_variables(c), 0) << "a cursor is open";
    conn_close_cursors(c, true);
    EXPECT_EQ(conn_try_free_variables(c), 1);
    EXPECT_EQ(c->statement_heap.ref.heap, 0u);
    EXPECT_EQ(c->flags & CONN_FLAG_HEAP_RESIDENT, 0u);
    scope_set_heap_services(nullptr);
    delete c;
  });
}

// A connection record that ends with its statement heap still there (entered and left, in
// memory) gives the heap's pages back: the task's cache pages are as before the heap.
TEST_F(ConnectionListsTest, TheStatementHeapEndsWithTheConnectionRecord) {
  in_database([&] {
    conn_install_statement_heap_services();
    const uint32_t before = heap_task_cache_pages();
    Connection* c = connect();
    ASSERT_NE(c, nullptr);
    StatementScope* scope = scope_create_statement_heap(c);
    ASSERT_NE(scope, nullptr);
    for (int i = 0; i < 40; ++i) ASSERT_NE(heap_alloc(scope, HEAP_TAG_GENERIC, 200), nullptr);
    scope_statement_heap_leave(c);
    EXPECT_GT(heap_task_cache_pages(), before);
    delete c;
    EXPECT_EQ(heap_task_cache_pages(), before);
    scope_set_heap_services(nullptr);
  });
}

// A pending distributed-transaction outcome is settled as Rowan's coordinator answers it:
// the transaction at nesting 2 is committed at its level (1 left), rolled back (0) or left
// alone (2) by the answer and the buffer's mode; a question the coordinator cannot answer in
// the server's time-out rolls back when that is tolerated, and stops the server otherwise.
TEST_F(ConnectionListsTest, APendingOutcomeIsSettledAsTheCoordinatorAnswers) {
  in_database([&] {
    char scratch[] = "/tmp/rowan-outcome-XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    const std::string decisions = std::string(scratch) + "/dtc.decisions";
    test_dtc_reset();
    auto coordinator = std::make_unique<DtcCoordinator>();
    ASSERT_EQ(coordinator->open(decisions.c_str()), 0);
    dtc_set_proxy_library(dtc_coordinator_proxy(coordinator.get()));
    // The coordinator's prepare information of a transaction: its mark, the unit of work its
    // cookie carries, the resource manager's id.
    auto prepare_info = [&](uint32_t txn) {
      const std::vector<uint8_t> cookie = coordinator->export_cookie(txn);
      std::vector<uint8_t> info{'R', 'D', 'T', 'P'};
      info.insert(info.end(), cookie.begin() + 4, cookie.begin() + 20);
      info.resize(36, 0x5a);
      return info;
    };
    enum class Decision { COMMIT, ABORT, NEVER_BEGUN, UNDECIDED, NO_BUFFER };
    struct Case {
      const char* what;
      Decision decision;
      uint32_t mode;
      bool tolerated;
      uint16_t nesting_after;
    };
    const Case cases[] = {
        {"committed, settled", Decision::COMMIT, CONN_OUTCOME_SETTLE, false, 1},
        {"committed, learnt only", Decision::COMMIT, CONN_OUTCOME_LEARN_ONLY, false, 2},
        {"committed, mode 2 commits", Decision::COMMIT, 2, false, 1},
        {"aborted, settled", Decision::ABORT, CONN_OUTCOME_SETTLE, false, 0},
        {"aborted, mode 2 leaves it", Decision::ABORT, 2, false, 2},
        {"unknown to the coordinator: presumed aborted", Decision::NEVER_BEGUN, CONN_OUTCOME_SETTLE, false, 0},
        {"no pending outcome", Decision::NO_BUFFER, CONN_OUTCOME_SETTLE, false, 2},
        {"undecided within the time-out, tolerated", Decision::UNDECIDED, 2, true, 0},
    };
    Connection* c = connect();
    ASSERT_NE(c, nullptr);
    for (const Case& k : cases) {
      dtc_set_outcome_settings(k.tolerated, 50);
      c->txn.nesting = 0;
      txn_begin(&c->txn);
      txn_begin(&c->txn);
      ASSERT_EQ(c->txn.nesting, 2) << k.what;
      uint32_t txn = 0;
      std::vector<uint8_t> info = prepare_info(coordinator->begin());  // a transaction never decided
      switch (k.decision) {
        case Decision::COMMIT:
          txn = coordinator->begin();
          ASSERT_EQ(coordinator->decide(txn), DTC_S_OK) << k.what;
          info = prepare_info(txn);
          break;
        case Decision::ABORT:
          txn = coordinator->begin();
          ASSERT_EQ(coordinator->decide_abort(txn), DTC_S_OK) << k.what;
          info = prepare_info(txn);
          break;
        case Decision::NEVER_BEGUN:
          for (size_t i = 4; i < 20; ++i) info[i] ^= 0xff;
          break;
        case Decision::UNDECIDED:
        case Decision::NO_BUFFER:
          break;
      }
      if (k.decision != Decision::NO_BUFFER) {
        void* buffer = conn_alloc_outcome_buffer(c, uint32_t(info.size()), k.mode);
        ASSERT_NE(buffer, nullptr) << k.what;
        std::memcpy(buffer, info.data(), info.size());
      }
      conn_finish_pending_outcome(c);
      EXPECT_EQ(c->txn.nesting, k.nesting_after) << k.what;
      EXPECT_EQ(c->commit_buffer, nullptr) << k.what << ": the buffer is freed";
      EXPECT_EQ(c->commit_buffer_size, 0u) << k.what;
      err_clear();
    }
    // Not tolerated: nobody can say how the transaction ended, and the server stops (the
    // connection keeps its buffer, freed with it).
    dtc_set_outcome_settings(false, 50);
    std::vector<uint8_t> info = prepare_info(coordinator->begin());
    void* buffer = conn_alloc_outcome_buffer(c, uint32_t(info.size()), CONN_OUTCOME_SETTLE);
    ASSERT_NE(buffer, nullptr);
    std::memcpy(buffer, info.data(), info.size());
    c->txn.nesting = 2;
    const uint32_t stop = stop_of([&] { conn_finish_pending_outcome(c); });
    EXPECT_EQ(stop, uint32_t{ERR_FATAL_OUT_OF_MEMORY}) << "fatal system error 77";
    EXPECT_EQ(c->txn.nesting, 2) << "nothing was ended";
    c->txn.nesting = 0;
    err_clear();
    delete c;
    dtc_set_outcome_settings(false, -1);
    test_dtc_reset();
    coordinator.reset();
    dtc_coordinator_proxy(nullptr);
    dtc_set_proxy_library(nullptr);
    std::remove(decisions.c_str());
    rmdir(scratch);
  });
}

// A drop of an idle connection settles its pending outcome before it disconnects it. No
// coordinator can be reached here, so the question fails: tolerated, the transaction is
// rolled back and the drop goes on; not tolerated, the server stops before the target is
// disconnected (it keeps its slot).
TEST_F(ConnectionListsTest, ADropSettlesThePendingOutcomeBeforeItDisconnects) {
  in_database([&] {
    test_dtc_reset();
    dtc_set_proxy_library(nullptr);
    Connection* a = connect();
    ASSERT_NE(a, nullptr);
    const uint8_t info[36] = {'R', 'D', 'T', 'P'};
    for (const bool tolerated : {true, false}) {
      const char* what = tolerated ? "tolerated" : "not tolerated";
      dtc_set_outcome_settings(tolerated, 10);
      Connection* d = connect();
      ASSERT_NE(d, nullptr) << what;
      ConnectionSlot* d_slot = d->slot;
      void* buffer = conn_alloc_outcome_buffer(d, sizeof info, CONN_OUTCOME_SETTLE);
      ASSERT_NE(buffer, nullptr) << what;
      std::memcpy(buffer, info, sizeof info);
      uint32_t result = 0;
      const uint32_t stop = stop_of([&] { result = conn_drop_by_number(a, conn_slot_hash(d)); });
      err_clear();
      if (tolerated) {
        EXPECT_EQ(stop, 0u) << what;
        EXPECT_EQ(result, uint32_t{ERR_SUCCESS}) << what;
        EXPECT_EQ(d_slot->flags.load() & SLOT_FLAG_IN_USE, 0u) << what << ": disconnected after the rollback";
        EXPECT_EQ(database_->connection_count, 1) << what;
      } else {
        EXPECT_EQ(stop, uint32_t{ERR_FATAL_OUT_OF_MEMORY}) << what;
        EXPECT_EQ(d_slot->connection, d) << what << ": not disconnected";
        EXPECT_NE(d->commit_buffer, nullptr) << what;
        // The stop came while the drop had made the target the task's connection.
        TaskContext* task = thr_current_task();
        if (task != nullptr && task->connection == d) sched_set_connection(task, nullptr);
        delete d;
      }
    }
    dtc_set_outcome_settings(false, -1);
    test_dtc_reset();
    delete a;
  });
}

std::map<std::string, bool> tables_found(const std::vector<std::string>& names);

// The server's connection side of a distributed transaction, with the slot's drain played
// by the test: an event delivered to the connection waits in a queue for the test's task,
// which handles it as the dispatcher would; the coordinator's thread goes once it is
// queued. Work items run at once on the posting thread. The rest (the slot's pending
// decision, the isolation level, the prepare information kept as the pending outcome) is
// the server's.
class QueuedDtcServices final : public ConnectionDtcServices {
 public:
  void post(DtcWorkItem* item) override { item->run(nullptr); }
  bool deliver_event(TxnConnection* c, uint8_t event) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      events_.emplace_back(c, event);
    }
    if (c->enlistment != nullptr) dtc_release_waiter(c->enlistment);
    return true;
  }
  // Waits for the next event and handles it on this task; its code.
  uint8_t serve_one() {
    std::pair<TxnConnection*, uint8_t> e{nullptr, 0};
    yield_until(
        [&] {
          std::lock_guard<std::mutex> g(lock_);
          if (events_.empty()) return false;
          e = events_.front();
          events_.pop_front();
          return true;
        },
        "a distributed-transaction event");
    if (e.first != nullptr) dtc_handle_event(e.first, e.second);
    return e.second;
  }

 private:
  std::mutex lock_;
  std::deque<std::pair<TxnConnection*, uint8_t>> events_;
};

// A connection whose distributed transaction is prepared and then dropped, before the
// coordinator's outcome reached it, ends as the coordinator decided: the durable prepare
// filled the connection's pending outcome; the drop asks the coordinator and commits (the
// table it made is kept) or rolls back (gone); a question the coordinator cannot answer in
// time rolls back when that is tolerated (message 8894). Either way the enlistment goes
// with the connection, and the coordinator's later phase two is answered with what was
// done, so it completes. Outcome events that do reach the connection free the buffer.
TEST_F(ConnectionListsTest, ADroppedPreparedTransactionEndsAsTheCoordinatorDecided) {
  in_database([&] {
    char scratch[] = "/tmp/rowan-dropped-dtc-XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    const std::string decisions = std::string(scratch) + "/dtc.decisions";
    enum class Decision { COMMIT, ABORT, UNANSWERED, DELIVERED };
    struct Case {
      const char* what;
      Decision decision;
      const char* table;
      bool table_kept;
    };
    const Case cases[] = {
        {"commit decided", Decision::COMMIT, "committed", true},
        {"abort decided (the other resource voted no)", Decision::ABORT, "aborted", false},
        {"the coordinator still deciding, tolerated", Decision::UNANSWERED, "unanswered", false},
        {"the commit delivered before any drop", Decision::DELIVERED, "delivered", true},
    };
    QueuedDtcServices services;
    for (const Case& k : cases) {
      std::remove(decisions.c_str());
      dtctest::SecondResource second;  // outlives the coordinator, which tells it TMDown
      second.vote_yes = k.decision != Decision::ABORT;
      second.hold_vote = k.decision == Decision::UNANSWERED;
      test_dtc_reset();
      auto coordinator = std::make_unique<DtcCoordinator>();
      ASSERT_EQ(coordinator->open(decisions.c_str()), 0) << k.what;
      dtc_set_proxy_library(dtc_coordinator_proxy(coordinator.get()));
      dtc_set_connection_services(&services);
      dtc_set_outcome_settings(true, 50);
      const uint8_t* whereabouts = nullptr;
      uint32_t whereabouts_size = 0;
      ASSERT_EQ(dtc_get_whereabouts(&whereabouts, &whereabouts_size), DTC_S_OK) << k.what;

      Connection* asker = connect();
      Connection* c = connect();
      ASSERT_NE(c, nullptr);
      write_through(c);
      const uint32_t txn = coordinator->begin();
      const std::vector<uint8_t> cookie = coordinator->export_cookie(txn);
      second.enlist(coordinator.get(), cookie);
      ASSERT_EQ(dtc_request_enlist(&c->txn, cookie.data(), uint16_t(cookie.size())), ERR_SUCCESS) << k.what;
      ASSERT_NE(create_table(open_->db, k.table, 1), 0u) << k.what;
      DtcCoordinator* coord = coordinator.get();
      dtctest::AppCall app([coord, txn] { return coord->decide(txn); });
      EXPECT_EQ(services.serve_one(), SLOT_EVENT_DTC_PREPARE) << k.what;
      ASSERT_TRUE(dtc_connection_prepared(&c->txn)) << k.what;
      ASSERT_NE(c->commit_buffer, nullptr) << k.what << ": the prepare filled the pending outcome";
      EXPECT_EQ(c->commit_buffer_value, CONN_OUTCOME_SETTLE) << k.what;
      if (k.decision != Decision::UNANSWERED) {
        EXPECT_EQ(app.get(), k.decision == Decision::ABORT ? XACT_E_ABORTED : DTC_S_OK) << k.what;
      }

      auto leave = [&] {
        // The connection went: the catalog writes for nobody.
        cat_set_catalog_txn_source(current_catalog_txn);
        writing_connection() = nullptr;
      };
      if (k.decision == Decision::DELIVERED) {
        dtctest::AppCall phase_two([coord, txn] { return coord->deliver(txn); });
        EXPECT_EQ(services.serve_one(), SLOT_EVENT_DTC_COMMIT) << k.what;
        EXPECT_EQ(phase_two.get(), DTC_S_OK) << k.what;
        EXPECT_EQ(c->commit_buffer, nullptr) << k.what << ": the outcome arrived, the buffer went";
        EXPECT_EQ(conn_drop_by_number(asker, conn_slot_hash(c)), uint32_t{ERR_SUCCESS}) << k.what;
        leave();
      } else {
        const uint32_t result = conn_drop_by_number(asker, conn_slot_hash(c));
        leave();
        EXPECT_EQ(result, uint32_t{ERR_SUCCESS}) << k.what;
        if (k.decision == Decision::UNANSWERED) {
          second.vote_now(false);
          EXPECT_EQ(app.get(), XACT_E_ABORTED) << k.what;
        }
        // Phase two reaches the enlistment the drop let go: answered with what was done.
        EXPECT_EQ(coordinator->deliver(txn), DTC_S_OK) << k.what;
        EXPECT_EQ(coordinator->state(txn),
                  k.decision == Decision::COMMIT ? DtcTxnState::COMMITTED : DtcTxnState::ABORTED)
            << k.what;
      }
      err_clear();
      EXPECT_EQ(tables_found({k.table})[k.table], k.table_kept) << k.what;
      delete asker;
      dtc_set_outcome_settings(false, -1);
      test_dtc_reset();
      coordinator.reset();
      dtc_coordinator_proxy(nullptr);
      dtc_set_proxy_library(nullptr);
      dtc_set_connection_services(nullptr);
    }
    std::remove(decisions.c_str());
    rmdir(scratch);
  });
}

// Statement texts the connection compiles are kept as its last statement text while the
// server's capture switch is on: a failed compile or a switch turned off keeps the last one,
// a shorter text reuses the buffer, and a text longer than the engine's largest heap block
// is cut to one byte less.
class TextParser final : public StatementEntryServices {
 public:
  StatementRecord* parse(Connection*, const char* text, uint32_t length, int32_t) override {
    if (length >= 3 && std::memcmp(text, "bad", 3) == 0) {
      err_set(ERR_SYNTAX);
      return nullptr;
    }
    return reinterpret_cast<StatementRecord*>(uintptr_t{16});
  }
  void free_statement(StatementRecord*) override {}
};

TEST_F(ConnectionListsTest, CompiledTextsAreKeptWhileStatementTextCaptureIsOn) {
  in_database([&] {
    TextParser parser;
    req_set_statement_services(&parser);
    Connection* c = connect();
    ASSERT_NE(c, nullptr);
    const uint32_t largest = heap_oversize_limit();
    ASSERT_GT(largest, 1u);
    const std::string long_text(largest + 100, 'q');
    struct Case {
      const char* what;
      bool capture;
      std::string text;
      const char* kept;  // null: nothing kept
    };
    const Case cases[] = {
        {"capture off", false, "select 1", nullptr},
        {"capture on", true, "select 1 from t", "select 1 from t"},
        {"a text that does not compile", true, "bad text", "select 1 from t"},
        {"a shorter text", true, "commit", "commit"},
        {"an empty text", true, "", ""},
        {"capture turned off again", false, "select 2", ""},
        {"a text beyond the largest block", true, long_text, nullptr},
    };
    for (const Case& k : cases) {
      srv_set_statement_text_retention(k.capture);
      const char* before = c->last_statement_text.text;
      err_clear();
      req_compile_text(c, k.text.data(), uint32_t(k.text.size()), 0);
      err_clear();
      if (&k == &cases[6]) {
        ASSERT_NE(c->last_statement_text.text, nullptr) << k.what;
        EXPECT_EQ(c->last_statement_text.length, largest - 1) << k.what;
        EXPECT_EQ(std::string(c->last_statement_text.text), long_text.substr(0, largest - 1)) << k.what;
        continue;
      }
      if (k.kept == nullptr) {
        EXPECT_EQ(c->last_statement_text.text, nullptr) << k.what;
        continue;
      }
      ASSERT_NE(c->last_statement_text.text, nullptr) << k.what;
      EXPECT_STREQ(c->last_statement_text.text, k.kept) << k.what;
      EXPECT_EQ(c->last_statement_text.length, std::strlen(k.kept)) << k.what;
      if (before != nullptr && k.capture) {
        EXPECT_EQ(c->last_statement_text.text, before) << k.what << ": the buffer is reused";
      }
    }
    srv_set_statement_text_retention(false);
    req_set_statement_services(nullptr);
    delete c;  // the kept text goes with the connection (ASan's leak check)
  });
}

// The data changes reach the connection's plan-recording and tolerance settings through the
// settings the server installs: a last plan is kept only while recording is on, the next
// replaces it, turning recording off forgets it; the tolerance setting is the record's.
TEST_F(ConnectionListsTest, ChangeSettingsAreTheConnectionsOwn) {
  in_database([&] {
    req_install_plan_cache_services();
    Connection* c = connect();
    ASSERT_NE(c, nullptr);
    DmlConnectionSettings* settings = stmt_connection_settings();
    EXPECT_FALSE(settings->record_last_plan(c));
    settings->set_last_plan(c, "scan t", 6);
    EXPECT_STREQ(conn_last_plan_text(c), "") << "recorded while the setting is off";
    conn_set_record_last_plan(c, true);
    EXPECT_TRUE(settings->record_last_plan(c));
    settings->set_last_plan(c, "scan t", 6);
    EXPECT_STREQ(conn_last_plan_text(c), "scan t");
    settings->set_last_plan(c, "u<u_k>", 6);
    EXPECT_STREQ(conn_last_plan_text(c), "u<u_k>");
    conn_set_record_last_plan(c, false);
    EXPECT_STREQ(conn_last_plan_text(c), "");
    EXPECT_FALSE(settings->tolerate_undone_change(c));
    conn_set_tolerate_undone_change(c, true);
    EXPECT_TRUE(settings->tolerate_undone_change(c));
    conn_set_record_last_plan(c, true);
    settings->set_last_plan(c, "kept to the end", 15);
    req_remove_plan_cache_services();
    delete c;  // the last plan goes with the connection (ASan's leak check)
  });
}

// Which of the named tables the catalog finds now.
std::map<std::string, bool> tables_found(const std::vector<std::string>& names) {
  std::map<std::string, bool> found;
  const uint32_t owners[] = {1, NAMECACHE_NONE};
  for (const std::string& n : names) {
    uint32_t status = 0;
    TableDef* t = cat_find_table_by_name(owners, n.c_str(), &status);
    found[n] = t != nullptr;
    if (t != nullptr) t->release();
  }
  err_clear();
  return found;
}

// A savepoint as the statement code takes it: a new undo savepoint, its position listed.
Savepoint* take_savepoint(Connection* c, const char* name) {
  const UndoPosition p = c->txn.undo->new_savepoint();
  return conn_new_savepoint(c, p.records, p.savepoint, name);
}

// Savepoints and atomic operations over the file's undo log: a connection's transaction
// writes catalog rows (new tables); savepoints are taken where the statement code takes
// them (a new undo savepoint, its position listed) and found by name under the database's
// collation; atomic operations, nested and inside savepoints, roll back to their start.
// After each step the tables the catalog finds and the undo log's position are checked
// against what the lists say.
TEST_F(ConnectionListsTest, AtomicOperationsInsideSavepointsRollBackToTheirStart) {
  in_database([&] {
    OpenDb* o = open_;
    Connection* c = connect();
    ASSERT_NE(c, nullptr);
    write_through(c);
    const std::vector<std::string> names{"before", "after_one", "in_op", "in_inside", "nested"};
    auto expect_tables = [&](std::initializer_list<const char*> present, const char* step) {
      std::map<std::string, bool> expected;
      for (const std::string& n : names) expected[n] = false;
      for (const char* n : present) expected[n] = true;
      EXPECT_EQ(tables_found(names), expected) << step;
    };
    // The records go back to the start; savepoint numbers only advance (one taken inside
    // and rolled back is not handed out again).
    auto expect_position = [&](int64_t packed, const char* step) {
      const int64_t now = conn_undo_position(c);
      EXPECT_EQ(now & 0xffffffff, packed & 0xffffffff) << step;
      EXPECT_GE(now >> 32, packed >> 32) << step;
      EXPECT_EQ(c->txn.undo->record_count(), static_cast<uint32_t>(packed & 0xffffffff)) << step;
    };
    EXPECT_FALSE(conn_any_open_transaction(o->db)) << "nothing written yet";
    ASSERT_NE(create_table(o->db, "before", 1), 0u);
    EXPECT_TRUE(conn_any_open_transaction(o->db)) << "the connection's undo log holds the creation";

    Savepoint* one = take_savepoint(c, "One");
    EXPECT_EQ(one->records, c->txn.undo->record_count());
    ASSERT_NE(create_table(o->db, "after_one", 1), 0u);

    int64_t outer_saved = 0;
    conn_begin_atomic_op(c, &outer_saved);
    const int64_t outer_start = c->atomic_start;
    EXPECT_EQ(outer_saved, CONN_NO_POSITION);
    EXPECT_EQ(outer_start, conn_undo_position(c));
    EXPECT_EQ(c->txn.atomic_op_start, outer_start) << "the transaction knows the operation's start";
    EXPECT_EQ(one->atomic_count, 1u);
    ASSERT_NE(create_table(o->db, "in_op", 1), 0u);
    Savepoint* inside = take_savepoint(c, "Inside");
    ASSERT_NE(create_table(o->db, "in_inside", 1), 0u);

    int64_t nested_saved = 0;
    conn_begin_atomic_op(c, &nested_saved);
    const int64_t nested_start = c->atomic_start;
    EXPECT_EQ(nested_saved, outer_start);
    EXPECT_EQ(inside->atomic_count, 1u);
    EXPECT_EQ(one->atomic_count, 2u);
    ASSERT_NE(create_table(o->db, "nested", 1), 0u);
    EXPECT_GT(c->txn.undo->record_count(), static_cast<uint32_t>(nested_start & 0xffffffff));
    conn_rollback_atomic_op(c, nested_saved);
    expect_position(nested_start, "the nested operation rolled back");
    expect_tables({"before", "after_one", "in_op", "in_inside"}, "the nested operation rolled back");
    EXPECT_EQ(conn_find_savepoint(c, "INSIDE"), inside) << "taken before the nested operation: kept";
    EXPECT_EQ(inside->atomic_count, 0u);
    EXPECT_EQ(one->atomic_count, 1u);
    EXPECT_EQ(c->atomic_start, outer_start);

    conn_rollback_atomic_op(c, outer_saved);
    expect_position(outer_start, "the outer operation rolled back");
    expect_tables({"before", "after_one"}, "the outer operation rolled back");
    EXPECT_EQ(conn_find_savepoint(c, "inside"), nullptr) << "taken inside the operation: ended with it";
    EXPECT_EQ(conn_find_savepoint(c, nullptr), one);
    EXPECT_EQ(one->atomic_count, 0u);
    EXPECT_EQ(c->atomic_start, CONN_NO_POSITION);
    EXPECT_EQ(c->txn.atomic_op_start, CONN_NO_POSITION);

    // An operation that ends well keeps its work; savepoints taken in it still end.
    int64_t kept_saved = 0;
    conn_begin_atomic_op(c, &kept_saved);
    ASSERT_NE(create_table(o->db, "in_op", 1), 0u);
    take_savepoint(c, "Inside");
    conn_end_atomic_op(c, kept_saved);
    expect_tables({"before", "after_one", "in_op"}, "an operation that ended well");
    EXPECT_EQ(conn_find_savepoint(c, "inside"), nullptr);

    // The savepoint found by name under the database's collation is where the log rolls
    // back to.
    Savepoint* found = conn_find_savepoint(c, "ONE");
    ASSERT_EQ(found, one);
    const uint32_t one_records = found->records;
    txn_rollback_to_savepoint(&c->txn, found->records, found->savepoint);
    conn_free_savepoints(c, found);
    EXPECT_EQ(c->txn.undo->record_count(), one_records);
    expect_tables({"before"}, "rolled back to savepoint One");
    EXPECT_EQ(c->savepoints, nullptr);
    // A rollback the request cannot make now is deferred: the start is kept for it and the
    // connection marked as having work pending; the operation ends all the same.
    int64_t deferred_saved = 0;
    conn_begin_atomic_op(c, &deferred_saved);
    const int64_t deferred_start = c->atomic_start;
    conn_defer_atomic_rollback(c, deferred_saved);
    EXPECT_EQ(c->pending_rollback, deferred_start);
    EXPECT_EQ(c->request_state.load(), 1u);
    EXPECT_EQ(c->atomic_start, CONN_NO_POSITION);
    c->request_state.store(CONN_REQUEST_IDLE);
    EXPECT_TRUE(conn_any_open_transaction(o->db));
    ASSERT_TRUE(txn_rollback(&c->txn));
    expect_tables({}, "the whole transaction rolled back");
    EXPECT_FALSE(conn_any_open_transaction(o->db));
    write_through(nullptr);
    delete c;
  });
}

}  // namespace connection_lists_test
