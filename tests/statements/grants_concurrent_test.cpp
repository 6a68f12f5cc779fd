// Eight tasks check privileges, grant options and effective ids while GRANT and REVOKE
// change grants and group memberships: the caches are rebuilt under their record locks,
// the checks never see a torn list, and the grants that never change always answer the same.
#include "statements_test_support.h"

#include <atomic>

#include "runtime/task_gate.h"
#include "runtime/task_harness.h"

namespace {

using namespace statements_test;

class GrantsConcurrentTest : public AuthFileTest {};

TEST_F(GrantsConcurrentTest, ChecksRunWhileGrantsAndMembershipsChange) {
  with_users([&](OpenDb* o) {
    std::vector<const char*> names{"owner", "u1", "u2", "u3", "grp"};
    stmt_grant(users_statement(GRANT_USER_CONNECT, names));
    std::vector<const char*> grp{"grp"};
    stmt_grant(users_statement(AUTH_GROUP, grp));
    ASSERT_FALSE(err_pending()) << error_now() << " " << error_text();
    const uint32_t owner = static_cast<uint32_t>(user_id_of(o->db, "owner"));
    const uint32_t u1 = static_cast<uint32_t>(user_id_of(o->db, "u1"));
    const uint32_t u2 = static_cast<uint32_t>(user_id_of(o->db, "u2"));
    const uint32_t u3 = static_cast<uint32_t>(user_id_of(o->db, "u3"));
    const uint32_t table = create_table(o->db, "t", owner);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    as(owner);
    std::vector<const char*> to_u1{"u1"};
    GrantStatement select_u1;
    select_u1.form = GRANT_FORM_TABLE;
    select_u1.table = TableNameRecord{"owner", "t"};
    select_u1.table_bits = PRIV_SELECT;
    select_u1.names = to_u1.data();
    select_u1.name_count = 1;
    stmt_grant(select_u1);
    ASSERT_FALSE(err_pending()) << error_now() << " " << error_text();

    std::atomic<bool> stop{false};
    std::atomic<int> missing{0}, select_lost{0}, option_seen{0}, ids_wrong{0};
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
          if (grant_check(u, table, -1, 0, PRIV_SELECT)) option_seen.fetch_add(1);
          (void)grant_has_table_privilege(u, table, PRIV_INSERT);
          std::vector<int32_t> ids;
          if (auth_effective_ids_copy(u, &ids) && (ids.empty() || ids[0] != static_cast<int32_t>(id)))
            ids_wrong.fetch_add(1);
          user_release(u);
          err_clear();
          checks.fetch_add(1);
          sched_yield(0);
        }
      });
    }
    // The changes: INSERT to u3 and back, u3 into the group and out, each a statement.
    std::vector<const char*> to_u3{"u3"};
    for (int round = 0; round < 12; ++round) {
      GrantStatement insert_u3 = select_u1;
      insert_u3.table_bits = PRIV_INSERT;
      insert_u3.names = to_u3.data();
      stmt_grant(insert_u3);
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
    EXPECT_GT(checks.load(), 0u);
    (void)u2;
    as(USER_ID_SYSTEM);
  });
}

}  // namespace
