// Users, groups and grants against a brute-force model. Random statements (GRANT and
// REVOKE of table and column privileges with and without grant option, group memberships
// with attempts to close a cycle, authorities, EXECUTE, new and dropped users) run through
// stmt_grant / stmt_revoke; membership rows that close a cycle are also written straight
// into the catalog, as a database made elsewhere may hold them. After every statement the
// error and every answer of the authority checks are compared with the model's: effective
// ids, group arrays, table and column privileges and grant options, the grants of DBAs,
// the table opens and the cursor checks, authorities, ownership and EXECUTE.
#include "statements_test_support.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "catalog/schema_upkeep.h"
#include "runtime/message_numbers.h"
#include "runtime/properties.h"

namespace grants_model_test {

using namespace statements_test;

class GrantsModelTest : public AuthFileTest {};

// Table-level statements draw from these six bits, and compare_user asks every check about each of
// them. Keep the list in step with the privileges that the model's rows can hold, or a new bit
// goes untested.
constexpr uint8_t kTableBits[6] = {PRIV_SELECT, PRIV_INSERT, PRIV_DELETE, PRIV_UPDATE, PRIV_REFERENCES, PRIV_ALTER};
constexpr uint8_t kColumnBits[3] = {PRIV_SELECT, PRIV_UPDATE, PRIV_REFERENCES};
constexpr uint32_t kColumns[2] = {1, 2};  // k, note
const char* const kColumnNames[2] = {"k", "note"};
constexpr uint32_t kProcedures[2] = {900, 901};

// What a statement is expected to end with: an error row, and for 425 its message and name.
struct Outcome {
  uint32_t error = ERR_SUCCESS;
  uint32_t message = 0;
  std::string name;
  static Outcome ok() { return {}; }
  static Outcome err(uint32_t e) { return {e, 0, {}}; }
  // Refusals that carry text share the number ERR_MESSAGE, so the message number and the name it
  // is formatted with tell them apart. The statement lambda of the test formats both and compares
  // the text with the real error.
  static Outcome msg(uint32_t m, std::string n) { return {ERR_MESSAGE, m, std::move(n)}; }
};

// One privilege with its column list, as in UPDATE on k and note. Column 99 travels as a number
// through the model, which answers ERR_COLUMN_NOT_FOUND, and becomes the text "missing" in the
// real statement.
struct Item {
  uint8_t privilege;
  std::vector<uint32_t> columns;  // column numbers; 99 names a column the table lacks
};

// The expected catalog as plain maps and sets. Nothing derived is stored: each answer is worked
// out again from the sets, so the model has no cache that could go stale. The statement methods
// return the expected Outcome and leave the sets unchanged when that is an error.
struct Model {
  // Bit masks of one (grantee, grantor) pair. The bits in grantable are a subset of those in held:
  // a grant with the option sets both, and a revoke clears the same bits in both.
  struct Row {
    uint8_t held = 0;
    uint8_t grantable = 0;
  };
  using ColKey = std::tuple<uint32_t, uint32_t, uint32_t, uint8_t>;  // grantee, grantor, column, privilege

  std::map<std::string, uint32_t> ids;  // live users by name
  std::map<uint32_t, uint8_t> authority;
  std::set<std::pair<uint32_t, uint32_t>> members;             // (group, member)
  std::map<std::pair<uint32_t, uint32_t>, Row> rows;           // table t: (grantee, grantor)
  std::map<ColKey, bool> cols;                                 // -> grantable
  std::set<std::pair<uint32_t, uint32_t>> exec;                // (procedure, user)
  uint32_t owner = 0;
  std::string table_name = "t";
  // Counted on the working copy in revoke_table, so a refused revoke adds nothing.
  int cascaded = 0;  // revokes that reached a grantee's own grantees

  // An id without an authority entry counts as no DBA, and the lookup adds no entry.
  bool dba(uint32_t u) const {
    auto a = authority.find(u);
    return a != authority.end() && (a->second & AUTH_DBA) != 0;
  }
  // The set is ordered by group first, so the result comes out in ascending group id. compare_user
  // relies on that when it sets the sorted loaded array against it.
  std::vector<uint32_t> groups_of(uint32_t u) const {
    std::vector<uint32_t> out;
    for (const auto& [g, m] : members) {
      if (m == u) out.push_back(g);
    }
    return out;
  }
  // Everything the user reaches through memberships, itself included. A group is queued only when
  // it is first seen, which ends the walk on a cycle: with g1 in g2 and g2 in g1, closure(g1)
  // visits g1, then g2, finds g1 already seen and stops.
  std::set<uint32_t> closure(uint32_t u) const {
    std::set<uint32_t> seen{u};
    std::vector<uint32_t> todo{u};
    while (!todo.empty()) {
      const uint32_t x = todo.back();
      todo.pop_back();
      for (uint32_t g : groups_of(x)) {
        if (seen.insert(g).second) todo.push_back(g);
      }
    }
    return seen;
  }
  // The table-level bits the user's own rows hold; with `dba_only`, of the rows granted by
  // a DBA (or by user 0 on this user table) alone.
  Row own(uint32_t u, bool dba_only = false) const {
    Row r;
    for (const auto& [key, value] : rows) {
      // The grantor's authority is looked up now, not as it was when the grant was made. Making u1
      // a DBA therefore turns the rows u1 granted earlier into DBA-granted ones, and taking the
      // authority away turns them back.
      if (key.first != u || (dba_only && !(key.second == USER_ID_SYSTEM || dba(key.second)))) continue;
      r.held |= value.held;
      r.grantable |= value.grantable;
    }
    // The stored rows may also carry PRIV_UPDATE_COLUMNS. It stays in the rows, which compare_rows
    // compares bit for bit, while the answers here are cut to the table-level mask.
    r.held &= PRIV_TABLE_MASK;
    r.grantable &= PRIV_TABLE_MASK;
    return r;
  }
  // Privileges count from every group the user reaches.
  uint8_t held(uint32_t u, bool dba_only = false) const {
    uint8_t bits = 0;
    for (uint32_t x : closure(u)) bits |= own(x, dba_only).held;
    return bits;
  }
  // Merges the column grants from every grantor for one column. Table-level bits are not mixed in;
  // callers that accept either level, such as may_grant_column, ask for both.
  Row own_column(uint32_t u, uint32_t column) const {
    Row r;
    for (const auto& [key, grantable] : cols) {
      if (std::get<0>(key) != u || std::get<2>(key) != column) continue;
      r.held |= std::get<3>(key);
      if (grantable) r.grantable |= std::get<3>(key);
    }
    return r;
  }
  uint8_t held_column(uint32_t u, uint32_t column) const {
    uint8_t bits = 0;
    for (uint32_t x : closure(u)) bits |= own_column(x, column).held;
    return bits;
  }
  bool may_execute(uint32_t u, uint32_t procedure) const {
    for (uint32_t x : closure(u)) {
      if (exec.count({procedure, x}) != 0) return true;
    }
    return false;
  }
  // All requested bits must be held, by the user or its groups, unless it is the owner or a DBA.
  // With bits 0 everyone passes, so a statement that names only column privileges gets through
  // here and is judged later, column by column.
  bool may_open(uint32_t u, uint8_t bits) const {
    return bits == 0 || u == owner || dba(u) || (held(u) & bits) == bits;
  }
  // The grantor may pass the bits on (the table level), or on one column (its own column
  // grant options, or the table-level option of the privilege).
  bool may_grant(uint32_t a, uint8_t bits) const { return a == owner || dba(a) || (own(a).grantable & bits) == bits; }
  bool may_grant_column(uint32_t a, uint32_t column, uint8_t privilege) const {
    return may_grant(a, privilege) || (own_column(a, column).grantable & privilege) == privilege;
  }

