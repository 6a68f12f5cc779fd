// Table and column grants against a brute-force model: random GRANTs and REVOKEs (with and
// without grant option, with the cascade of a revoke through the users a grantee granted
// to), each checked against what the model says every user holds afterwards.
#include "statements_test_support.h"

#include <array>
#include <map>
#include <random>

#include "runtime/message_numbers.h"

namespace {

using namespace statements_test;

class TableGrantsTest : public AuthFileTest {};

constexpr uint8_t kBits[4] = {PRIV_SELECT, PRIV_INSERT, PRIV_DELETE, PRIV_UPDATE};

// The grant rows of one table: (grantee, grantor) -> (held, grantable).
struct Model {
  // The second byte stays a subset of the first: grant() sets an option bit only along with the
  // held bit, and revoke() clears both. A row whose held bits reach 0 is erased, so a row in the
  // map means at least one privilege from that grantor.
  std::map<std::pair<uint32_t, uint32_t>, std::pair<uint8_t, uint8_t>> rows;
  std::map<uint32_t, uint32_t> group_of;  // member -> group
  uint32_t owner = 0;

  uint8_t own(uint32_t user) const {
    uint8_t bits = 0;
    for (const auto& [key, value] : rows) {
      if (key.first == user) bits |= value.first;
    }
    return bits;
  }
  // The union over all grantors of the user's own rows. grant() tests both sides with it: the
  // grantor must have the option, and the grantee may already have it.
  uint8_t grantable(uint32_t user) const {
    uint8_t bits = 0;
    for (const auto& [key, value] : rows) {
      if (key.first == user) bits |= value.second;
    }
    return bits;
  }
  // Privileges count from the user's groups too; grant options do not.
  uint8_t held(uint32_t user) const {
    uint8_t bits = own(user);
    auto g = group_of.find(user);
    if (g != group_of.end()) bits |= own(g->second);
    return bits;
  }
  // All the bits asked for must be held, not just one: a user with SELECT alone fails for
  // SELECT|INSERT. The owner passes without any row.
  bool may_open(uint32_t user, uint8_t bits) const { return user == owner || (held(user) & bits) == bits; }

  // GRANT: the error expected (ERR_SUCCESS when it passes), the rows changed.
  uint32_t grant(uint32_t grantor, uint32_t grantee, uint8_t bits, bool with_grant) {
    if (!may_open(grantor, bits)) return ERR_MESSAGE;
    // The order of the checks decides which error is expected. A grantor without the option still
    // gets ERR_ALREADY_GRANTED here if the grantee can already pass on every one of the bits, from
    // whichever grantors. If even one bit is not yet grantable, the statement goes on.
    if (with_grant && (grantable(grantee) & bits) == bits) return ERR_ALREADY_GRANTED;
    if (grantor != owner && (grantable(grantor) & bits) != bits) return ERR_MESSAGE;
    // Creates the row if this pair has none, so it must come after the checks: a refused grant
    // that left an empty row behind would let a later revoke() find one.
    auto& row = rows[{grantee, grantor}];
    row.first |= bits;
    // A repeated grant without the option takes the option back for these bits in this grantor's
    // row, while the privilege stays. Nothing cascades: what the grantee has already passed on
    // remains.
    if (with_grant) row.second |= bits;
    else row.second &= static_cast<uint8_t>(~bits);
    return ERR_SUCCESS;
  }

