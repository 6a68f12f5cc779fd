// Permission checks from SQL text: the table's owner, a view's owner, a DBA, and users with
// and without each right (table, column and view grants), through views and derived tables.
#include <functional>

#include "bind_test_support.h"

namespace {

// The fixture holds one set of tables and views, and each test gives the current user a different
// set of rights on them before binding SQL text. Tests call reset() first and add grants after it,
// because reset() empties all three grant lists. The user a bind runs as is whatever reset() last
// stored in the connection.
class BindPermissionTest : public BindTest {
 protected:
  // The views select from t and w, which are not added here and so come from the base fixture,
  // whose set-up therefore runs first.
  void SetUp() override {
    BindTest::SetUp();
    catalog_.add_user(4, "user4");
    // The last argument sets sys_t apart from t: in the cases below user 3 may delete from t, but
    // may read sys_t without being able to change it.
    catalog_.add_table("sys_t", {{"a"}}, 0);
    catalog_.add_view("v1", "select a, b from t");  // owner 1 owns t
    catalog_.add_view("vo2", "select a from t", 2);   // owner 2 does not own t
    // DISTINCT makes this view one that rows cannot be changed through, so a delete from it is
    // refused with its own error even for user 1, who has every right needed on t.
    catalog_.add_view("vd", "select distinct a from t");
    // The view reads w directly and t inside a subquery, under owner 2. A right on w alone is
    // therefore not enough to read it: the subquery's table is checked as well.
    catalog_.add_view("vsub", "select x from w where exists (select 1 from t)", 2);
  }
  // Gives the next bind a known start: no table, view or column grants, the given user, and a
  // context that lets both reads and changes through to the checks on objects. It leaves the audit
  // switch and the bind options alone, so a test that sets those has to put them back itself.
  void reset(uint32_t user) {
    catalog_.grants_.clear();
    catalog_.view_grants_.clear();
    catalog_.column_grants_.clear();
    connection_.user_ = user;
    connection_.context_ = BindPermissionContext{false, true, true};
  }
};

// Column handles of a view's columns: their places in its select list, from 1.
constexpr int32_t kViewA = 1;
// View columns count from 1 but table columns count from 0 in the same grant call: column b is 2
// in a grant on v1 and 1 in a grant on t.
constexpr int32_t kViewB = 2;

// One row of the table test. The text is compared just for refusals with ERR_MESSAGE; for other
// results the error number alone is checked, so those rows leave it empty.
struct PermissionCase {
  const char* what;
  uint32_t user;
  // Runs on the test's catalog after reset(), so what it grants lasts until the next case's reset.
  std::function<void(TestCatalog&)> grants;
  const char* sql;
  uint32_t row;
  const char* text;  // the refusal's text, when refused with 425
};

// User 1 owns t, user 2 starts with no rights on it, user 3 is the DBA and user 4 stands for
// someone using a view that user 2 owns. Many cases come in pairs that differ by one grant, so the
// pair shows which right decides the answer.
TEST_F(BindPermissionTest, CasesAsTable) {
  // For cases that must pass or fail on ownership or DBA standing alone, with nothing granted.
  auto none = [](TestCatalog&) {};
  // A refusal names the object the statement itself mentions, not the table beneath it. When user
  // 2 reads vo2 without a right on t, the message names vo2, and for a derived table it names the
  // alias x. A table in a subquery written in the statement is named directly, as u is.
  const PermissionCase cases[] = {
      {"owner reads", 1, none, "select a from t", ERR_SUCCESS, ""},
      {"owner inserts", 1, none, "insert into t (a) values (1)", ERR_SUCCESS, ""},
      {"owner updates", 1, none, "update t set a = 1", ERR_SUCCESS, ""},
      {"owner deletes", 1, none, "delete from t", ERR_SUCCESS, ""},
      {"no right to read", 2, none, "select a from t", ERR_MESSAGE,
       "Permission denied: you do not have permission to select from \"t\""},
      {"read right", 2, [](TestCatalog& c) { c.grant(2, "t", BIND_PERM_SELECT); }, "select a from t", ERR_SUCCESS, ""},
      {"read right does not insert", 2, [](TestCatalog& c) { c.grant(2, "t", BIND_PERM_SELECT); },
       "insert into t (a) values (1)", ERR_MESSAGE, "Permission denied: you do not have permission to insert into \"t\""},
      {"insert right", 2, [](TestCatalog& c) { c.grant(2, "t", BIND_PERM_INSERT); }, "insert into t (a) values (1)",
       ERR_SUCCESS, ""},
      {"read right does not delete", 2, [](TestCatalog& c) { c.grant(2, "t", BIND_PERM_SELECT); }, "delete from t",
       ERR_MESSAGE, "Permission denied: you do not have permission to delete from \"t\""},
      {"delete right", 2, [](TestCatalog& c) { c.grant(2, "t", BIND_PERM_DELETE); }, "delete from t", ERR_SUCCESS, ""},
      {"delete reading another table", 2, [](TestCatalog& c) { c.grant(2, "t", BIND_PERM_DELETE); },
       "delete from t where exists (select 1 from u)", ERR_MESSAGE,
       "Permission denied: you do not have permission to select from \"u\""},
      {"update right", 2, [](TestCatalog& c) { c.grant(2, "t", BIND_PERM_UPDATE); }, "update t set a = 1", ERR_SUCCESS,
       ""},
      {"no update right", 2, [](TestCatalog& c) { c.grant(2, "t", BIND_PERM_SELECT | BIND_PERM_INSERT); },
       "update t set a = 1", ERR_MESSAGE, "Permission denied: you do not have permission to update \"t\""},
      {"update of granted columns", 2,
       [](TestCatalog& c) {
         // The statement assigns a and b, columns 0 and 1, and there is no update right on the
         // whole table, so each assigned column needs its own grant. The next case grants column 0
         // but assigns c as well, and the whole update is refused.
         c.grant_column(2, "t", 0, BIND_PERM_UPDATE);
         c.grant_column(2, "t", 1, BIND_PERM_UPDATE);
       },
       "update t set a = 1, b = 2", ERR_SUCCESS, ""},
      {"update of a column not granted", 2, [](TestCatalog& c) { c.grant_column(2, "t", 0, BIND_PERM_UPDATE); },
       "update t set a = 1, c = 'x'", ERR_MESSAGE, "Permission denied: you do not have permission to update \"t\""},
      {"positioned update needs the update right", 2, [](TestCatalog& c) { c.grant(2, "t", BIND_PERM_SELECT); },
       "update t set a = 1 where current of c1", ERR_MESSAGE,
       "Permission denied: you do not have permission to update \"t\""},
      {"positioned update with the update right", 2, [](TestCatalog& c) { c.grant(2, "t", BIND_PERM_UPDATE); },
       "update t set a = 1 where current of c1", ERR_SUCCESS, ""},
      {"positioned delete needs the delete right", 2, [](TestCatalog& c) { c.grant(2, "t", BIND_PERM_UPDATE); },
       "delete from t where current of ?", ERR_MESSAGE,
       "Permission denied: you do not have permission to delete from \"t\""},
      {"read of granted columns", 2, [](TestCatalog& c) { c.grant_column(2, "t", 1, BIND_PERM_SELECT); },
       "select b from t", ERR_SUCCESS, ""},
      {"read of a column not granted", 2, [](TestCatalog& c) { c.grant_column(2, "t", 1, BIND_PERM_SELECT); },
       "select a, b from t", ERR_MESSAGE, "Permission denied: you do not have permission to select from \"t\""},
      {"dba reads a system table", 3, none, "select a from sys_t", ERR_SUCCESS, ""},
      {"dba may not change a system table", 3, none, "update sys_t set a = 1", ERR_MESSAGE,
       "Permission denied: you do not have permission to update \"sys_t\""},
      {"dba changes a user's table", 3, none, "delete from t", ERR_SUCCESS, ""},
      {"view right stands for its owner's rights", 2, [](TestCatalog& c) { c.grant(2, "v1", BIND_PERM_SELECT); },
       "select a from v1", ERR_SUCCESS, ""},
      {"no right on the view", 2, none, "select a from v1", ERR_MESSAGE,
       "Permission denied: you do not have permission to select from \"v1\""},
      {"direct rights under a view", 2, [](TestCatalog& c) { c.grant(2, "t", BIND_PERM_SELECT); }, "select a from v1",
       ERR_SUCCESS, ""},
      {"view owner who cannot read its table", 2, none, "select a from vo2", ERR_MESSAGE,
       "Permission denied: you do not have permission to select from \"vo2\""},
      {"view owner who can read its table", 2, [](TestCatalog& c) { c.grant(2, "t", BIND_PERM_SELECT); },
       "select a from vo2", ERR_SUCCESS, ""},
      {"user of a view whose owner cannot read", 4, [](TestCatalog& c) { c.grant(4, "vo2", BIND_PERM_SELECT); },
       "select a from vo2", ERR_MESSAGE, "Permission denied: you do not have permission to select from \"vo2\""},
      {"user of a view whose owner can read", 4,
       [](TestCatalog& c) {
         // Two rights are needed: user 4's on the view, and that of the view's owner, user 2, on
         // t. With the first alone the statement is refused, as the case before shows.
         c.grant(4, "vo2", BIND_PERM_SELECT);
         c.grant(2, "t", BIND_PERM_SELECT);
       },
       "select a from vo2", ERR_SUCCESS, ""},
      {"owner's view grant decides", 4,
       [](TestCatalog& c) {
         // User 2 still has no right on t here. The one difference from the refused case above is
         // the second call, which records the right as a view grant, and that is enough for the
         // read to pass.
         c.grant(4, "vo2", BIND_PERM_SELECT);
         c.grant_view(4, "vo2", BIND_PERM_SELECT);
       },
       "select a from vo2", ERR_SUCCESS, ""},
      {"subquery of a view read under its owner", 2,
       [](TestCatalog& c) { c.grant(2, "w", BIND_PERM_SELECT); }, "select x from vsub", ERR_MESSAGE,
       "Permission denied: you do not have permission to select from \"vsub\""},
      {"change through a view needs the change on its table", 2,
       [](TestCatalog& c) {
         // Nothing is granted on t. The delete passes because v1 belongs to user 1, who owns t and
         // so has the delete right under the view.
         c.grant(2, "v1", BIND_PERM_SELECT | BIND_PERM_DELETE);
       },
       "delete from v1", ERR_SUCCESS, ""},
      {"change through own view without the change on its table", 2,
       [](TestCatalog& c) {
         // User 2 owns vo2 and can read through it, but owning the view does not supply the delete
         // right on t, which belongs to user 1.
         c.grant(2, "t", BIND_PERM_SELECT);
       },
       "delete from vo2", ERR_MESSAGE, "Permission denied: you do not have permission to delete from \"vo2\""},
      // Column rights held on a view: the view's owner holds them under it.
      {"update of a view's granted column", 2, [](TestCatalog& c) { c.grant_column(2, "v1", kViewB, BIND_PERM_UPDATE); },
       "update v1 set b = 1", ERR_SUCCESS, ""},
      {"update of a view column not granted", 2,
       [](TestCatalog& c) { c.grant_column(2, "v1", kViewA, BIND_PERM_UPDATE); }, "update v1 set b = 1", ERR_MESSAGE,
       "Permission denied: you do not have permission to update \"v1\""},
      {"read of a view's granted column", 2, [](TestCatalog& c) { c.grant_column(2, "v1", kViewA, BIND_PERM_SELECT); },
       "select a from v1 where a > 1", ERR_SUCCESS, ""},
      {"read of a view column not granted", 2,
       [](TestCatalog& c) { c.grant_column(2, "v1", kViewA, BIND_PERM_SELECT); }, "select a, b from v1", ERR_MESSAGE,
       "Permission denied: you do not have permission to select from \"v1\""},
      {"view column granted by an owner without the column under it", 4,
       [](TestCatalog& c) { c.grant_column(4, "vo2", kViewA, BIND_PERM_UPDATE); }, "update vo2 set a = 1", ERR_MESSAGE,
       "Permission denied: you do not have permission to update \"vo2\""},
      {"view column granted by an owner holding the column under it", 4,
       [](TestCatalog& c) {
         // Column a is handle 1 in the view and column 0 in t. User 4 needs the right on the
         // first, and the owner, user 2, needs the right on the second plus the read right on t.
         // Without the owner's two grants the update is refused, as in the case before.
         c.grant_column(4, "vo2", kViewA, BIND_PERM_UPDATE);
         c.grant_column(2, "t", 0, BIND_PERM_UPDATE);
         c.grant(2, "t", BIND_PERM_SELECT);
       },
       "update vo2 set a = 1", ERR_SUCCESS, ""},
      {"derived table is checked as its tables", 2, none, "select a from (select a from t) as x", ERR_MESSAGE,
       "Permission denied: you do not have permission to select from \"x\""},
      {"derived table over a readable table", 2, [](TestCatalog& c) { c.grant(2, "t", BIND_PERM_SELECT); },
       "select a from (select a from t) as x", ERR_SUCCESS, ""},
      {"not updatable", 1, none, "delete from vd", ERR_VIEW_NOT_UPDATABLE, ""},
      {"owner truncates", 1, none, "truncate table t", ERR_SUCCESS, ""},
      {"truncate needs the whole-table right", 2, [](TestCatalog& c) { c.grant(2, "t", 0x0F); }, "truncate table t",
       ERR_MESSAGE, "Permission denied: you do not have permission to alter \"t\""},
      {"whole-table right", 2, [](TestCatalog& c) { c.grant(2, "t", BIND_PERM_WHOLE_TABLE); }, "truncate table t",
       ERR_SUCCESS, ""},
      {"column read with the read right", 2, [](TestCatalog& c) { c.grant(2, "t", BIND_PERM_SELECT); },
       "readtext t.c @ptr 0 -1", ERR_SUCCESS, ""},
      {"column write without the update right", 2, [](TestCatalog& c) { c.grant(2, "t", BIND_PERM_SELECT); },
       "writetext t.c @ptr with log 'data'", ERR_MESSAGE,
       "Permission denied: you do not have permission to update \"t\""},
      {"column write of a granted column", 2, [](TestCatalog& c) { c.grant_column(2, "t", 2, BIND_PERM_UPDATE); },
       "writetext t.c @ptr with log 'data'", ERR_SUCCESS, ""},
      {"column of another name", 1, none, "readtext t.zz @ptr 0 -1", ERR_COLUMN_NOT_FOUND, ""},
      // A window's ordering is read like any other expression of the block: refused where
      // the same expression in WHERE is.
      {"unreadable table in WHERE", 2, [](TestCatalog& c) { c.grant(2, "t", BIND_PERM_SELECT); },
       "select a from t where a = (select max(a) from u)", ERR_MESSAGE,
       "Permission denied: you do not have permission to select from \"u\""},
      {"unreadable table in a window's ordering", 2, [](TestCatalog& c) { c.grant(2, "t", BIND_PERM_SELECT); },
       "select sum(a) over (order by (select max(a) from u)) from t", ERR_MESSAGE,
       "Permission denied: you do not have permission to select from \"u\""},
      {"readable table in a window's ordering", 2,
       [](TestCatalog& c) {
         // The outer query reads t and the subquery inside the window's ordering reads u, so both
         // grants are needed. Dropping the one on u gives the refusal of the case above.
         c.grant(2, "t", BIND_PERM_SELECT);
         c.grant(2, "u", BIND_PERM_SELECT);
       },
       "select sum(a) over (order by (select max(a) from u)) from t", ERR_SUCCESS, ""},
      {"column not granted in WHERE", 2, [](TestCatalog& c) { c.grant_column(2, "t", 0, BIND_PERM_SELECT); },
       "select a from t where b = 1", ERR_MESSAGE,
       "Permission denied: you do not have permission to select from \"t\""},
      {"column not granted in a window's ordering", 2, [](TestCatalog& c) { c.grant_column(2, "t", 0, BIND_PERM_SELECT); },
       "select sum(a) over (order by b) from t", ERR_MESSAGE,
       "Permission denied: you do not have permission to select from \"t\""},
      {"granted column in a window's ordering", 2, [](TestCatalog& c) { c.grant_column(2, "t", 0, BIND_PERM_SELECT); },
       "select sum(a) over (order by a desc) from t", ERR_SUCCESS, ""},
      {"window of a view's user", 2, [](TestCatalog& c) { c.grant(2, "v1", BIND_PERM_SELECT); },
       "select max(a) over (order by b) from v1", ERR_SUCCESS, ""},
  };
  for (const PermissionCase& p : cases) {
    SCOPED_TRACE(p.what);
    // Must come before the grants, which it would otherwise wipe out, and it keeps one case's
    // rights from leaking into the next.
    reset(p.user);
    p.grants(catalog_);
    BindOutcome o = bind(p.sql);
    EXPECT_EQ(o.row, p.row) << o.text1;
    if (p.row == ERR_MESSAGE) {
      EXPECT_EQ(o.text1, p.text);
    }
  }
}

// The statement class is checked apart from rights on objects and fails with a different error,
// ERR_PERMISSION_DENIED rather than ERR_MESSAGE. User 2 has no grants at all here, so the nested
// bind can succeed only because it skips both kinds of check. The release count is compared with
// exactly 1, so a missed release and a second one both fail.
TEST_F(BindPermissionTest, StatementClassAndNestedBinds) {
  reset(2);
  // Clearing the last flag is enough to refuse a change before any right on t matters.
  connection_.context_ = BindPermissionContext{false, true, false};
  EXPECT_EQ(bind("update t set a = 1").row, ERR_PERMISSION_DENIED);
  // With the middle flag cleared too, a plain read is refused in the same way.
  connection_.context_ = BindPermissionContext{false, false, false};
  EXPECT_EQ(bind("select a from t").row, ERR_PERMISSION_DENIED);
  // A nested bind leaves the checks to the outer statement.
  EXPECT_EQ(bind("select a from t", 1).row, ERR_SUCCESS);
  // Every authorization object taken was released.
  for (auto& a : catalog_.auths_) EXPECT_EQ(a->releases_, 1);
}

}  // namespace