  // A refused table open: 425 with the message of the first refused privilege.
  Outcome open_refused(uint8_t bits) const {
    // The message table ends at a zero bit. The message follows the table's order among the
    // requested bits, not the order in which the statement named them.
    for (const PrivilegeMessage* m = AUTH_PRIVILEGE_MESSAGES; m->bit != 0; ++m) {
      if ((bits & m->bit) != 0) return Outcome::msg(m->message, table_name);
    }
    return Outcome::err(ERR_MESSAGE);
  }

  // ---- statements: each works on a copy that is kept only when the statement passes ----

  Outcome grant_table(uint32_t a, const std::vector<std::string>& grantees, uint8_t bits,
                      const std::vector<Item>& items, bool with_grant) {
    if (!may_open(a, bits)) return open_refused(bits);
    // Checks and changes work on the copy, so an error at the second grantee also drops what the
    // first one was given, as a failed statement leaves no rows behind.
    Model m = *this;
    bool update_columns = false;
    // An UPDATE item that names columns marks the table-level row with PRIV_UPDATE_COLUMNS. The
    // mark depends on the statement, so it is worked out once, before the loop over the grantees.
    for (const Item& it : items) update_columns = update_columns || (it.privilege == PRIV_UPDATE && !it.columns.empty());
    for (const std::string& name : grantees) {
      auto found = m.ids.find(name);
      if (found == m.ids.end()) return Outcome::err(ERR_QUALIFIER_NOT_FOUND);
      const uint32_t e = found->second;
      // Applies only when the option is asked for and the grantee already holds it for all the
      // requested bits, counted over every grantor. It comes before the grantor's own check, so
      // this error wins when both would apply.
      if (with_grant && bits != 0 && (m.own(e).grantable & bits) == bits) return Outcome::err(ERR_ALREADY_GRANTED);
      const uint8_t row_bits = bits | (update_columns ? PRIV_UPDATE_COLUMNS : 0);
      if (!m.may_grant(a, bits)) return Outcome::msg(MSG_NO_GRANT_OPTION, table_name);
      // The row is created even when row_bits is 0, as for a grant of SELECT on one column.
      // revoke_table finds column grants by way of these rows, so without the empty row they could
      // not be revoked.
      Row& row = m.rows[{e, a}];
      row.held |= row_bits;
      if (with_grant) row.grantable |= row_bits;
      else row.grantable &= static_cast<uint8_t>(~row_bits);
      for (const Item& it : items) {
        for (uint32_t c : it.columns) {
          if (c == 99) return Outcome::err(ERR_COLUMN_NOT_FOUND);
          if (!m.may_grant_column(a, c, it.privilege)) return Outcome::msg(MSG_NO_GRANT_OPTION, table_name);
          // Assignment replaces an earlier option flag, so a repeated column grant without the
          // option withdraws it, as at the table level.
          m.cols[{e, a, c, it.privilege}] = with_grant;
        }
      }
    }
    *this = std::move(m);
    return Outcome::ok();
  }

