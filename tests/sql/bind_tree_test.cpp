// Tree copy and node services: a copied query prints as the original and shares no node
// with it; structural equality looks through wrappers and mirrored comparisons.
#include <set>

#include "bind_test_support.h"

namespace {

// Its helpers parse without binding, so trees from query and condition are as the parser left
// them; a test that needs bound columns goes through bind instead.
class BindTreeTest : public BindTest {
 protected:
  // Sets no catalog, connection or scope, which is enough for copying, comparing and building
  // nodes. A test that goes further has to fill in the missing parts, as the deep-tree test does
  // with the connection.
  BindContext context() {
    BindContext c{};
    c.classifier = test_ascii_classifier();
    c.statement_allocator = heap_;
    c.list_allocator = heap_;
    return c;
  }
  ParseNode* query(const std::string& sql) {
    StatementRecord* s = bind_test_parse(heap_, sql, nullptr);
    EXPECT_NE(s, nullptr) << sql;
    return s != nullptr ? static_cast<ParseNode*>(s->detail) : nullptr;
  }
  // The condition of "select 1 from t where <condition>".
  ParseNode* condition(const std::string& text) {
    auto* q = reinterpret_cast<QuerySpecNode*>(query("select 1 from t where " + text));
    return q != nullptr && q->common.conditions != nullptr ? static_cast<ParseNode*>(q->common.conditions->element)
                                                           : nullptr;
  }
};

void collect(const ParseNode* n, std::set<const void*>* seen);
void collect_list(const ListCell* l, std::set<const void*>* seen) {
  for (; l != nullptr; l = l->next) {
    // The cell is recorded as well as its element, so a copy that reused the original's list cells
    // around fresh nodes would be caught too.
    seen->insert(l);
    collect(static_cast<const ParseNode*>(l->element), seen);
  }
}
void collect(const ParseNode* n, std::set<const void*>* seen) {
  if (n == nullptr) return;
  seen->insert(n);
  switch (parse_node_class(n->kind)) {
    case PNC_UNARY: case PNC_BINARY: case PNC_TERNARY: {
      int count = parse_node_class(n->kind) == PNC_UNARY ? 1 : parse_node_class(n->kind) == PNC_BINARY ? 2 : 3;
      for (int i = 0; i < count; ++i) collect(reinterpret_cast<const OperatorNode*>(n)->operand[i], seen);
      break;
    }
    case PNC_QUERY: case PNC_JOIN: {
      auto* q = reinterpret_cast<const QueryCommon*>(n);
      collect_list(q->conditions, seen);
      collect(q->inner, seen);
      collect(q->right, seen);
      if (n->kind == PN_QUERY_SPEC) collect_list(reinterpret_cast<const QuerySpecNode*>(n)->select_list, seen);
      if (n->kind == PN_FROM_ITEM) seen->insert(reinterpret_cast<const FromItemNode*>(n)->table);
      break;
    }
    default:
      break;
  }
}

TEST_F(BindTreeTest, CopiesPrintAsTheOriginalAndShareNoNode) {
  const char* texts[] = {
      "select a, b + 1 as k from t where a in (1, 2) and b between 1 and 3 order by 1",
      "select x.a from (select a from t) as x join u on x.a = u.a where exists (select 1 from w) group by x.a",
      "select a from t union all select d from u except select x from w",
      "select 'text', 1.25, 0x0f, count(*), f(a, 2), -a, cast(a as varchar(5)) from t",
  };
  BindContext c = context();
  for (const char* sql : texts) {
    SCOPED_TRACE(sql);
    ParseNode* original = query(sql);
    ASSERT_NE(original, nullptr);
    ParseNode* copy = bind_clone_node(&c, original);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(print_query(copy), print_query(original));
    std::set<const void*> a;
    std::set<const void*> b;
    collect(original, &a);
    collect(copy, &b);
    // Both trees are alive on the same heap, so equal addresses can only mean a shared node and
    // not reused memory.
    for (const void* p : b) EXPECT_EQ(a.count(p), 0u);
  }
}

TEST_F(BindTreeTest, StructuralEquality) {
  BindContext c = context();
  // The two sides are parsed separately, so equality cannot come from shared nodes. Swapping both
  // the operands and the direction keeps a comparison equal (a < b, b > a), while turning the
  // direction alone does not. List order counts, and t.a differs from a here, where neither has
  // been bound to a table.
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"a < b", "b > a", true},  {"a <= b", "b >= a", true}, {"a < b", "a > b", false},
      {"a + 1 = 2", "(a + 1) = 2", true}, {"a = 'x'", "a = 'x'", true}, {"a = 'x'", "a = 'y'", false},
      {"f(a) = 1", "f(a) = 1", true},     {"f(a) = 1", "f(b) = 1", false}, {"a = 1.5", "a = 1.5", true},
      {"t.a = 1", "a = 1", false},        {"a in (1, 2)", "a in (1, 2)", true}, {"a in (1, 2)", "a in (2, 1)", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.a) + " vs " + k.b);
    ParseNode* x = condition(k.a);
    ParseNode* y = condition(k.b);
    ASSERT_NE(x, nullptr);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(bind_expressions_equal(&c, x, y, true), k.equal);
  }
}

