// Definition support on a real database file: a table opened for a change is locked with
// the tables that reference it (a referencing table held elsewhere fails naming that
// table), format gates, column lists.
#include "statements_test_support.h"

#include "runtime/message_numbers.h"
#include "runtime/task_harness.h"
#include "statements/definition_support.h"

namespace {

using namespace statements_test;

class DefinitionSupportTest : public AuthFileTest {};

TEST_F(DefinitionSupportTest, AReferencingTableHeldElsewhereFailsNamingIt) {
  with_users([&](OpenDb* o) {
    const uint32_t parent = create_table(o->db, "parent", USER_ID_SYSTEM);
    const uint32_t child = create_table(o->db, "child", USER_ID_SYSTEM);
    // child's foreign key references parent (the columns the lock walk reads).
    CatalogRow fk;
    fk.set_number(0, child);
    fk.set_number(1, 1);
    fk.set_number(2, parent);
    CatalogRowId at;
    ASSERT_EQ(cat_insert_system_row(o->db, &at, SYSTAB_FOREIGN_KEYS, fk, true), 1);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    // Another connection holds child.
    FakeConnection other;
    lk_owner_init(&other.holder, reinterpret_cast<Connection*>(&other), o->db);
    as(USER_ID_SYSTEM, &other);
    ASSERT_EQ(lk_table_lock(child, LK_MODE_SHARED, 0), uint32_t{ERR_SUCCESS});
    as(USER_ID_SYSTEM);
    EXPECT_EQ(ddl_open_table_id_for_change(parent), nullptr);
    EXPECT_NE(error_now(), uint32_t{ERR_SUCCESS});
    EXPECT_NE(error_text().find("child"), std::string::npos) << error_text();
    err_clear();
    lk_owner_release_all(&main_.holder);
    // Released, the change may proceed; a system table is opened without any lock.
    as(USER_ID_SYSTEM, &other);
    lk_owner_release_all(&other.holder);
    lk_free_request_pool(reinterpret_cast<Connection*>(&other));
    as(USER_ID_SYSTEM);
    TableDef* t = ddl_open_table_id_for_change(parent);
    ASSERT_NE(t, nullptr) << error_now() << " " << error_text();
    t->release();
    TableDef* s = ddl_open_table_id_for_change(SYSTAB_FOREIGN_KEYS);
    ASSERT_NE(s, nullptr) << error_now();
    s->release();
    // Unknown ids give the lookup's error.
    EXPECT_EQ(ddl_open_table_id_for_change(40000), nullptr);
    EXPECT_TRUE(err_pending());
    err_clear();
  });
}

// Two connections changing two tables that reference each other: each has locked its own
// table and needs the other (the referencing one). The second to ask would close a cycle of
// waits: it gets 286 naming the table it asked for, and the first completes once the second
// connection's locks are gone. Neither hangs.
TEST_F(DefinitionSupportTest, ChangesOfTwoMutuallyReferencingTablesGiveOne286) {
  with_users([&](OpenDb* o) {
    Database* db = o->db;
    const uint32_t left = create_table(db, "left_t", USER_ID_SYSTEM);
    const uint32_t right = create_table(db, "right_t", USER_ID_SYSTEM);
    for (auto [from, to] : {std::pair{left, right}, std::pair{right, left}}) {
      CatalogRow fk;
      fk.set_number(0, from);
      fk.set_number(1, 1);
      fk.set_number(2, to);
      CatalogRowId at;
      ASSERT_EQ(cat_insert_system_row(db, &at, SYSTAB_FOREIGN_KEYS, fk, true), 1);
    }
    ASSERT_TRUE(txn_commit(&o->a->txn));
    TaskContext* self = thr_current_task();
    const uint32_t saved_flags = self->flags;
    self->flags |= TASK_FLAG_MAY_WAIT_FOR_LOCKS;
    // This connection's change of left_t has taken its first lock.
    as(USER_ID_SYSTEM);
    ASSERT_EQ(lk_table_lock(left, LK_MODE_EXCLUSIVE, 0), uint32_t{ERR_SUCCESS});

    FakeConnection other;
    lk_owner_init(&other.holder, reinterpret_cast<Connection*>(&other), db);
    std::atomic<int> other_outcome{0};  // 1 opened, 2 failed
    std::atomic<uint32_t> other_error{0};
    TaskGroup group(1);
    group.spawn([&] {
      TaskContext* task = thr_current_task();
      task->database = db;
      task->flags |= TASK_FLAG_MAY_WAIT_FOR_LOCKS;
      other.user.store(USER_ID_SYSTEM);
      task->connection = reinterpret_cast<Connection*>(&other);
      // Locks right_t, then waits for left_t (right_t references it).
      TableDef* t = ddl_open_table_id_for_change(right);
      if (t != nullptr) {
        other_outcome.store(1);
        t->release();
      } else {
        other_error.store(err_current_number());
        other_outcome.store(2);
      }
      err_clear();
      lk_owner_release_all(&other.holder);
      task->connection = nullptr;
    });
    // Until the other connection waits (for left_t, held here).
    while (std::atomic_ref<LockWait*>(other.records.blocked).load() == nullptr && other_outcome.load() == 0)
      sched_yield(0);
    ASSERT_EQ(other_outcome.load(), 0) << "the other change did not wait: " << other_error.load();

    // The change of left_t now needs right_t, held by the connection that waits for this one.
    EXPECT_EQ(ddl_open_table_id_for_change(left), nullptr);
    EXPECT_EQ(error_now(), uint32_t{ERR_DEADLOCK});
    EXPECT_NE(error_text().find("right_t"), std::string::npos) << error_text();
    err_clear();
    lk_owner_release_all(&main_.holder);
    ASSERT_TRUE(group.wait("the other definition change"));
    EXPECT_EQ(other_outcome.load(), 1) << "the other change failed with " << other_error.load();
    lk_free_request_pool(reinterpret_cast<Connection*>(&other));
    self->flags = saved_flags;
    as(USER_ID_SYSTEM);
  });
}

TEST_F(DefinitionSupportTest, FormatGatesAndColumnLists) {
  with_users([&](OpenDb* o) {
    const uint16_t format = o->db->dictionary.format_version;
    struct Case {
      uint16_t format;
      bool gate20;
      bool gate27;
    } cases[] = {{19, false, false}, {20, true, false}, {26, true, false}, {27, true, true}};
    for (const Case& c : cases) {
      TASK_TRACE(c.format);
      o->db->dictionary.format_version = c.format;
      EXPECT_EQ(ddl_require_format_20(), c.gate20);
      if (!c.gate20) {
        EXPECT_EQ(error_now(), uint32_t{ERR_NEEDS_NEWER_FORMAT});
        char text[256];
        msg_format(MSG_NEEDS_NEWER_FORMAT_DEFINITION_20, text, sizeof text, nullptr);
        EXPECT_EQ(error_text(), std::string(text));
      }
      err_clear();
      EXPECT_EQ(ddl_require_format_27(), c.gate27);
      err_clear();
    }
    o->db->dictionary.format_version = format;
    const uint32_t id = create_table(o->db, "cols", USER_ID_SYSTEM);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    uint32_t status = 0;
    TableDef* t = cat_get_table_status(&status, id, LK_MODE_SHARED);
    ASSERT_NE(t, nullptr);
    struct ListCase {
      std::vector<const char*> names;
      bool allow_nullable;
      uint32_t error;
    } lists[] = {
        {{"k"}, false, ERR_SUCCESS},
        {{"k", "note"}, true, ERR_SUCCESS},
        {{"k", "K"}, true, ERR_SYNTAX},  // the same column twice, even though it exists
        {{"k", "missing"}, true, ERR_COLUMN_NOT_FOUND},
        {{"note"}, false, ERR_NULL_KEY_REFUSED},
    };
    for (const ListCase& c : lists) {
      TASK_TRACE(c.names.size());
      EXPECT_EQ(ddl_check_column_list(t, c.names.data(), static_cast<uint32_t>(c.names.size()), c.allow_nullable),
                c.error == ERR_SUCCESS);
      EXPECT_EQ(error_now(), c.error);
      err_clear();
    }
    t->release();
    EXPECT_TRUE(ddl_check_condition_size(o->db, o->db->max_block_size - 1));
    EXPECT_FALSE(ddl_check_condition_size(o->db, o->db->max_block_size));
    EXPECT_EQ(error_now(), uint32_t{ERR_SYNTAX});
    err_clear();
    int32_t kind = 0;
    EXPECT_EQ(ddl_lookup_dbspace("no_such_file", &kind), DBSPACE_NONE);
    EXPECT_EQ(error_now(), uint32_t{ERR_DBSPACE_NOT_FOUND});
    err_clear();
  });
}

}  // namespace