  Outcome revoke_table(uint32_t a, const std::string& grantee, uint8_t bits, const std::vector<Item>& items) {
    if (!may_open(a, bits)) return open_refused(bits);
    auto found = ids.find(grantee);
    if (found == ids.end()) return Outcome::err(ERR_QUALIFIER_NOT_FOUND);
    // One round of the revoke. A negative grantee or grantor matches any id. The first round names
    // the grantee; the rounds it causes name only the grantor, whose onward grants are to go.
    struct Step {
      int64_t grantee;
      int64_t grantor;
      uint8_t bits;
      std::vector<std::pair<uint32_t, uint8_t>> columns;
    };
    // A DBA revokes the grantee's rows from whichever grantor they came. Anyone else, the owner
    // included, takes back only what it granted itself.
    Step first{found->second, dba(a) ? -1 : int64_t{a}, bits, {}};
    // Revoking UPDATE as a whole also takes the mark that says UPDATE was granted on single
    // columns, because those column grants go with it.
    if ((bits & PRIV_UPDATE) != 0) first.bits |= PRIV_UPDATE_COLUMNS;
    for (const Item& it : items) {
      for (uint32_t c : it.columns) {
        if (c == 99) return Outcome::err(ERR_COLUMN_NOT_FOUND);
        first.columns.emplace_back(c, it.privilege);
      }
    }
    Model m = *this;
    std::vector<Step> chain{first};
    // The chain grows while it is walked, so the loop goes by index. It ends even when users
    // granted to each other in a ring: a visited row loses the revoked option bits and its taken
    // column grants, and a second visit finds nothing more to pass on.
    for (size_t i = 0; i < chain.size(); ++i) {
      // A copy, not a reference: inserting cascades below may move the vector's elements while
      // this step is still in use.
      const Step d = chain[i];
      // The matching keys are gathered first because the loop over them erases entries of m.rows.
      std::vector<std::pair<uint32_t, uint32_t>> keys;
      for (const auto& [key, value] : m.rows) {
        if ((d.grantee < 0 || key.first == d.grantee) && (d.grantor < 0 || key.second == d.grantor)) keys.push_back(key);
      }
      // Only the statement itself can fail for want of a grant. A cascade step that finds no rows
      // means the option was never used.
      if (keys.empty() && i == 0) return Outcome::msg(MSG_NO_SUCH_GRANT, table_name);
      if (i > 0 && !keys.empty()) ++m.cascaded;
      bool deleted_any = false;
      // Cascades go directly behind the current step, in key order, so one branch is followed to
      // its end before the next. If step 0 adds A and B, the chain is 0, A, B; when A then adds C
      // it becomes 0, A, C, B.
      size_t insert_at = i + 1;
      for (const auto& key : keys) {
        // The cascade aims at everything this grantee passed on, to anyone. Whether the grantee
        // still has the same option from another grantor is not considered, so such onward grants
        // go too.
        Step cascade{-1, key.first, 0, {}};
        bool had_update = false, update_left = false, remain = false;
        for (auto it = m.cols.begin(); it != m.cols.end();) {
          const auto& [ge, gr, c, p] = it->first;
          if (ge != key.first || gr != key.second) {
            ++it;
            continue;
          }
          had_update = had_update || p == PRIV_UPDATE;
          // A column grant goes when its privilege is revoked for the whole table, or when the
          // step names exactly this column with this privilege.
          bool take = (d.bits & p) != 0;
          for (const auto& named : d.columns) take = take || (named.first == c && named.second == p);
          if (!take) {
            remain = true;
            update_left = update_left || p == PRIV_UPDATE;
            ++it;
            continue;
          }
          deleted_any = true;
          // Only a grant that carried the option can have been passed on, so only that one is
          // followed. The flag must be read before the entry is erased.
          if (it->second) cascade.columns.emplace_back(c, p);
          it = m.cols.erase(it);
        }
        Row& row = m.rows[key];
        uint8_t revoked = d.bits;
        // When the last UPDATE column grant of this pair goes, the row's mark goes too. Revoking
        // UPDATE on k while UPDATE on note stays keeps the mark.
        if (had_update && !update_left) revoked |= PRIV_UPDATE_COLUMNS;
        // Must be worked out before grantable is cleared below. If SELECT and INSERT are revoked
        // and only SELECT was grantable, the cascade carries SELECT alone.
        cascade.bits = static_cast<uint8_t>(d.bits & row.grantable & PRIV_TABLE_MASK);
        // The row survives while it holds another privilege or while a column grant of the same
        // pair is left, even with no bits in it.
        if ((row.held & ~revoked) != 0 || remain) {
          row.held &= static_cast<uint8_t>(~revoked);
          row.grantable &= static_cast<uint8_t>(~revoked);
        } else {
          m.rows.erase(key);
        }
        if (cascade.bits != 0 || !cascade.columns.empty())
          chain.insert(chain.begin() + static_cast<ptrdiff_t>(insert_at++), cascade);
      }
      // Columns named by the statement that none of its grants held.
      if (i == 0 && !d.columns.empty() && !deleted_any) return Outcome::msg(MSG_NO_SUCH_GRANT, table_name);
    }
    *this = std::move(m);
    return Outcome::ok();
  }