// A string given in pieces is copied piece by piece, in order, the first piece holding
// the last.
TEST_F(BindTreeTest, CopiedTextKeepsItsPieces) {
  BindContext c = context();
  const char* parts[] = {"first ", "", "second piece ", "third"};
  TextPiece* head = nullptr;
  for (const char* part : parts) {
    size_t length = std::strlen(part);
    // Text sits inline at the end of the node, so the size is the offset of text plus the length
    // plus 1 for the terminator: "first " needs 7 bytes there, the empty piece 1.
    auto* piece = static_cast<TextPiece*>(bind_alloc(&c, offsetof(TextPiece, text) + length + 1, TAG_TEXT_NODE));
    ASSERT_NE(piece, nullptr);
    piece->header.kind = PN_TEXT_PIECE;
    piece->length = uint16_t(length);
    std::memcpy(piece->text, part, length + 1);
    if (head == nullptr) {
      head = piece;
    } else {
      // Links from the old tail, so last may be moved on only afterwards. For the first piece
      // there is no tail yet, and it becomes its own last.
      head->last->next = piece;
    }
    head->last = piece;
  }
  auto* copy = reinterpret_cast<TextPiece*>(bind_clone_node(&c, &head->header));
  ASSERT_NE(copy, nullptr);
  std::vector<std::string> seen;
  const TextPiece* last = nullptr;
  for (const TextPiece* p = copy; p != nullptr; p = p->next) {
    EXPECT_EQ(p->header.kind, PN_TEXT_PIECE);
    // Compared with the whole original chain, since a copy that linked back into the original at a
    // later piece would still spell the same text.
    for (const TextPiece* q = head; q != nullptr; q = q->next) EXPECT_NE(p, q);
    seen.emplace_back(p->text, p->length);
    last = p;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"first ", "", "second piece ", "third"}));
  // The copy's head must point at the tail of its own chain; a pointer copied unchanged would
  // still name the original's last piece.
  EXPECT_EQ(copy->last, last);
}

TEST_F(BindTreeTest, StripWrappersAndBuilders) {
  BindContext c = context();
  IntegerNode* one = bind_make_int_literal(&c, 1);
  ParseNode* paren = bind_make_unary(&c, PN_PAREN, &one->header);
  EXPECT_EQ(bind_strip_wrappers(paren), &one->header);
  // AND binds tighter than OR, so joining (1) OR (1) with 1 must wrap the OR; printed bare, the
  // text would read as (1) OR ((1) AND 1).
  ParseNode* both = bind_and_conditions(&c, bind_make_binary(&c, PN_OR, paren, paren), &one->header);
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(both->kind, PN_AND);
  EXPECT_EQ(reinterpret_cast<OperatorNode*>(both)->operand[0]->kind, PN_PAREN);  // the OR keeps its brackets
}

}  // namespace