  uint32_t revoke(uint32_t revoker, uint32_t grantee, uint8_t bits) {
    if (!may_open(revoker, bits)) return ERR_MESSAGE;
    // Only the existence of the row counts, not its bits: revoking INSERT from a row that holds
    // just SELECT succeeds and changes nothing. No grant option is asked of the revoker either.
    if (rows.count({grantee, revoker}) == 0) return ERR_MESSAGE;
    struct Step {
      // Wider than a user id so that -1 can stand for every grantee of the grantor, which is what
      // the cascaded steps use.
      int64_t grantee;
      uint32_t grantor;
      uint8_t bits;
    };
    std::vector<Step> chain{{grantee, revoker, bits}};
    for (size_t i = 0; i < chain.size(); ++i) {
      // A copy, because the insert further down may reallocate the chain and leave a reference
      // dangling.
      const Step d = chain[i];
      // The matching keys are collected first, since erasing rows while iterating over the map
      // would invalidate the iterator.
      std::vector<std::pair<uint32_t, uint32_t>> keys;
      for (const auto& [key, value] : rows) {
        if (key.second == d.grantor && (d.grantee < 0 || key.first == d.grantee)) keys.push_back(key);
      }
      // Follow-up steps go right behind the current one, in key order, ahead of those already
      // waiting: with A, B, C queued, two children X and Y of B give A, B, X, Y, C.
      size_t insert_at = i + 1;
      for (const auto& key : keys) {
        auto& row = rows[key];
        // Must be taken before the bits are cleared, or it would be 0. Only bits the grantee could
        // pass on cascade, even if another grantor also gave it the option. Each follow-up step
        // comes from at least one option bit being cleared and none is set again, so circular
        // grants (u1 to u2 and back) come to an end.
        const uint8_t cascade = d.bits & row.second;
        row.first &= static_cast<uint8_t>(~d.bits);
        row.second &= static_cast<uint8_t>(~d.bits);
        if (row.first == 0) rows.erase(key);
        // The row may be gone by now, so this uses only the copied key and the saved bits.
        if (cascade != 0) chain.insert(chain.begin() + static_cast<ptrdiff_t>(insert_at++), Step{-1, key.first, cascade});
      }
    }
    return ERR_SUCCESS;
  }
};

// The statement keeps a pointer into the grantees vector, which must outlive it. The table has no
// owner part; a caller acting as another user fills it in.
GrantStatement table_statement(const char* table, uint8_t bits, const std::vector<const char*>& grantees,
                               bool with_grant) {
  GrantStatement s;
  s.form = GRANT_FORM_TABLE;
  s.table = TableNameRecord{nullptr, table};
  s.table_bits = bits;
  s.names = grantees.data();
  s.name_count = static_cast<uint32_t>(grantees.size());
  if (with_grant) s.options |= GRANT_OPT_WITH_GRANT;
  return s;
}

TEST_F(TableGrantsTest, RandomGrantsAndRevokesMatchTheModel) {
  with_users([&](OpenDb* o) {
    std::vector<const char*> names{"owner", "u1", "u2", "u3", "u4", "u5", "grp"};
    stmt_grant(users_statement(GRANT_USER_CONNECT, names));
    std::vector<const char*> grp{"grp"};
    stmt_grant(users_statement(AUTH_GROUP, grp));
    ASSERT_FALSE(err_pending()) << error_now() << " " << error_text();
    std::map<std::string, uint32_t> id;
    for (const char* n : names) id[n] = static_cast<uint32_t>(user_id_of(o->db, n));
    Model model;
    model.owner = id["owner"];
    for (const char* member : {"u4", "u5"}) {
      std::vector<const char*> m{member};
      GrantStatement s = users_statement(GRANT_USER_MEMBERSHIP, m);
      s.groups = grp.data();
      s.group_count = 1;
      stmt_grant(s);
      // Grants to grp must now show up in held() for u4 and u5, but not in grantable().
      model.group_of[id[member]] = id["grp"];
    }
    ASSERT_FALSE(err_pending());
    const uint32_t table = create_table(o->db, "t", model.owner);
    ASSERT_NE(table, 0u);
    ASSERT_TRUE(txn_commit(&o->a->txn));

    const std::array<const char*, 6> actors{"owner", "u1", "u2", "u3", "u4", "u5"};
    const std::array<const char*, 6> grantees{"u1", "u2", "u3", "u4", "u5", "grp"};
    // A fixed seed with plain remainders, not library distributions, gives the same sequence of
    // statements on every platform.
    std::mt19937 rng(20261215);
    int passed = 0;
    for (int step = 0; step < 300; ++step) {
      // The owner acts half the time, so that enough grants exist to pass on and revoke.
      const char* actor = rng() % 2 == 0 ? "owner" : actors[rng() % actors.size()];
      const char* grantee = grantees[rng() % grantees.size()];
      // Self-grants are left out, so fewer than 300 statements run.
      if (std::strcmp(actor, grantee) == 0) continue;
      uint8_t bits = 0;
      for (uint8_t b : kBits) {
        if (rng() % 3 == 0) bits |= b;
      }
      // All four draws miss with a chance of (2/3)^4, about one in five; a statement without bits
      // would test nothing.
      if (bits == 0) bits = kBits[rng() % 4];
      const bool revoke = rng() % 3 == 0;
      const bool with_grant = rng() % 2 == 0;
      TASK_TRACE(testing::Message() << "step " << step << (revoke ? " revoke " : " grant ") << int(bits) << " "
                                      << actor << " -> " << grantee << (with_grant ? " with grant" : ""));
      // The model changes its rows here, before the real statement runs. A differing result
      // therefore has to end the test, as every later step builds on both sides agreeing.
      const uint32_t expected = revoke ? model.revoke(id[actor], id[grantee], bits)
                                       : model.grant(id[actor], id[grantee], bits, with_grant);
      as(id[actor]);
      std::vector<const char*> who{grantee};
      GrantStatement s = table_statement("t", bits, who, with_grant && !revoke);
      s.table.owner = "owner";
      if (revoke) stmt_revoke(s);
      else stmt_grant(s);
      ASSERT_EQ(error_now(), expected) << error_text();
      if (expected == ERR_SUCCESS) ++passed;
      // An expected refusal must not be read as the result of the next step.
      err_clear();
      // Every answer equals the model's.
      for (const char* n : names) {
        CatalogUser* u = db_user_by_name_in(o->db, n);
        ASSERT_NE(u, nullptr);
        for (uint8_t b : kBits) {
          // The owner is never a grantee, so false is expected for it throughout: these two calls
          // answer from grants, and ownership counts only in may_open().
          const bool holds = (model.held(id[n]) & b) != 0;
          const bool grant_option = (model.grantable(id[n]) & b) != 0;
          EXPECT_EQ(grant_has_table_privilege(u, table, b), holds) << n << " bit " << int(b);
          EXPECT_EQ(grant_check(u, table, -1, 0, b), grant_option) << n << " grant option of bit " << int(b);
        }
        user_release(u);
      }
      // Once the two sides differ, further steps would only repeat the same mismatch.
      if (HasFailure()) break;
    }
    EXPECT_GT(passed, 100) << "most statements should pass for the model to mean something";
    as(USER_ID_SYSTEM);
  });
}

TEST_F(TableGrantsTest, ColumnGrantsAndRefusals) {
  with_users([&](OpenDb* o) {
    std::vector<const char*> names{"owner", "reader", "writer"};
    stmt_grant(users_statement(GRANT_USER_CONNECT, names));
    const uint32_t owner = static_cast<uint32_t>(user_id_of(o->db, "owner"));
    const uint32_t reader = static_cast<uint32_t>(user_id_of(o->db, "reader"));
    const uint32_t writer = static_cast<uint32_t>(user_id_of(o->db, "writer"));
    const uint32_t table = create_table(o->db, "t", owner);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    TableNameRecord name{"owner", "t"};

    // Lookup only (bits 0) never refuses; SELECT without a grant is 425 with 8301.
    as(reader);
    TableDef* t = auth_open_table_def_checked(&name, 0);
    ASSERT_NE(t, nullptr);
    t->release();
    EXPECT_EQ(auth_open_table_def_checked(&name, PRIV_SELECT), nullptr);
    EXPECT_EQ(error_now(), uint32_t{ERR_MESSAGE});
    char expected[256];
    msg_format(MSG_NO_SELECT_PERMISSION, expected, sizeof expected, "t");
    EXPECT_EQ(error_text(), std::string(expected));
    err_clear();
    // An unknown owner: 407.
    TableNameRecord ghost{"ghost", "t"};
    EXPECT_EQ(auth_open_table_def_checked(&ghost, 0), nullptr);
    EXPECT_EQ(error_now(), uint32_t{ERR_QUALIFIER_NOT_FOUND});
    err_clear();

    // UPDATE on column k only.
    as(owner);
    std::vector<const char*> w{"writer"};
    const char* cols[] = {"k"};
    GrantPrivilegeItem item{PRIV_UPDATE, cols, 1};
    // The table-level bits are 0, so the item alone carries the privilege.
    GrantStatement s = table_statement("t", 0, w, false);
    s.items = &item;
    s.item_count = 1;
    stmt_grant(s);
    ASSERT_FALSE(err_pending()) << error_now() << " " << error_text();
    // Fetched before the revoke and kept until after it: the later check expects the same record
    // to show the loss.
    CatalogUser* wu = db_user_by_id_in(o->db, writer);
    EXPECT_TRUE(grant_check(wu, table, 1, PRIV_UPDATE, 0)) << "column k";
    EXPECT_FALSE(grant_check(wu, table, 2, PRIV_UPDATE, 0)) << "column note";
    EXPECT_FALSE(grant_has_table_privilege(wu, table, PRIV_UPDATE)) << "no table-level UPDATE";
    // A column that does not exist: 404.
    const char* bad[] = {"nope"};
    GrantPrivilegeItem bad_item{PRIV_UPDATE, bad, 1};
    s.items = &bad_item;
    stmt_grant(s);
    EXPECT_EQ(error_now(), uint32_t{ERR_COLUMN_NOT_FOUND});
    err_clear();
    // Revoking UPDATE takes the column grants and the marker with it.
    GrantStatement r = table_statement("t", PRIV_UPDATE, w, false);
    stmt_revoke(r);
    ASSERT_FALSE(err_pending()) << error_now() << " " << error_text();
    EXPECT_FALSE(grant_check(wu, table, 1, PRIV_UPDATE, 0));
    CatalogRow row;
    CatalogRowId at;
    CatalogRead* c = tcur_open_catalog(o->db, SYSTAB_TABLE_GRANTS);
    // Narrows the scan to the writer's rows, so a fetch result of 0 means none is left.
    tcur_key_value(c, TABLE_GRANTS_COL_GRANTEE, writer);
    EXPECT_EQ(tcur_fetch_row(c, &row, &at), 0) << "the row went with its last privilege";
    tcur_close(c);
    c = tcur_open_catalog(o->db, SYSTAB_COLUMN_GRANTS);
    tcur_key_value(c, COLUMN_GRANTS_COL_GRANTEE, writer);
    EXPECT_EQ(tcur_fetch_row(c, &row, &at), 0);
    tcur_close(c);
    user_release(wu);
    // Revoking what was never granted: 425 with 8310.
    stmt_revoke(r);
    EXPECT_EQ(error_now(), uint32_t{ERR_MESSAGE});
    err_clear();

    // A DBA reads but may not change a table of user 0 through the cursor check.
    as(USER_ID_SYSTEM);
    const uint32_t sys_table = create_table(o->db, "sys_owned", USER_ID_SYSTEM);
    ASSERT_TRUE(txn_commit(&o->a->txn));
    uint32_t status = 0;
    TableDef* st = cat_get_table_status(&status, sys_table, LK_MODE_SHARED);
    ASSERT_NE(st, nullptr);
    EXPECT_TRUE(auth_check_table_privilege(st, PRIV_SELECT));
    // The session user owns this table as well, and the change is refused all the same.
    EXPECT_FALSE(auth_check_table_privilege(st, PRIV_INSERT));
    st->release();
    // Authority tests: DBA passes everything, a plain user only its own id.
    EXPECT_TRUE(auth_has_authority(AUTH_RESOURCE, false));
    as(reader);
    EXPECT_FALSE(auth_has_authority(AUTH_RESOURCE, false));
    EXPECT_TRUE(auth_is_user_or_dba(reader, false));
    EXPECT_FALSE(auth_is_user_or_dba(owner, false));
    // No connection: no user, nothing allowed.
    leave_connection();
    EXPECT_FALSE(auth_has_authority(AUTH_DBA, false));
    EXPECT_FALSE(auth_is_user_or_dba(USER_ID_SYSTEM, false));
    as(USER_ID_SYSTEM);
  });
}

TEST_F(TableGrantsTest, ConnectionDbaNeedsTheConnectionFlag) {
  with_users([&](OpenDb* o) {
    std::vector<const char*> n{"op"};
    stmt_grant(users_statement(GRANT_USER_CONNECT, n));
    stmt_grant(users_statement(AUTH_CONNECTION_DBA, n));
    ASSERT_FALSE(err_pending()) << error_now() << " " << error_text();
    const uint32_t op = static_cast<uint32_t>(user_id_of(o->db, "op"));
    // Both connections belong to the same user with the same authority, so the flag is the only
    // difference between the two answers.
    FakeConnection plain, flagged;
    flagged.flags.store(0x1);
    as(op, &plain);
    // The cast relies on FakeConnection matching the layout of Connection in whatever the check
    // reads.
    EXPECT_FALSE(auth_conn_is_dba(reinterpret_cast<Connection*>(&plain), false));
    as(op, &flagged);
    EXPECT_TRUE(auth_conn_is_dba(reinterpret_cast<Connection*>(&flagged), false));
    as(USER_ID_SYSTEM);
  });
}

}  // namespace