  // GRANT MEMBERSHIP IN GROUP g TO member (as a DBA).
  Outcome join(const std::string& member, const std::string& group) {
    auto mi = ids.find(member);
    if (mi == ids.end()) return Outcome::err(ERR_QUALIFIER_NOT_FOUND);
    auto gi = ids.find(group);
    if (gi == ids.end()) return Outcome::err(ERR_QUALIFIER_NOT_FOUND);
    if ((authority[gi->second] & AUTH_GROUP) == 0) return Outcome::err(ERR_NOT_A_GROUP);
    // The grant closes a cycle when the group already reaches the member: with g1 in g2, putting
    // g2 into g1 finds g2 in closure(g1). This stands before the duplicate check, so repeating a
    // membership that is already part of a cycle gives the cycle error.
    if (mi->second == gi->second || closure(gi->second).count(mi->second) != 0) return Outcome::err(ERR_GROUP_CYCLE);
    if (members.count({gi->second, mi->second}) != 0) return Outcome::err(ERR_ALREADY_MEMBER);
    members.insert({gi->second, mi->second});
    return Outcome::ok();
  }
  Outcome leave(const std::string& member, const std::string& group) {
    auto mi = ids.find(member);
    if (mi == ids.end()) return Outcome::err(ERR_QUALIFIER_NOT_FOUND);
    auto gi = ids.find(group);
    if (gi == ids.end()) return Outcome::err(ERR_QUALIFIER_NOT_FOUND);
    // Leaving a group the member was not in is no error; the erase does nothing.
    members.erase({gi->second, mi->second});
    return Outcome::ok();
  }
  Outcome set_authority(const std::string& name, uint8_t bits, bool grant) {
    auto ui = ids.find(name);
    if (ui == ids.end()) return Outcome::err(ERR_QUALIFIER_NOT_FOUND);
    if (grant) {
      authority[ui->second] |= bits;
      return Outcome::ok();
    }
    authority[ui->second] &= static_cast<uint8_t>(~bits);
    // A user that stops being a group loses its members. Its own memberships in other groups stay,
    // because only rows with it on the group side are erased.
    if ((bits & AUTH_GROUP) != 0) {
      for (auto it = members.begin(); it != members.end();) {
        if (it->first == ui->second) it = members.erase(it);
        else ++it;
      }
    }
    return Outcome::ok();
  }
  Outcome execute(uint32_t a, const std::string& grantee, uint32_t procedure, bool revoke) {
    // Grant options play no part for EXECUTE: only the owner or a DBA may give or take it. The
    // check precedes the grantee lookup, so an unknown grantee named by an ordinary user still
    // yields the permission message.
    if (a != owner && !dba(a)) return Outcome::msg(revoke ? MSG_REVOKE_NOT_ALLOWED : MSG_NO_GRANT_OPTION, "proc");
    auto ui = ids.find(grantee);
    if (ui == ids.end()) return Outcome::err(ERR_QUALIFIER_NOT_FOUND);
    const bool present = exec.count({procedure, ui->second}) != 0;
    if (!revoke) {
      if (present) return Outcome::err(ERR_ALREADY_GRANTED);
      exec.insert({procedure, ui->second});
    } else {
      // This refusal names the grantee, while the permission refusal above carries the same
      // message number with the procedure's name.
      if (!present) return Outcome::msg(MSG_REVOKE_NOT_ALLOWED, grantee);
      exec.erase({procedure, ui->second});
    }
    return Outcome::ok();
  }
  void add_user(const std::string& name, uint32_t id) {
    ids[name] = id;
    authority[id] = 0;
    // Each added user joins PUBLIC, so a grant to PUBLIC reaches it through closure like that of
    // any other group.
    members.insert({USER_ID_PUBLIC, id});
  }
  // REVOKE CONNECT: every row naming the user goes, without a cascade.
  void drop_user(const std::string& name) {
    // The id is needed for all the erasing below, so it is read before the name goes. Only rows
    // with the user on either side are removed: after n1 granted to u1 and u1 to u2, dropping n1
    // removes the first row and keeps the second.
    const uint32_t id = ids.at(name);
    ids.erase(name);
    authority.erase(id);
    for (auto it = members.begin(); it != members.end();) {
      if (it->first == id || it->second == id) it = members.erase(it);
      else ++it;
    }
    for (auto it = rows.begin(); it != rows.end();) {
      if (it->first.first == id || it->first.second == id) it = rows.erase(it);
      else ++it;
    }
    for (auto it = cols.begin(); it != cols.end();) {
      if (std::get<0>(it->first) == id || std::get<1>(it->first) == id) it = cols.erase(it);
      else ++it;
    }
    for (auto it = exec.begin(); it != exec.end();) {
      if (it->second == id) it = exec.erase(it);
      else ++it;
    }
  }
};

// The statement points into the caller's vector, which must stay alive and unmoved until the
// statement has run.
GrantStatement table_statement(const std::vector<const char*>& grantees, uint8_t bits, bool with_grant) {
  GrantStatement s;
  s.form = GRANT_FORM_TABLE;
  s.table = TableNameRecord{"owner", "t"};
  s.table_bits = bits;
  s.names = grantees.data();
  s.name_count = static_cast<uint32_t>(grantees.size());
  if (with_grant) s.options |= GRANT_OPT_WITH_GRANT;
  return s;
}

std::string describe(const std::vector<Item>& items) {
  std::string out;
  for (const Item& it : items) {
    out += " " + std::to_string(it.privilege) + "(";
    for (uint32_t c : it.columns) out += std::to_string(c) + ",";
    out += ")";
  }
  return out;
}

// Holds the real database against the model. compare_rows reads the catalog tables directly, and
// compare_user asks the check functions, first about a given user and then as that user. It leaves
// the connection acting as USER_ID_SYSTEM.
class ModelRun {
 public:
  ModelRun(OpenDb* o, uint32_t table, std::function<void(uint32_t)> as, Connection* connection)
      : o_(o), table_(table), as_(std::move(as)), connection_(connection) {}

  // Every answer of the checks for every live user equals the model's, and the grant and
  // membership rows are exactly the model's.
  void compare(const Model& m) {
    compare_rows(m);
    for (const auto& [name, id] : m.ids) compare_user(m, name, id);
  }

  // Counted by the test's statement lambda, from the outcomes the model expects to succeed.
  int passed = 0;

 private:
  void as(uint32_t id) { as_(id); }

  template <class Fn>
  void scan(uint32_t table, Fn fn) {
    // A failed assertion leaves scan only. The caller goes on with whatever was collected, so its
    // comparison may report a second failure.
    CatalogRead* c = tcur_open_catalog(o_->db, table);
    ASSERT_NE(c, nullptr);
    CatalogRow row;
    CatalogRowId at;
    while (tcur_fetch_row(c, &row, &at) == 1) fn(row);
    tcur_close(c);
  }

  void compare_rows(const Model& m) {
    std::map<std::pair<uint32_t, uint32_t>, Model::Row> rows;
    scan(SYSTAB_TABLE_GRANTS, [&](const CatalogRow& row) {
      if (row.number(TABLE_GRANTS_COL_TABLE) != table_) return;
      Model::Row r;
      // Bit i of the mask comes from the i-th privilege letter. Code 0 is no grant, any other code
      // is held, and 2 is held with the option: code 2 at i = 3 sets 8 in both masks.
      for (uint32_t i = 0; i < 7; ++i) {
        const int code = cat_letter_code(row.letter(table_grant_letter_column(i)));
        if (code != 0) r.held |= static_cast<uint8_t>(1u << i);
        if (code == 2) r.grantable |= static_cast<uint8_t>(1u << i);
      }
      rows[{static_cast<uint32_t>(row.number(TABLE_GRANTS_COL_GRANTEE)),
            static_cast<uint32_t>(row.number(TABLE_GRANTS_COL_GRANTOR))}] = r;
    });
    // Equal counts together with a match for every model key rule out extra rows in the catalog,
    // so the loop need not look the other way.
    ASSERT_EQ(rows.size(), m.rows.size()) << "table grant rows";
    for (const auto& [key, r] : m.rows) {
      auto found = rows.find(key);
      ASSERT_TRUE(found != rows.end()) << "no row for grantee " << key.first << " from " << key.second;
      EXPECT_EQ(found->second.held, r.held) << "grantee " << key.first << " from " << key.second;
      EXPECT_EQ(found->second.grantable, r.grantable) << "grantee " << key.first << " from " << key.second;
    }
    std::map<Model::ColKey, bool> cols;
    scan(SYSTAB_COLUMN_GRANTS, [&](const CatalogRow& row) {
      // Keys are in ColKey order. The letter here is a flag for the option alone, so code 1 means
      // grantable, unlike in the table grant rows. Rows are not filtered by table: every column
      // grant in the catalog has to be one the model knows.
      cols[{static_cast<uint32_t>(row.number(COLUMN_GRANTS_COL_GRANTEE)),
            static_cast<uint32_t>(row.number(COLUMN_GRANTS_COL_GRANTOR)),
            static_cast<uint32_t>(row.number(COLUMN_GRANTS_COL_COLUMN)),
            static_cast<uint8_t>(row.number(COLUMN_GRANTS_COL_PRIVILEGE))}] =
          cat_letter_code(row.letter(COLUMN_GRANTS_COL_GRANTABLE)) == 1;
    });
    EXPECT_EQ(cols, m.cols) << "column grant rows";
    std::set<std::pair<uint32_t, uint32_t>> members, exec;
    scan(SYSTAB_GROUP_MEMBERS, [&](const CatalogRow& row) {
      members.insert({static_cast<uint32_t>(row.number(0)), static_cast<uint32_t>(row.number(1))});
    });
    EXPECT_EQ(members, m.members) << "membership rows";
    scan(SYSTAB_PROCEDURE_GRANTS, [&](const CatalogRow& row) {
      exec.insert({static_cast<uint32_t>(row.number(0)), static_cast<uint32_t>(row.number(1))});
    });
    EXPECT_EQ(exec, m.exec) << "EXECUTE rows";
  }