namespace {

// A tree deeper than the stack allows stops with "statement too complex", and so does its
// copy; nothing runs off the stack. Dotted names too long for their buffer are refused.
TEST_F(BindTreeTest, DeepTreesAndLongNamesFailCleanly) {
  run_as_task([&] {
    BindContext c = context();
    BindScope scope{};
    // The scope record lives on the lambda's stack, so bind_scope_leave has to run before the
    // lambda returns.
    bind_scope_enter(&c, &scope, nullptr);
    ParseNode* deep = &bind_make_int_literal(&c, 1)->header;
    // Built by a loop, bottom up, so making the 200000 nested NOT nodes takes no deep recursion;
    // the depth matters just to code that walks the tree recursively.
    for (int i = 0; i < 200000; ++i) deep = bind_make_unary(&c, PN_NOT, deep);
    err_clear();
    EXPECT_EQ(bind_expression(&c, deep), nullptr);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_STATEMENT_TOO_COMPLEX});
    err_clear();
    EXPECT_EQ(bind_clone_node(&c, deep), nullptr);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_STATEMENT_TOO_COMPLEX});
    err_clear();

    // Every part is first tried as a column; a name that may reach external members is
    // then offered whole, and its text does not fit.
    c.connection = &connection_;
    connection_.external_names_ = true;
    // Three texts of 400 characters go into the name, two in the left node and one in the right,
    // so the joined text is over 1200 characters with its separators.
    std::string part(400, 'n');
    NameNode* left = bind_make_name(&c, part.c_str(), part.c_str());
    NameNode* right = bind_make_name(&c, nullptr, part.c_str());
    auto* dotted = static_cast<QualifiedNameNode*>(bind_alloc(&c, sizeof(QualifiedNameNode), TAG_QUALIFIED_NAME));
    dotted->header.kind = PN_QUALIFIED_NAME;
    dotted->left = &left->header;
    dotted->right = &right->header;
    EXPECT_EQ(bind_dotted_name(&c, dotted), nullptr);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_NAME_TOO_LONG});
    err_clear();
    bind_scope_leave(&c, &scope);
  });
}