namespace {

// With the options asking for it, a change that reads columns of its table needs the read
// right as well.
TEST_F(BindPermissionTest, ChangesThatReadNeedTheReadRight) {
  // The fixture keeps a pointer to this local, so it must outlive each bind made while the pointer
  // is set.
  ParseOptions options = test_options(0);
  // The two bits are switched on together, so this test does not tell which of them governs
  // updates and which governs deletes.
  for (uint32_t flags : {0u, 0x400u | 0x800u}) {
    SCOPED_TRACE(flags);
    options.option_flags = flags;
    bind_options_ = &options;
    reset(2);
    // The user may change t but not read it, which leaves the read right as the one thing that can
    // turn the results below.
    catalog_.grant(2, "t", BIND_PERM_UPDATE | BIND_PERM_DELETE);
    // The WHERE clause reads b, so this passes with no flags and is refused with both set. The
    // delete below follows the same rule.
    EXPECT_EQ(bind("update t set a = 1 where b = 2").row, flags == 0 ? ERR_SUCCESS : ERR_MESSAGE);
    EXPECT_EQ(bind("delete from t where b = 2").row, flags == 0 ? ERR_SUCCESS : ERR_MESSAGE);
    // Assigning a column does not read it; reading it in the new value does.
    EXPECT_EQ(bind("update t set a = 1").row, ERR_SUCCESS);
    EXPECT_EQ(bind("update t set a = a + 1").row, flags == 0 ? ERR_SUCCESS : ERR_MESSAGE);
    // Adds the read right to the change rights granted above. The update that follows needs both
    // when the flags are set, so the earlier grant has to remain in force.
    catalog_.grant(2, "t", BIND_PERM_SELECT);
    EXPECT_EQ(bind("update t set a = 1 where b = 2").row, ERR_SUCCESS);
  }
  // Cleared before the local options go out of scope, so that the fixture is not left with a
  // dangling pointer.
  bind_options_ = nullptr;
}

}  // namespace