  void compare_user(const Model& m, const std::string& name, uint32_t id) {
    SCOPED_TRACE(name);
    CatalogUser* u = db_user_by_name_in(o_->db, name.c_str());
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->user_id, id);
    // Effective ids: the user first, each id once, the closure of its groups.
    std::vector<int32_t> ids;
    ASSERT_TRUE(auth_effective_ids_copy(u, &ids));
    const std::set<uint32_t> closure = m.closure(id);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(static_cast<uint32_t>(ids[0]), id);
    std::set<uint32_t> got;
    for (int32_t x : ids) EXPECT_TRUE(got.insert(static_cast<uint32_t>(x)).second) << "id " << x << " twice";
    EXPECT_EQ(got, closure);
    // Depth-first order over the group arrays as loaded.
    std::vector<int32_t> dfs;
    // The model knows which ids belong to the closure but not their order. The order is therefore
    // derived from the group arrays the catalog loaded and compared separately.
    expected_order(u, &dfs);
    EXPECT_EQ(ids, dfs);
    // The group array: the direct groups.
    CatalogUser** groups = auth_load_groups(u);
    ASSERT_NE(groups, nullptr);
    // The loaded array ends at a null pointer and promises no order here, so it is sorted before
    // it meets the model's ascending list.
    std::vector<uint32_t> direct = m.groups_of(id), loaded;
    for (CatalogUser** g = groups; *g != nullptr; ++g) loaded.push_back((*g)->user_id);
    std::sort(loaded.begin(), loaded.end());
    EXPECT_EQ(loaded, direct);

    // Two views of the same rows: held counts the groups the user reaches, own only the rows that
    // name the user. Below, privileges are compared with the first and grant options with the
    // second.
    const uint8_t held = m.held(id);
    const Model::Row own = m.own(id);
    const uint8_t from_dba = m.held(id, true);
    const Model::Row own_dba = m.own(id, true);
    const bool dba = m.dba(id);
    for (uint8_t b : kTableBits) {
      EXPECT_EQ(grant_has_table_privilege(u, table_, b), (held & b) != 0) << "bit " << int(b);
      EXPECT_EQ(grant_check(u, table_, -1, 0, b), (own.grantable & b) != 0) << "grant option of " << int(b);
      EXPECT_EQ(grant_has_dba_granted(u, table_, b, 0), (from_dba & b) != 0) << "DBA-granted " << int(b);
      EXPECT_EQ(grant_has_dba_granted(u, table_, 0, b), (own_dba.grantable & b) != 0) << "DBA-granted option " << int(b);
    }
    for (uint32_t c : kColumns) {
      const uint8_t column_held = m.held_column(id, c);
      const Model::Row column_own = m.own_column(id, c);
      for (uint8_t b : kColumnBits) {
        // Column answers are compared with column grants alone. A user with SELECT on the whole
        // table and no column grant is expected to get false here.
        EXPECT_EQ(grant_has_privilege_of(u, table_, static_cast<int32_t>(c), b, 0), (column_held & b) != 0)
            << "column " << c << " bit " << int(b);
        EXPECT_EQ(grant_check(u, table_, static_cast<int32_t>(c), 0, b), (column_own.grantable & b) != 0)
            << "column " << c << " grant option of " << int(b);
      }
    }
    for (uint32_t p : kProcedures) EXPECT_EQ(auth_can_execute_procedure(u, p), m.may_execute(id, p)) << "procedure " << p;
    user_release(u);