// Every bound column node of a tree, in walk order (select items, conditions, operands,
// derived tables and set-operation operands; not the bound view expansions).
void columns_of(const ParseNode* n, std::vector<const ParseNode*>* out);
void columns_of_list(const ListCell* l, std::vector<const ParseNode*>* out) {
  for (; l != nullptr; l = l->next) columns_of(static_cast<const ParseNode*>(l->element), out);
}
void columns_of(const ParseNode* n, std::vector<const ParseNode*>* out) {
  if (n == nullptr) return;
  // A name ends the descent, so a dotted name gives one entry and not one per part. That keeps the
  // lists taken from an original and its copy aligned by index.
  if (n->kind == PN_NAME || n->kind == PN_COLUMN_REF || n->kind == PN_QUALIFIED_NAME) {
    out->push_back(n);
    return;
  }
  switch (parse_node_class(n->kind)) {
    case PNC_UNARY: case PNC_BINARY: case PNC_TERNARY: case PNC_WRAPPER: {
      int count = parse_node_class(n->kind) == PNC_UNARY ? 1 : parse_node_class(n->kind) == PNC_TERNARY ? 3 : 2;
      // Other wrappers are read as two operands; of a select item just the first is followed as a
      // child expression.
      if (n->kind == PN_SELECT_ITEM) count = 1;
      for (int i = 0; i < count; ++i) columns_of(reinterpret_cast<const OperatorNode*>(n)->operand[i], out);
      break;
    }
    case PNC_OPERAND_LIST:
      columns_of(reinterpret_cast<const OperatorNode*>(n)->operand[0], out);
      // The second operand slot of this class holds a list, not a node, hence the cast to a list
      // cell.
      columns_of_list(reinterpret_cast<const ListCell*>(reinterpret_cast<const OperatorNode*>(n)->operand[1]), out);
      break;
    case PNC_CALL:
      columns_of_list(reinterpret_cast<const FunctionCallNode*>(n)->arguments, out);
      break;
    case PNC_QUERY: case PNC_JOIN: {
      auto* q = reinterpret_cast<const QueryCommon*>(n);
      // The visiting order matters to the callers, which compare columns by position: select list,
      // then the inner and right sources, conditions and grouping.
      if (n->kind == PN_QUERY_SPEC) columns_of_list(reinterpret_cast<const QuerySpecNode*>(n)->select_list, out);
      columns_of(q->inner, out);
      columns_of(q->right, out);
      columns_of_list(q->conditions, out);
      if (n->kind == PN_GROUPING) columns_of_list(reinterpret_cast<const GroupingNode*>(n)->group_by, out);
      if (n->kind == PN_FROM_ITEM) {
        columns_of(static_cast<const ParseNode*>(reinterpret_cast<const FromItemNode*>(n)->table->derived_query), out);
      }
      // A range test on the kinds, so the join kinds must stay contiguous from JOIN_COMMA to
      // JOIN_KEY_FULL.
      if (n->kind >= JOIN_COMMA && n->kind <= JOIN_KEY_FULL) columns_of_list(reinterpret_cast<const JoinNode*>(n)->on_list, out);
      break;
    }
    default:
      break;
  }
}

// A query copied with its columns as select-item references prints as the original; each
// copied column stands for the original's column node, by the name it was written with;
// bound again, the copy resolves those names against its own tables.
TEST_F(BindTreeTest, CopyTurnsColumnsIntoSelectItemReferences) {
  catalog_.add_view("v1", "select a, b from t where a > 0");
  const char* texts[] = {
      "select a, t.b from t where a > 1 order by b",
      "select x, sum(y) from w group by x having sum(y) > 2",
      "select * from v1 where b < 5",
      "select d.a from (select a from t where b = 2) as d join u on d.a = u.a",
      "select a from t union select x from w",
      "select a from t where exists (select 1 from u where u.a = t.a)",
      "select k from (select a + 1 as k from t) as s where k > 3",
  };
  // The copies go to a heap of their own, apart from the originals in heap_; it is destroyed after
  // the loop, once the copies have been released.
  HeapAllocatorObject* target = conn_new_tree_allocator();
  ParseOptions options = test_options(0);
  for (const char* sql : texts) {
    SCOPED_TRACE(sql);
    BindOutcome o = bind(sql);
    ASSERT_EQ(o.row, ERR_SUCCESS) << o.text1;
    void* out = nullptr;
    err_clear();
    ASSERT_EQ(sql_copy_tree(test_ascii_classifier(), target, &catalog_, &connection_, &options, o.statement, &out, 0, 1),
              COM_OK);
    auto* copy = static_cast<StatementRecord*>(out);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(test_print(heap_, copy, SQLGEN_MODE_STATEMENT, 0).text, o.printed);

    std::vector<const ParseNode*> before;
    std::vector<const ParseNode*> after;
    columns_of(static_cast<const ParseNode*>(o.statement->detail), &before);
    columns_of(static_cast<const ParseNode*>(copy->detail), &after);
    // Index pairing below needs equal counts; the non-empty check keeps the loop from passing
    // without testing anything.
    ASSERT_EQ(after.size(), before.size());
    ASSERT_FALSE(after.empty());
    for (size_t i = 0; i < after.size(); ++i) {
      ASSERT_EQ(after[i]->kind, PN_COLUMN_REF) << i;
      auto* ref = reinterpret_cast<const NameNode*>(after[i]);
      // Finds the node the reference should name: for a dotted name its equivalent column node,
      // for a column that was already a reference the target of that reference, and otherwise the
      // original node itself. References therefore do not chain.
      const ParseNode* stands_for = before[i];
      if (stands_for->kind == PN_QUALIFIED_NAME) {
        stands_for = &reinterpret_cast<const QualifiedNameNode*>(stands_for)->equivalent->header;
      } else if (stands_for->kind == PN_COLUMN_REF) {
        stands_for = static_cast<const ParseNode*>(reinterpret_cast<const NameNode*>(stands_for)->target);
      }
      EXPECT_EQ(ref->target, stands_for) << i;
      EXPECT_NE(ref->name_flags & NAME_BY_NAME, 0u) << i;
      EXPECT_EQ(ref->header.type_word, stands_for->type_word) << i;
      // a column and a reference that stands for it are the same expression
      BindContext c = context();
      EXPECT_TRUE(bind_expressions_equal(&c, after[i], before[i], true)) << i;
    }
    // Bound again in its own statement, every reference is a column of the copy's tables.
    BoundTableList* list = nullptr;
    // Uses the copy's own heap as the statement allocator, so what binding allocates for the tree
    // goes with the copy, while the table list still comes from heap_ and is released in TearDown.
    EXPECT_EQ(bind_parsed(bind_request(target), copy, &list), COM_OK) << test_recorded_error().text1;
    err_clear();
    EXPECT_EQ(test_print(heap_, copy, SQLGEN_MODE_STATEMENT, 0).text, o.printed);
    std::vector<const ParseNode*> rebound;
    columns_of(static_cast<const ParseNode*>(copy->detail), &rebound);
    for (const ParseNode* n : rebound) EXPECT_NE(n->kind, PN_COLUMN_REF);
    bind_statement_release(copy);
  }
  conn_destroy_tree_allocator(target);
}