namespace {

// An updatable query opened as a cursor: result columns the user may update are marked,
// and so are the tables rows may be inserted into or deleted from.
TEST_F(BindPermissionTest, CursorMarking) {
  reset(2);
  catalog_.grant(2, "t", BIND_PERM_SELECT | BIND_PERM_DELETE);
  catalog_.grant(2, "w", BIND_PERM_SELECT | BIND_PERM_UPDATE | BIND_PERM_INSERT);
  // Column 1 of t is b. Column a gets no update right from anywhere, while x gets its right from
  // the grant on the whole of w, which gives the expected marks false, true, true.
  catalog_.grant_column(2, "t", 1, BIND_PERM_UPDATE);
  BindOutcome o = bind("select a, b, x from t, w");
  ASSERT_EQ(o.row, ERR_SUCCESS) << o.text1;
  // The cast is unchecked and relies on the statement being a plain SELECT that bound without
  // error, which is why the result is asserted first.
  auto* q = static_cast<QuerySpecNode*>(o.statement->detail);
  std::vector<bool> updatable;
  // Walks the select list in order, so position i in the vector answers for the i-th result
  // column.
  for (ListCell* cell = q->select_list; cell != nullptr; cell = cell->next) {
    updatable.push_back((static_cast<ParseNode*>(cell->element)->flags & SELECT_ITEM_CURSOR_UPDATABLE) != 0);
  }
  EXPECT_EQ(updatable, (std::vector<bool>{false, true, true}));
  // The FROM list keeps the order written in the statement: t first, then w.
  auto* t = static_cast<TableRefNode*>(q->body.tables->element);
  auto* w = static_cast<TableRefNode*>(q->body.tables->next->element);
  // The mask keeps the two bits under test, so other marks on the table reference do not disturb
  // the comparison. The column update right on b sets neither of them.
  EXPECT_EQ(t->bound.marks & 0x30, 0x20u);  // delete, no insert
  EXPECT_EQ(w->bound.marks & 0x30, 0x10u);  // insert, no delete
  // Asking whether rows may change through a view marks nothing under it as a change
  // target: the SELECT changes nothing (the second stage keeps away from targets).
  catalog_.grant(2, "v1", BIND_PERM_SELECT | BIND_PERM_UPDATE | BIND_PERM_DELETE);
  // v1 lies over t, on which user 2 still has the rights granted above.
  BindOutcome v = bind("select a from v1");
  ASSERT_EQ(v.row, ERR_SUCCESS) << v.text1;
  auto* vq = static_cast<QuerySpecNode*>(v.statement->detail);
  auto* v1 = static_cast<TableRefNode*>(vq->body.tables->element);
  EXPECT_EQ(v1->bound.marks & 0x30, 0x20u);  // the owner may delete through it
  // The pointer is about to be cast and followed, so a view bound without its query must stop the
  // test here.
  ASSERT_NE(v1->bound.view_query, nullptr);
  auto* under = reinterpret_cast<QuerySpecNode*>(v1->bound.view_query);
  // Looks at each table reference under the view, since a mark left on one of them would make the
  // second stage treat it as a change target.
  for (ListCell* cell = under->body.tables; cell != nullptr; cell = cell->next) {
    EXPECT_EQ(static_cast<TableRefNode*>(cell->element)->bound.marks & TREF_MARK_CHANGE_TARGET, 0u);
  }
  // a DISTINCT query is not updatable: nothing is marked
  BindOutcome d = bind("select distinct x from w");
  ASSERT_EQ(d.row, ERR_SUCCESS);
  auto* dq = static_cast<QuerySpecNode*>(d.statement->detail);
  // User 2 has the update right on w, and x was marked in the first query, so the missing mark
  // here comes from DISTINCT and not from a missing grant.
  EXPECT_EQ(static_cast<ParseNode*>(dq->select_list->element)->flags & SELECT_ITEM_CURSOR_UPDATABLE, 0u);
}

}  // namespace