    // The checks of the current user, acting as this one.
    as(id);
    EXPECT_EQ(auth_conn_is_dba(connection_, false), dba);
    EXPECT_EQ(auth_has_authority(AUTH_DBA, false), dba);
    const uint8_t authority = m.authority.at(id);
    EXPECT_EQ(auth_has_authority(AUTH_RESOURCE, false), dba || (authority & AUTH_RESOURCE) != 0);
    EXPECT_EQ(auth_has_authority(AUTH_GROUP, false), dba || (authority & AUTH_GROUP) != 0);
    EXPECT_EQ(auth_is_user_or_dba(m.owner, false), dba || id == m.owner);
    EXPECT_EQ(auth_user_id_by_name(name.c_str()), int64_t{id});
    EXPECT_EQ(auth_user_id_by_name(""), int64_t{id});
    std::vector<int32_t> owners;
    TableNameRecord unqualified{nullptr, "t"};
    // The list is the effective ids in their order, closed by -1, which is why -1 is appended to
    // ids before the comparison.
    ASSERT_TRUE(auth_owner_id_list(&unqualified, &owners));
    ids.push_back(-1);
    EXPECT_EQ(owners, ids) << "an unqualified name resolves against the effective ids";
    TableNameRecord empty_owner{"", "t"};
    ASSERT_TRUE(auth_owner_id_list(&empty_owner, &owners));
    EXPECT_EQ(owners, (std::vector<int32_t>{static_cast<int32_t>(id), -1}));
    uint32_t status = 0;
    TableDef* t = cat_get_table_status(&status, table_, LK_MODE_SHARED);
    ASSERT_NE(t, nullptr);
    TableNameRecord name_ref{"owner", "t"};
    for (uint8_t b : kTableBits) {
      // The open lets the owner through without any grant, while the cursor check further down
      // does not. For the owner the two answers may therefore differ on the same bit.
      const bool open = m.may_open(id, b);
      TableDef* opened = auth_open_table(&name_ref, b, &status);
      EXPECT_EQ(opened != nullptr, open) << "open for " << int(b);
      if (opened != nullptr) {
        EXPECT_EQ(status, uint32_t{ERR_SUCCESS});
        opened->release();
      } else {
        // A refusal shows two numbers: the status says that an error text was generated, and the
        // pending error row holds ERR_MESSAGE.
        EXPECT_EQ(status, uint32_t{ERR_TEXT_GENERATION});
        EXPECT_EQ(error_now(), uint32_t{ERR_MESSAGE});
      }
      // A refused open leaves its error pending. It is cleared here so that the check after the
      // loop sees only errors left by the boolean checks.
      err_clear();
      // The cursor check exempts no owner; a DBA passes on this user table.
      EXPECT_EQ(auth_check_table_privilege(t, b), dba || (held & b) != 0) << "cursor check " << int(b);
      EXPECT_EQ(auth_check_owner_or_privilege(m.owner, table_, b), id == m.owner || dba || (held & b) != 0)
          << "owner-or-privilege " << int(b);
    }
    t->release();
    // Later steps and the next user's lookups expect to run as USER_ID_SYSTEM.
    as(USER_ID_SYSTEM);
    EXPECT_FALSE(err_pending()) << error_now() << " " << error_text();
    err_clear();
  }

  // The depth-first walk over the loaded group arrays: the user, its first group, that
  // group's groups, then the next group; an id met again is not followed.
  void expected_order(CatalogUser* u, std::vector<int32_t>* out) {
    // The output list doubles as the set of visited ids. With u1 in g1 and g2, and g1 in g2, the
    // walk gives u1, g1, g2; the second meeting with g2 returns at once.
    for (int32_t x : *out) {
      if (static_cast<uint32_t>(x) == u->user_id) return;
    }
    out->push_back(static_cast<int32_t>(u->user_id));
    CatalogUser** groups = auth_load_groups(u);
    if (groups == nullptr) return;
    // The array is copied before the recursion, which loads further group arrays, so the walk does
    // not depend on this one staying in place.
    std::vector<CatalogUser*> copy;
    for (CatalogUser** g = groups; *g != nullptr; ++g) copy.push_back(*g);
    for (CatalogUser* g : copy) expected_order(g, out);
  }

  OpenDb* o_;
  uint32_t table_;
  std::function<void(uint32_t)> as_;
  Connection* connection_;
};