// With a filter only the columns of the listed tables become references; the rest are
// plain copies, to be bound afresh.
TEST_F(BindTreeTest, FilteredCopyTurnsOnlyTheListedTablesColumns) {
  // Three origins in one select list: a listed table, another table and v_local, which the
  // connection double resolves as a variable. Only the first should become a reference.
  BindOutcome o = bind("select t.a, u.d, v_local from t, u where t.b = u.a");
  ASSERT_EQ(o.row, ERR_SUCCESS) << o.text1;
  auto* q = static_cast<QuerySpecNode*>(o.statement->detail);
  TableRefNode* t = nullptr;
  for (ListCell* l = q->body.tables; l != nullptr; l = l->next) {
    auto* ref = static_cast<TableRefNode*>(l->element);
    if (std::strcmp(ref->table, "t") == 0) t = ref;
  }
  ASSERT_NE(t, nullptr);
  BindContext c = context();
  ListCell* filter = bind_list_append(&c, nullptr, t);
  ParseNode* copy = bind_copy_expression(&c, &q->common.header, false, filter);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(c.flags, 0u);  // the copy modes end with the copy
  EXPECT_EQ(print_query(copy), o.printed);
  std::vector<const ParseNode*> columns;
  columns_of(copy, &columns);
  std::vector<std::pair<std::string, bool>> seen;
  for (const ParseNode* n : columns) {
    seen.emplace_back(reinterpret_cast<const NameNode*>(n)->name, n->kind == PN_COLUMN_REF);
  }
  // t.a and t.b belong to the listed table and turn into references. u.d, u.a and the variable
  // stay plain, although the last a has the same name as the first, so the match goes by table and
  // not by name.
  const std::vector<std::pair<std::string, bool>> expected = {
      {"a", true}, {"d", false}, {"v_local", false}, {"b", true}, {"a", false}};
  EXPECT_EQ(seen, expected);
}

}  // namespace
