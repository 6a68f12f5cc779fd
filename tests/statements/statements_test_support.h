// Users, grants and the definition bracket on a real database file: the stored-catalog
// fixture of catalog_storage with the authority module's services installed, a connection
// double that answers the effective user of the task's connection, and the connection
// layer's user-in-use answer set by the test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalog/audit_records.h"
#include "catalog/database_flags.h"
#include "catalog/database_object.h"
#include "catalog/schema_upkeep.h"
#include "catalog/system_tables.h"
#include "catalog/user_directory.h"
#include "catalog_open_test_support.h"
#include "common/task_trace.h"
#include "runtime/connection_services.h"
#include "runtime/digest.h"
#include "runtime/message_format.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/component_host.h"
#include "sql/sql_parse_site.h"
#include "txn/lock_manager.h"
#include "statements/authority.h"
#include "statements/definition_bracket.h"
#include "statements/users_and_grants.h"

namespace statements_test {

using namespace catalog_open_support;

// Stand-ins for connections: each has a number; the double answers its user and flags.
struct FakeConnection {
  std::atomic<uint32_t> user{0xFFFFFFFFu};
  std::atomic<uint32_t> flags{0};
  uint32_t counters[256] = {};  // the connection's counters (the page cache counts reads)
  LockOwner holder;              // its locks, released with its transaction
  ConnectionLockRecords records;
  TempPageStack temp_pages;      // its recycled temporary pages
  SqlParseSite* parse_site = nullptr;  // what its statements are parsed and printed with
};

class AuthTestConnections final : public ConnectionServices {
 public:
  static FakeConnection* of(const Connection* c) {
    return reinterpret_cast<FakeConnection*>(const_cast<Connection*>(c));
  }
  bool client_blank_padding(const Connection*) override { return false; }
  ClientChannel* client_channel(Connection*) override { return nullptr; }
  uint32_t* counter_array(Connection* c) override { return of(c)->counters; }
  OptionSet* option_set(const Connection*) override { return nullptr; }
  uint32_t user_id(const Connection* c) override { return of(c)->user.load(); }
  uint32_t flags_word(const Connection* c) override { return of(c)->flags.load(); }
  uint32_t exchange_flag_bits(Connection* c, uint32_t mask, uint32_t bits) override {
    FakeConnection* f = of(c);
    const uint32_t old = f->flags.load();
    f->flags.store((old & ~mask) | (bits & mask));
    return old & mask;
  }
  const char* login_user_name(const Connection*) override { return "tester"; }
  LockOwner* lock_holder(Connection* c) override { return &of(c)->holder; }
  ConnectionLockRecords* lock_records(Connection* c) override { return &of(c)->records; }
  TempPageStack* temp_page_stack(Connection* c) override { return &of(c)->temp_pages; }
  HeapAllocatorObject* task_allocator() override {
    auto* a = new HeapAllocatorObject();
    a->init_current();
    return a;
  }
  void release_task_allocator(HeapAllocatorObject* a) override { delete a; }
  bool current_parse_site(SqlParseSite* out) override {
    TaskContext* task = thr_current_task();
    FakeConnection* f = task != nullptr && task->connection != nullptr ? of(task->connection) : nullptr;
    if (f == nullptr || f->parse_site == nullptr) return false;
    *out = *f->parse_site;
    return true;
  }
};

class AuthTestUserConnections final : public UserConnectionServices {
 public:
  bool user_in_use(Database*, uint32_t user_id, bool) override { return in_use.count(user_id) != 0; }
  bool set_user(Connection*, const char*, bool) override { return false; }
  int other_client_connection(Database*, Connection*, char* user_name, size_t size) override {
    if (other_client.empty()) return 0;
    std::snprintf(user_name, size, "%s", other_client.c_str());
    return 1;
  }
  std::set<uint32_t> in_use;
  std::string other_client;  // the login name of another client connection, or empty
};

class AuthFileTest : public CatalogFileTest {
 protected:
  void SetUp() override {
    CatalogFileTest::SetUp();
    previous_connections_ = conn_services();
    conn_set_services(&connections_);
    stmt_set_user_connection_services(&user_connections_);
    auth_install_services();
  }
  void TearDown() override {
    auth_remove_services();
    stmt_set_user_connection_services(nullptr);
    conn_set_services(previous_connections_);
    CatalogFileTest::TearDown();
  }

  // Makes the task act for user `id` on connection `c` (the task's connection).
  void as(uint32_t id, FakeConnection* c = nullptr) {
    if (c == nullptr) c = &main_;
    c->user.store(id);
    thr_current_task()->connection = reinterpret_cast<Connection*>(c);
  }
  static void leave_connection() { thr_current_task()->connection = nullptr; }

  // A database file with its catalog and the built-in users (committed), the task acting
  // as SYS; `body` runs inside one task; the database closes cleanly afterwards.
  template <class Body>
  void with_users(Body&& body) {
    in_new_catalog([&](OpenDb* o) {
      ready(o);
      body(o);
      finish(o);
    });
  }

  // The end of the task's work on a database: records freed, locks released.
  void finish(OpenDb* o) {
    users_release(o->db);
    leave_connection();
    for (CatConn* c : {o->a.get(), o->b.get()}) {
      if (c != nullptr) c->txn.locks = nullptr;
    }
    lk_owner_release_all(&main_.holder);
    lk_free_request_pool(reinterpret_cast<Connection*>(&main_));
  }

  // The test database is made without a file flag: this one has a file.
  void ready(OpenDb* o) {
    o->db->run_flags.fetch_and(~DBRUN_NO_FILE);
    o->db->state.store(DBSTATE_RUNNING);
    // The task's connection: its locks are released when connection a's transaction ends.
    lk_owner_init(&main_.holder, reinterpret_cast<Connection*>(&main_), o->db);
    o->a->txn.locks = &main_.holder;
    ASSERT_EQ(users_create_builtin(o->db), 1);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    as(USER_ID_SYSTEM);
  }

  AuthTestConnections connections_;
  AuthTestUserConnections user_connections_;
  ConnectionServices* previous_connections_ = nullptr;
  FakeConnection main_;
};

// A GRANT/REVOKE of users (form 2).
inline GrantStatement users_statement(uint8_t bits, const std::vector<const char*>& names,
                                      const std::vector<const char*>* passwords = nullptr) {
  GrantStatement s;
  s.form = GRANT_FORM_USERS;
  s.user_bits = bits;
  s.names = names.data();
  s.name_count = static_cast<uint32_t>(names.size());
  if (passwords != nullptr) {
    s.passwords = passwords->data();
    s.password_count = static_cast<uint32_t>(passwords->size());
    s.options |= GRANT_OPT_PASSWORDS;
  }
  return s;
}

inline uint32_t error_now() { return err_current_number(); }
inline std::string error_text() { return err_current_state()->args; }

// A membership row (group, member) written straight into the catalog, without the cycle
// check of GRANT (as a database made elsewhere may hold it): true when inserted.
inline bool insert_membership_row(Database* db, uint32_t group_id, uint32_t member_id) {
  CatalogRow row;
  row.set_number(0, group_id);
  row.set_number(1, member_id);
  CatalogRowId where;
  return cat_insert_system_row(db, &where, SYSTAB_GROUP_MEMBERS, row, true) == 1;
}

// The id of a user name, or -1.
inline int64_t user_id_of(Database* db, const char* name) {
  CatalogUser* u = db_user_by_name_in(db, name);
  if (u == nullptr) return -1;
  const int64_t id = u->user_id;
  user_release(u);
  return id;
}

}  // namespace statements_test
