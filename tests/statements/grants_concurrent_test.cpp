// Eight tasks check privileges, column privileges, grant options, EXECUTE and effective ids
// while GRANT and REVOKE change table and column grants and group memberships, over groups
// that form a cycle: the caches are rebuilt under their record locks, the checks never see
// a torn list, and the grants that never change always answer the same.
#include "statements_test_support.h"

#include <atomic>
#include <set>

#include "catalog/schema_upkeep.h"
#include "runtime/properties.h"

#include "runtime/task_gate.h"
#include "runtime/task_harness.h"

namespace {

using namespace statements_test;

class GrantsConcurrentTest : public AuthFileTest {};

TEST_F(GrantsConcurrentTest, ChecksRunWhileGrantsAndMembershipsChange) {
  with_users([&](OpenDb* o) {
    std::vector<const char*> names{"owner", "u1", "u2", "u3", "grp", "grp2"};
    stmt_grant(users_statement(GRANT_USER_CONNECT, names));
    std::vector<const char*> grp{"grp"};
    std::vector<const char*> groups{"grp", "grp2"};
    stmt_grant(users_statement(AUTH_GROUP, groups));
    ASSERT_FALSE(err_pending()) << error_now() << " " << error_text();
    const uint32_t owner = static_cast<uint32_t>(user_id_of(o->db, "owner"));
    const uint32_t u1 = static_cast<uint32_t>(user_id_of(o->db, "u1"));
    const uint32_t u2 = static_cast<uint32_t>(user_id_of(o->db, "u2"));
    const uint32_t u3 = static_cast<uint32_t>(user_id_of(o->db, "u3"));
    const uint32_t grp_id = static_cast<uint32_t>(user_id_of(o->db, "grp"));
    const uint32_t grp2_id = static_cast<uint32_t>(user_id_of(o->db, "grp2"));
    const uint32_t table = create_table(o->db, "t", owner);
    // grp and grp2 are members of each other (rows a database made elsewhere may hold; a
    // GRANT refuses the second with 424), so every collection through them meets a cycle.
    ASSERT_TRUE(insert_membership_row(o->db, grp_id, grp2_id));
    ASSERT_TRUE(insert_membership_row(o->db, grp2_id, grp_id));
    ASSERT_TRUE(txn_commit(&o->a->txn));
    auth_forget_group_lists(o->db);
    o->db->header.capabilities[0] |= DB_FLAG_CAPABILITY;  // EXECUTE grants
    constexpr uint32_t kProcedure = 900;
    {
      // u1 runs procedure 900 through grp2, which it reaches through grp.
      std::vector<const char*> to_grp2{"grp2"};
      GrantStatement execute;
      execute.form = GRANT_FORM_EXECUTE;
      execute.names = to_grp2.data();
      execute.name_count = 1;
      execute.procedure_id = kProcedure;
      execute.procedure_owner = USER_ID_SYSTEM;
      execute.procedure_name = "proc";
      stmt_grant(execute);
      std::vector<const char*> u1_name{"u1"};
      GrantStatement join = users_statement(GRANT_USER_MEMBERSHIP, u1_name);
      join.groups = grp.data();
      join.group_count = 1;
      stmt_grant(join);
      ASSERT_FALSE(err_pending()) << error_now() << " " << error_text();
    }
    as(owner);
    std::vector<const char*> to_u1{"u1"};
    GrantStatement select_u1;
    select_u1.form = GRANT_FORM_TABLE;
    select_u1.table = TableNameRecord{"owner", "t"};
    select_u1.table_bits = PRIV_SELECT;
    select_u1.names = to_u1.data();
    select_u1.name_count = 1;
    stmt_grant(select_u1);
    // And UPDATE on column k, for good.
    const char* column_k[] = {"k"};
    GrantPrivilegeItem update_k{PRIV_UPDATE, column_k, 1};
    GrantStatement update_k_u1 = select_u1;
    update_k_u1.table_bits = 0;
    update_k_u1.items = &update_k;
    update_k_u1.item_count = 1;
    stmt_grant(update_k_u1);
    ASSERT_FALSE(err_pending()) << error_now() << " " << error_text();

    std::atomic<bool> stop{false};
    std::atomic<int> missing{0}, select_lost{0}, option_seen{0}, ids_wrong{0}, column_lost{0}, execute_lost{0};
    std::atomic<uint64_t> checks{0};
    Database* db = o->db;
    TaskGroup group(8);
    for (int k = 0; k < 8; ++k) {
      group.spawn([&, k] {
        while (!stop.load()) {
          const uint32_t id = k % 2 == 0 ? u1 : u3;
          CatalogUser* u = db_user_by_id_in(db, id);
          if (u == nullptr) {
            missing.fetch_add(1);
            break;
          }
          if (id == u1 && !grant_has_table_privilege(u, table, PRIV_SELECT)) select_lost.fetch_add(1);
          if (id == u1 && !grant_has_privilege_of(u, table, 1, PRIV_UPDATE, 0)) column_lost.fetch_add(1);
          if (id == u1 && !auth_can_execute_procedure(u, kProcedure)) execute_lost.fetch_add(1);
          (void)grant_has_privilege_of(u, table, 2, PRIV_REFERENCES, 0);
          if (grant_check(u, table, -1, 0, PRIV_SELECT)) option_seen.fetch_add(1);
          (void)grant_has_table_privilege(u, table, PRIV_INSERT);
          std::vector<int32_t> ids;
          if (auth_effective_ids_copy(u, &ids)) {
            // The user first, each id once (the cycle is cut), u1 always through grp and grp2.
            std::set<int32_t> once(ids.begin(), ids.end());
            if (ids.empty() || ids[0] != static_cast<int32_t>(id) || once.size() != ids.size()) ids_wrong.fetch_add(1);
            if (id == u1 && (once.count(static_cast<int32_t>(grp_id)) == 0 || once.count(static_cast<int32_t>(grp2_id)) == 0))
              ids_wrong.fetch_add(1);
          }
          user_release(u);
          err_clear();
          checks.fetch_add(1);
          sched_yield(0);
        }
      });
    }
    // The changes: INSERT to u3 and back, u3 into the group and out, each a statement.
    std::vector<const char*> to_u3{"u3"};
    for (int round = 0; round < 8; ++round) {
      GrantStatement insert_u3 = select_u1;
      insert_u3.table_bits = PRIV_INSERT;
      insert_u3.names = to_u3.data();
      stmt_grant(insert_u3);
      GrantPrivilegeItem references_note{PRIV_REFERENCES, nullptr, 0};
      const char* column_note[] = {"note"};
      references_note.columns = column_note;
      references_note.column_count = 1;
      GrantStatement column_u3 = insert_u3;
      column_u3.table_bits = 0;
      column_u3.items = &references_note;
      column_u3.item_count = 1;
      stmt_grant(column_u3);
      stmt_revoke(column_u3);
      as(USER_ID_SYSTEM);
      GrantStatement join = users_statement(GRANT_USER_MEMBERSHIP, to_u3);
      join.groups = grp.data();
      join.group_count = 1;
      stmt_grant(join);
      stmt_revoke(join);
      as(owner);
      stmt_revoke(insert_u3);
      ASSERT_FALSE(err_pending()) << round << ": " << error_now() << " " << error_text();
      sched_yield(0);
    }
    stop.store(true);
    ASSERT_TRUE(group.wait());
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(select_lost.load(), 0);
    EXPECT_EQ(option_seen.load(), 0);
    EXPECT_EQ(ids_wrong.load(), 0);
    EXPECT_EQ(column_lost.load(), 0);
    EXPECT_EQ(execute_lost.load(), 0);
    EXPECT_GT(checks.load(), 0u);
    (void)u2;
    as(USER_ID_SYSTEM);
  });
}

}  // namespace