TEST_F(GrantsModelTest, RandomUsersGroupsAndGrantsMatchTheModel) {
  with_users([&](OpenDb* o) {
    Model model;
    const std::vector<std::string> fixed{"owner", "u1", "u2", "u3", "u4", "g1", "g2", "g3"};
    {
      std::vector<const char*> names;
      for (const std::string& n : fixed) names.push_back(n.c_str());
      stmt_grant(users_statement(GRANT_USER_CONNECT, names));
      std::vector<const char*> groups{"g1", "g2", "g3"};
      stmt_grant(users_statement(AUTH_GROUP, groups));
      ASSERT_FALSE(err_pending()) << error_now() << " " << error_text();
    }
    // These two are entered by hand, not through add_user, which would make them members of
    // PUBLIC.
    model.ids["SYS"] = USER_ID_SYSTEM;
    model.authority[USER_ID_SYSTEM] = AUTH_BUILTIN_OWNER;
    model.ids["PUBLIC"] = USER_ID_PUBLIC;
    model.authority[USER_ID_PUBLIC] = AUTH_GROUP;
    // Ids come from the database, so the model's keys can be compared with catalog rows directly.
    for (const std::string& n : fixed) model.add_user(n, static_cast<uint32_t>(user_id_of(o->db, n.c_str())));
    for (const char* g : {"g1", "g2", "g3"}) model.authority[model.ids[g]] |= AUTH_GROUP;
    model.owner = model.ids["owner"];
    // EXECUTE grants need the procedure capability of the header.
    o->db->header.capabilities[0] |= DB_FLAG_CAPABILITY;
    const uint32_t table = create_table(o->db, "t", model.owner);
    ASSERT_NE(table, 0u);
    ASSERT_TRUE(txn_commit(&o->a->txn));

    ModelRun run(o, table, [this](uint32_t id) { as(id); }, reinterpret_cast<Connection*>(&main_));

    // Users that come and go; the others stay.
    const std::vector<std::string> transient{"n1", "n2"};
    const std::vector<std::string> actors{"owner", "u1", "u2", "u3", "u4", "n1", "n2"};
    // The name ghost is never created, so statements that reach its lookup expect
    // ERR_QUALIFIER_NOT_FOUND.
    const std::vector<std::string> grantees{"u1", "u2", "u3", "u4", "g1", "g2", "g3", "PUBLIC", "n1", "n2", "ghost"};
    // u1 is here to provoke ERR_NOT_A_GROUP; that lasts until an authority step happens to make it
    // a group.
    const std::vector<std::string> groups{"g1", "g2", "g3", "PUBLIC", "u1"};
    const std::vector<std::string> joiners{"u1", "u2", "u3", "u4", "g1", "g2", "g3", "PUBLIC", "n1", "n2"};
    const char* seed_text = std::getenv("ROWAN_TEST_SEED");  // another seed for a local run
    // All choices come from this one generator by remainder, so a seed repeats the same run.
    // Adding or removing a single draw changes every step after it.
    std::mt19937 rng(seed_text != nullptr ? static_cast<uint32_t>(std::strtoul(seed_text, nullptr, 10)) : 20261218u);
    auto pick = [&](const std::vector<std::string>& v) -> const std::string& { return v[rng() % v.size()]; };
    int cycles_refused = 0, cycles_written = 0, column_grants = 0, drops = 0;

    std::string note;
    // The caller works out the expected outcome first, which already moves the model forward; the
    // body then runs the real statement as the actor. The error is cleared and the system user
    // restored before the next comparison.
    auto statement = [&](uint32_t actor, Outcome expected, auto body) {
      TASK_TRACE(note);
      as(actor, &main_);
      body();
      EXPECT_EQ(error_now(), expected.error) << error_text();
      if (expected.error == ERR_MESSAGE && error_now() == ERR_MESSAGE) {
        char text[256];
        msg_format(expected.message, text, sizeof text, expected.name.c_str());
        EXPECT_EQ(error_text(), std::string(text));
      }
      if (expected.error == ERR_SUCCESS) ++run.passed;
      err_clear();
      as(USER_ID_SYSTEM, &main_);
    };

    // The loop stops at the first failing step, because model and database have parted there and
    // later differences would only hide the cause.
    for (int step = 0; step < 600 && !HasFailure(); ++step) {
      // Of 100 values, 52 go to table and column privileges, 14 to memberships, 5 to directly
      // written rows, 11 to authorities, 13 to EXECUTE and 5 to users coming and going. A step
      // that picks an unsuitable name is skipped but still counts towards the 600.
      const uint32_t kind = rng() % 100;
      if (kind < 52) {
        // Table and column privileges.
        const std::string& actor_name = rng() % 3 == 0 ? std::string("owner") : pick(actors);
        if (model.ids.count(actor_name) == 0) continue;
        const uint32_t actor = model.ids[actor_name];
        const bool revoke = rng() % 3 == 0;
        std::vector<std::string> to{pick(grantees)};
        // Revokes mostly take a grantee who passed grants on, so that they cascade.
        if (revoke && rng() % 2 == 0) {
          // Names of users who appear as grantors. One enters once per row it granted, so a user
          // with many onward grants is picked more often.
          std::vector<std::string> onward;
          for (const auto& [key, row] : model.rows) {
            for (const auto& [n, i] : model.ids) {
              if (i == key.second && n != actor_name && n != "owner") onward.push_back(n);
            }
          }
          if (!onward.empty()) to[0] = onward[rng() % onward.size()];
        }
        if (rng() % 5 == 0) to.push_back(pick(grantees));
        if (to.size() == 2 && to[0] == to[1]) to.pop_back();
        // Granting to or revoking from oneself is left out, since the model has no rule for it.
        if (std::find(to.begin(), to.end(), actor_name) != to.end()) continue;
        uint8_t bits = 0;
        for (uint8_t b : kTableBits) {
          if (rng() % 4 == 0) bits |= b;
        }
        std::vector<Item> items;
        if (rng() % 3 == 0) {
          Item it{kColumnBits[rng() % 3], {kColumns[rng() % 2]}};
          if (rng() % 4 == 0) it.columns.push_back(it.columns[0] == 1 ? 2 : 1);
          if (rng() % 25 == 0) it.columns.push_back(99);
          items.push_back(it);
          ++column_grants;
        }
        // A statement must name at least one privilege, so one table-level bit is drawn when both
        // lists came out empty.
        if (bits == 0 && items.empty()) bits = kTableBits[rng() % 6];
        const bool with_grant = rng() % 3 != 0;
        note = (testing::Message() << "step " << step << (revoke ? " revoke " : " grant ") << int(bits)
                                        << describe(items) << " " << actor_name << " -> " << to[0]
                                        << (to.size() > 1 ? "," + to[1] : "") << (with_grant ? " with grant" : "")).GetString();
        std::vector<std::string> column_texts;
        std::vector<const char*> column_names;
        std::vector<GrantPrivilegeItem> grant_items;
        for (const Item& it : items) {
          for (uint32_t c : it.columns) column_names.push_back(c == 99 ? "missing" : kColumnNames[c - 1]);
        }
        // A second pass, after column_names is complete: the items point into that vector, and a
        // later push_back could move it.
        size_t at = 0;
        for (const Item& it : items) {
          grant_items.push_back(GrantPrivilegeItem{it.privilege, column_names.data() + at,
                                                   static_cast<uint32_t>(it.columns.size())});
          at += it.columns.size();
        }
        std::vector<const char*> who;
        for (const std::string& n : to) who.push_back(n.c_str());
        GrantStatement s = table_statement(who, bits, with_grant && !revoke);
        s.items = grant_items.data();
        s.item_count = static_cast<uint32_t>(grant_items.size());
        Outcome expected = revoke ? model.revoke_table(actor, to[0], bits, items)
                                  : model.grant_table(actor, to, bits, items, with_grant && !revoke);
        // The model's revoke takes one grantee, so the real statement is cut to the first as well.
        // Shrinking the vector keeps its storage, and the pointer in s stays valid.
        if (revoke) {
          who.resize(1);
          s.name_count = 1;
        }
        statement(actor, expected, [&] { revoke ? stmt_revoke(s) : stmt_grant(s); });
      } else if (kind < 66) {
        // Memberships, with attempts to close a cycle.
        const std::string& member = pick(joiners);
        const std::string& group = pick(groups);
        const bool revoke = rng() % 3 == 0;
        note = (testing::Message() << "step " << step << (revoke ? " leave " : " join ") << member << " in " << group).GetString();
        if (model.ids.count(member) == 0) continue;
        std::vector<const char*> m{member.c_str()};
        const char* g = group.c_str();
        GrantStatement s = users_statement(GRANT_USER_MEMBERSHIP, m);
        s.groups = &g;
        s.group_count = 1;
        const Outcome expected = revoke ? model.leave(member, group) : model.join(member, group);
        if (expected.error == ERR_GROUP_CYCLE) ++cycles_refused;
        statement(USER_ID_SYSTEM, expected, [&] { revoke ? stmt_revoke(s) : stmt_grant(s); });
      } else if (kind < 71) {
        // A membership row written straight into the catalog, mostly one that closes a
        // cycle: the group joins one of the groups it is itself (through others) a member of.
        const std::string& group = pick(groups);
        if (model.ids.count(group) == 0) continue;
        const uint32_t gi = model.ids[group];
        std::vector<std::string> candidates;
        for (const auto& [n, i] : model.ids) {
          // Users the group already reaches are always candidates, others only one time in four,
          // so most rows written here close a cycle.
          if (i != gi && (rng() % 4 == 0 || model.closure(gi).count(i) != 0)) candidates.push_back(n);
        }
        if (candidates.empty()) continue;
        const std::string member = candidates[rng() % candidates.size()];
        const uint32_t mi = model.ids[member];
        // A pair already present is skipped: the model's set could not show a second row. The
        // target must be a group, since no statement checks that on this path.
        if (model.members.count({gi, mi}) != 0 || (model.authority[gi] & AUTH_GROUP) == 0) continue;
        note = (testing::Message() << "step " << step << " row " << member << " in " << group).GetString();
        // Has to be asked before the row enters the model, as afterwards the closure would reflect
        // the new membership.
        if (model.closure(gi).count(mi) != 0) ++cycles_written;
        ASSERT_TRUE(insert_membership_row(o->db, gi, mi));
        ASSERT_TRUE(txn_commit(&o->a->txn));
        // The row did not pass through stmt_grant, so group lists loaded earlier know nothing of
        // it and have to be dropped before the comparison.
        auth_forget_group_lists(o->db);
        model.members.insert({gi, mi});
      } else if (kind < 82) {
        // Authorities.
        const std::string& name = rng() % 4 == 0 ? pick(groups) : pick(actors);
        static constexpr uint8_t kAuthorities[3] = {AUTH_DBA, AUTH_RESOURCE, AUTH_GROUP};
        uint8_t bit = kAuthorities[rng() % 3];
        if (name == "owner" || name == "PUBLIC") continue;  // the owner stays a plain user
        bool revoke = rng() % 2 == 0;
        // DBAs are kept few and short-lived, so that most checks run on grants.
        if (bit == AUTH_DBA && !revoke && rng() % 2 == 0) continue;
        note = (testing::Message() << "step " << step << (revoke ? " revoke " : " grant ") << "authority "
                                        << int(bit) << " " << name).GetString();
        if (model.ids.count(name) == 0) continue;
        std::vector<const char*> n{name.c_str()};
        const Outcome expected = model.set_authority(name, bit, !revoke);
        statement(USER_ID_SYSTEM, expected, [&] {
          GrantStatement s = users_statement(bit, n);
          revoke ? stmt_revoke(s) : stmt_grant(s);
        });
      } else if (kind < 95) {
        // EXECUTE.
        const std::string& actor_name = rng() % 2 == 0 ? std::string("owner") : pick(actors);
        const std::string& grantee = pick(grantees);
        const uint32_t procedure = kProcedures[rng() % 2];
        const bool revoke = rng() % 3 == 0;
        if (model.ids.count(actor_name) == 0) continue;
        note = (testing::Message() << "step " << step << (revoke ? " revoke " : " grant ") << "execute " << procedure
                                        << " " << actor_name << " -> " << grantee).GetString();
        const uint32_t actor = model.ids[actor_name];
        std::vector<const char*> who{grantee.c_str()};
        GrantStatement s;
        s.form = GRANT_FORM_EXECUTE;
        s.names = who.data();
        s.name_count = 1;
        s.procedure_id = procedure;
        // The procedure belongs to the same user as the table, which is what the model's execute
        // method assumes when it lets the owner through.
        s.procedure_owner = model.owner;
        s.procedure_name = "proc";
        const Outcome expected = model.execute(actor, grantee, procedure, revoke);
        statement(actor, expected, [&] { revoke ? stmt_revoke(s) : stmt_grant(s); });
      } else {
        // A user comes or goes.
        const std::string& name = pick(transient);
        std::vector<const char*> n{name.c_str()};
        if (model.ids.count(name) == 0) {
          note = (testing::Message() << "step " << step << " new user " << name).GetString();
          // Here the statement runs before the model changes, unlike in the other branches,
          // because the database assigns the new id.
          statement(USER_ID_SYSTEM, Outcome::ok(), [&] { stmt_grant(users_statement(GRANT_USER_CONNECT, n)); });
          const int64_t id = user_id_of(o->db, name.c_str());
          ASSERT_GT(id, 100);
          // The model's maps are keyed by id, so an id shared with a live user would merge the
          // grants of two users.
          for (const auto& [other, other_id] : model.ids) ASSERT_NE(other_id, static_cast<uint32_t>(id)) << other;
          model.add_user(name, static_cast<uint32_t>(id));
        } else {
          note = (testing::Message() << "step " << step << " drop user " << name).GetString();
          model.drop_user(name);
          ++drops;
          statement(USER_ID_SYSTEM, Outcome::ok(), [&] { stmt_revoke(users_statement(GRANT_USER_CONNECT, n)); });
        }
      }
      TASK_TRACE(note);
      // Runs after each step that was not skipped and covers all live users, so a stale answer
      // shows at the step that caused it, even for users the statement did not name.
      run.compare(model);
    }
    std::printf("grants model: %d statements passed, %d cycles refused, %d written, %d cascades, %d column items, %d drops\n",
                run.passed, cycles_refused, cycles_written, model.cascaded, column_grants, drops);
    EXPECT_GT(run.passed, 150) << "most statements should pass for the model to mean something";
    // These lower bounds make sure the random run reached the rare paths. Column items are counted
    // as drawn, whether or not their statement passed. Another seed or a change in the step mix
    // may need the bounds looked at again.
    EXPECT_GT(cycles_refused, 0);
    EXPECT_GT(cycles_written, 0);
    EXPECT_GT(model.cascaded, 2);
    EXPECT_GT(column_grants, 20);
    EXPECT_GT(drops, 0);
    as(USER_ID_SYSTEM);
  });
}

}  // namespace grants_model_test