namespace {

// Every check a bind makes is audited while the connection audits: the owner's access,
// each table check with its answer, each column check; cursor marking only asks and is
// not audited; a connection that does not audit records nothing.
TEST_F(BindPermissionTest, ChecksAreAuditedWhileTheConnectionAudits) {
  // The expected audit records are compared in order, so both the set of checks and their sequence
  // matter.
  struct Case {
    uint32_t user;
    const char* sql;
    std::vector<std::string> audits;
  };
  // A record gives the kind of check, the object, the number of the right asked for and the
  // answer. For the update of a and c, user 2 has just the read right on the table, so the table
  // check says no. The columns are then asked one by one: column 0 is granted and says yes, column
  // 2 is not and says no.
  const Case cases[] = {
      {1, "select a from t", {"owner t"}},
      {2, "select a from t", {"table t 1 yes"}},
      {2, "update t set a = 1", {"table t 8 no", "column t.0 8 yes"}},
      {2, "update t set a = 1, c = 'x'", {"table t 8 no", "column t.0 8 yes", "column t.2 8 no"}},
      {3, "select a from sys_t", {"table sys_t 1 yes"}},
      {3, "delete from sys_t", {"table sys_t 4 no"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    reset(k.user);
    // Both grants go to user 2 whichever user the case runs as. Users 1 and 3 get their answers
    // from ownership or DBA standing.
    catalog_.grant(2, "t", BIND_PERM_SELECT);
    catalog_.grant_column(2, "t", 0, BIND_PERM_UPDATE);
    for (bool audit : {false, true}) {
      connection_.audit_ = audit;
      // Emptied before each run so that the records compared belong to this bind alone.
      connection_.audits_.clear();
      // The bind's own result is ignored on purpose: some of these statements are refused, and
      // their checks must be recorded all the same.
      bind(k.sql);
      EXPECT_EQ(connection_.audits_, audit ? k.audits : std::vector<std::string>{});
    }
  }
  // reset() does not touch this switch, so the test turns it off itself.
  connection_.audit_ = false;
}

}  // namespace
