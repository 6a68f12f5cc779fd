// Result-column description: display precision and types (decimals without a precision take
// the connection's defaults), the nullability analysis of expressions (COALESCE-style
// choices over non-nullable columns), qualified and quoted names, names of select items
// (aliases, column references, an unaliased expression's SQL text), whole results of a
// plan, plain value lists and catalog rows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "catalog/column_def.h"
#include "catalog/table_def.h"
#include "exec/cursor_test_support.h"
#include "exec/exec_registry.h"
#include "exec/result_desc.h"
#include "exec/rows_test_support.h"
#include "exec/statement_plan.h"
#include "values/client_channel.h"
#include "exec/table_instance.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "sql/parse_nodes.h"
#include "sql/query_nodes.h"
#include "sql/statement_kinds.h"
#include "sqlrun/capture_channel.h"
#include "values/aggregate_functions.h"
#include "values/expr_node.h"
#include "values/function_support.h"
#include "values/node_vector.h"
#include "values/type_codes.h"
#include "values/type_descriptor.h"
#include "common/task_trace.h"

namespace result_desc_test {

using capture::CaptureChannel;
using capture::Event;

// Two checks share this test: raw type codes go through desc_type_precision, then whole TypeRefs
// go through desc_type_of_typeref. The capture channel has to be installed before the first loop,
// because it stands for the connection whose decimal defaults are expected back.
TEST(ResultDescTest, DisplayPrecisionAndTypes) {
  CaptureChannel channel;
  CaptureChannel::Installed installed(&channel);
  // Neither 30 nor 6 occurs among the inputs of the rows below, so a row expecting them cannot
  // pass by echoing its own length or scale.
  channel.decimal_precision = 30;
  channel.decimal_scale = 6;
  struct Case {
    int type;
    int32_t length, scale;
    uint32_t precision;
    int32_t out_scale;
  };
  // A decimal length of 0 or -1 counts as no precision, and the scale given with it is dropped
  // too: {-1, 3} comes back as 30 and 6, not 30 and 3. With a length, both are kept, so {12, 4}
  // stays 12 and 4. Long types keep their scale even when the length is replaced ({0, 2} gives
  // 32767 and 2), while the last two rows lose theirs.
  const Case cases[] = {
      {TYPE_DECIMAL, 0, 0, 30, 6},          // no precision: the connection's defaults
      {TYPE_DECIMAL_ALT, -1, 3, 30, 6},
      {TYPE_DECIMAL, 12, 4, 12, 4},
      {TYPE_DECIMAL_INTERNAL, 5, 0, 5, 0},
      {TYPE_LONG_VARCHAR, 0, 0, 32767, 0},  // long strings without a length
      {TYPE_LONG_BINARY, 0, 2, 32767, 2},
      {TYPE_LONG_VARCHAR, 100, 0, 100, 0},
      {TYPE_VARCHAR, 0, 3, 1, 0},           // any other type: at least 1, scale 0
      {TYPE_INT, 4, 9, 4, 0},
  };
  for (const Case& c : cases) {
    TASK_TRACE(std::to_string(c.type) + " " + std::to_string(c.length));
    // No row expects -1, so a call that leaves the output scale unwritten fails the check below.
    int32_t scale = -1;
    EXPECT_EQ(desc_type_precision(nullptr, c.type, c.length, c.scale, &scale), c.precision);
    EXPECT_EQ(scale, c.out_scale);
  }
  // Types of a TypeRef: untyped is SMALLINT of length 2; decimals split their parameter.
  ResultColumnDesc d;
  TypeRef untyped{type_descriptor_for(TYPE_NONE), 0, 0};
  desc_type_of_typeref(nullptr, &d, &untyped, true);
  EXPECT_EQ(d.type, TYPE_SMALLINT);
  EXPECT_EQ(d.length, 2);
  TypeRef dec{type_descriptor_for(TYPE_DECIMAL), 0, type_param_decimal(15, 3)};
  // Cleared before each reuse, so that a field the next call leaves alone cannot pass on a value
  // from the type before it, such as the length 2 of the untyped case.
  d = ResultColumnDesc{};
  desc_type_of_typeref(nullptr, &d, &dec, true);
  EXPECT_EQ(d.type, TYPE_DECIMAL);
  EXPECT_EQ(d.length, 15);
  EXPECT_EQ(d.scale, 3);
  // The second member of a TypeRef is the user type and the third the type parameter. For a
  // VARCHAR the parameter is the length itself: 40 arrives in d.length and 7 in d.user_type.
  TypeRef text{type_descriptor_for(TYPE_VARCHAR), 7, 40};
  d = ResultColumnDesc{};
  desc_type_of_typeref(nullptr, &d, &text, true);
  EXPECT_EQ(d.length, 40);
  EXPECT_EQ(d.user_type, 7);
  // Wire codes 0 and 18 both become TYPE_STRING, while a code such as TYPE_INT maps to itself.
  EXPECT_EQ(desc_engine_type_of_wire(0), TYPE_STRING);
  EXPECT_EQ(desc_engine_type_of_wire(18), TYPE_STRING);
  EXPECT_EQ(desc_engine_type_of_wire(TYPE_INT), TYPE_INT);
}

// Nodes of the nullability cases (task heap), freed together.
class Nodes {
 public:
  // Each node is registered once by keep(), even when several calls share it as an operand, so
  // this loop relies on expr_free releasing the node alone and not its operands. The nodes go
  // before the column definitions they reach through their source links.
  ~Nodes() {
    for (ExprNode* n : nodes_) expr_free(n);
    for (ColumnDef* c : columns_) delete c;
  }
  // A column reference to a column that takes NULL or not.
  ExprNode* column(bool nullable) {
    auto* def = new ColumnDef();
    def->type = TypeRef{type_descriptor_for(TYPE_INT), 0, 4};
    def->flags = nullable ? COL_NULLABLE : 0;
    columns_.push_back(def);
    // The link ties the expression to its column definition: nullability is found by going from
    // the node's source to the link and on to the definition's flags.
    links_.push_back(TinstColumnLink{0, nullptr, def});
    ExprNode* n = keep(g_default_expr_builder.new_node(0));
    n->type = def->type;
    // NULL and constant bits are masked off so that the node is judged by the column behind it and
    // not as a literal. EXPR_HAS_SOURCE belongs with the source pointer set on the next line.
    n->flags = (n->flags & ~(EXPR_NULL | EXPR_CONSTANT)) | EXPR_COLUMN_REF | EXPR_HAS_SOURCE;
    n->source = &links_.back();
    return n;
  }
  ExprNode* literal(int32_t v) { return keep(g_default_expr_builder.new_literal_int(v, TYPE_INT, 0)); }
  ExprNode* null_literal() {
    ExprNode* n = keep(g_default_expr_builder.new_null(TYPE_INT));
    n->flags |= EXPR_CONSTANT;
    return n;
  }
  // Builds a call with one operand pair per entry. The NULL, constant and evaluated bits are
  // cleared before the case's own flags are added, so the node does not pass for a finished value.
  // Operands are borrowed: they must come from this same Nodes object or outlive it.
  ExprNode* call(ExprRoutine routine, std::vector<ExprNode*> operands, uint32_t flags = 0) {
    ExprNode* n = keep(g_default_expr_builder.new_node(static_cast<uint32_t>(operands.size())));
    n->routine = routine;
    n->flags = (n->flags & ~(EXPR_NULL | EXPR_CONSTANT | EXPR_EVALUATED)) | flags;
    for (uint32_t i = 0; i < operands.size(); ++i) expr_pair(n, i)->operand = operands[i];
    return n;
  }

 private:
  // Registers the node for the destructor and returns the same pointer, so that creation and
  // registration fit in one expression. A node built without it has to be freed by its test.
  ExprNode* keep(ExprNode* n) {
    nodes_.push_back(n);
    return n;
  }
  std::vector<ExprNode*> nodes_;
  std::vector<ColumnDef*> columns_;
  // Column nodes hold pointers into this container. A deque's push_back leaves existing elements
  // where they are, whereas a growing vector could move them and leave earlier source pointers
  // dangling.
  std::deque<TinstColumnLink> links_;  // stable addresses
};

// Never run here; only its address matters. It matches none of the bif_ routines, so calls using
// it fall under the general rule for operators, where one nullable operand makes the result
// nullable.
void plus_routine(ExprNode*) {}

// The answer for a call depends on its flags, its routine and its operands. The same operands can
// therefore give different answers: a non-nullable column and the literal 1 give 1 under
// bif_nullif and 0 under plus_routine.
TEST(ResultDescTest, NullabilityOfExpressions) {
  Nodes nodes;
  ExprNode* not_null = nodes.column(false);
  ExprNode* maybe_null = nodes.column(true);
  ExprNode* maybe_null_2 = nodes.column(true);
  struct Case {
    const char* what;
    ExprNode* node;
    int nullable;
  };
  // COALESCE is nullable only when no choice is non-nullable, which makes the empty call nullable
  // as well. A value IF looks at the two choices after its selector; with two operands the second
  // choice is absent and may yield NULL. The reversed form ignores its nullable selector in the
  // same way. MAX is nullable over any column because a group without rows has no maximum, and
  // NULLIF because equal operands give NULL.
  std::vector<Case> cases = {
      {"non-nullable column", not_null, 0},
      {"nullable column", maybe_null, 1},
      {"literal", nodes.literal(5), 0},
      {"NULL literal", nodes.null_literal(), 1},
      {"COALESCE(nullable, non-nullable)", nodes.call(bif_coalesce, {maybe_null, not_null}), 0},
      {"COALESCE(non-nullable)", nodes.call(bif_coalesce, {not_null}), 0},
      {"COALESCE(nullable, nullable)", nodes.call(bif_coalesce, {maybe_null, maybe_null_2}), 1},
      {"COALESCE(nullable, 0)", nodes.call(bif_coalesce, {maybe_null, nodes.literal(0)}), 0},
      {"COALESCE()", nodes.call(bif_coalesce, {}), 1},
      {"COALESCE(COALESCE(nullable, non-nullable), nullable)",
       nodes.call(bif_coalesce, {nodes.call(bif_coalesce, {maybe_null, not_null}), maybe_null_2}), 0},
      {"value IF of two operands", nodes.call(bif_if_value, {not_null, not_null}), 1},
      {"value IF over non-nullable", nodes.call(bif_if_value, {not_null, not_null, nodes.literal(1)}), 0},
      {"value IF with a nullable choice", nodes.call(bif_if_value, {not_null, maybe_null, not_null}), 1},
      {"reversed IF: the selector aside", nodes.call(bif_if_value_reversed, {maybe_null, not_null, not_null}), 0},
      {"MAX of a non-nullable column", nodes.call(bif_max_step, {not_null}), 1},
      {"NULLIF", nodes.call(bif_nullif, {not_null, nodes.literal(1)}), 1},
      {"operator over non-nullable", nodes.call(plus_routine, {not_null, nodes.literal(1)}), 0},
      {"operator over a nullable", nodes.call(plus_routine, {not_null, maybe_null}), 1},
      {"flagged nullable", nodes.call(plus_routine, {not_null}, EXPR_KEEP_NULL), 1},
      {"NULL-tolerant test of a nullable", nodes.call(plus_routine, {maybe_null}, EXPR_NULL_TOLERANT), 0},
      {"known nullable", nodes.call(plus_routine, {not_null}, EXPR_NULLABILITY_KNOWN | EXPR_NULLABLE), 1},
      {"known not nullable", nodes.call(plus_routine, {maybe_null}, EXPR_NULLABILITY_KNOWN), 0},
  };
  // The last five rows show flags outranking operands. EXPR_KEEP_NULL makes a call over a
  // non-nullable column nullable, and EXPR_NULL_TOLERANT does the reverse for a nullable one. With
  // EXPR_NULLABILITY_KNOWN the answer is read from EXPR_NULLABLE alone: set gives 1 over a
  // non-nullable operand, absent gives 0 over a nullable one.
  for (const Case& c : cases) {
    TASK_TRACE(c.what);
    EXPECT_EQ(desc_expr_nullable(c.node, nullptr), c.nullable);
  }
}

// A table definition with a name and an owner id (no owner is looked up without a database).
// A name outside any name table (C heap), freed by the test.
InternedName* loose_name(const char* text) {
  const uint32_t n = static_cast<uint32_t>(std::strlen(text));
  return InternedName::create(text, n, n);
}

// Owns the table definition and its name for the length of a test. The two come from different
// allocators, so they are released separately.
struct NamedTable {
  TableDef* table = new TableDef();
  InternedName* name;
  explicit NamedTable(const char* text) : name(loose_name(text)) {
    table->name = name;
    table->owner = 1;
  }
  ~NamedTable() {
    // The name is detached first, so that deleting the table cannot reach memory that std::free
    // releases two lines later.
    table->name = nullptr;
    delete table;
    std::free(name);
  }
};

TEST(ResultDescTest, QualifiedAndQuotedNames) {
  rows_test::NoDatabaseInstalled no_database;
  err_clear();
  CaptureChannel channel;
  CaptureChannel::Installed installed(&channel);
  NamedTable plain("orders");
  NamedTable odd("my \"odd\" table");
  NamedTable dotted("a.b");
  struct Case {
    const char* column;
    const TableDef* table;
    uint16_t mode;
    const char* sent;
  };
  // The mode bits choose which parts are sent, and each part is quoted on its own. An embedded
  // quote is doubled and the part then wrapped, so say "hi" becomes "say ""hi""" while orders
  // beside it stays bare. A dot also forces quotes, since a.b.id would otherwise read as three
  // parts. Without a table the column stands alone, with no leading dot.
  const Case cases[] = {
      {"id", plain.table, DESC_MODE_COLUMN | DESC_MODE_TABLE, "orders.id"},
      {"id", plain.table, DESC_MODE_TABLE, "orders"},
      {"say \"hi\"", plain.table, DESC_MODE_COLUMN | DESC_MODE_TABLE, "orders.\"say \"\"hi\"\"\""},
      {"id", odd.table, DESC_MODE_COLUMN | DESC_MODE_TABLE, "\"my \"\"odd\"\" table\".id"},
      {"id", dotted.table, 7, "\"a.b\".id"},  // no database: no owner to name
      {"id", nullptr, DESC_MODE_COLUMN | DESC_MODE_TABLE, "id"},
  };
  for (const Case& c : cases) {
    TASK_TRACE(c.sent);
    // Events pile up in the channel, so each case starts from an empty list; otherwise events[0]
    // would still be the first case's.
    channel.clear();
    // The 3 is the column number expected back in the event, and the true after the length marks
    // the column nullable. The name's length is passed beside its text. A return of 1 means the
    // column was sent.
    ASSERT_EQ(desc_column(nullptr, 3, TYPE_INT, 4, true, 4, 0, 0, c.column, static_cast<uint32_t>(std::strlen(c.column)),
                          0, c.table, c.mode),
              1);
    ASSERT_EQ(channel.events.size(), 1u);
    const Event& e = channel.events[0];
    EXPECT_EQ(e.bytes, c.sent);
    EXPECT_EQ(e.desc.number, 3u);
    EXPECT_EQ(e.desc.column_flags & DESC_FLAG_NULLABLE, DESC_FLAG_NULLABLE);
  }
  // Mode 0: the plain name in the description item, with the table's name beside it.
  channel.clear();
  ASSERT_EQ(desc_column(nullptr, 1, TYPE_INT, 4, false, 4, 0, 0, "id", 2, 0, plain.table, 0), 1);
  EXPECT_EQ(channel.events[0].bytes, "id");
  EXPECT_EQ(channel.events[0].table, "orders");
  EXPECT_EQ(channel.events[0].desc.column_flags & DESC_FLAG_NULLABLE, 0);
  EXPECT_FALSE(err_pending());
}

// Parse nodes of select items, built the way the parser lays them out.
struct Items {
  std::vector<void*> blocks;
  ~Items() {
    // Matches the raw ::operator new in make(). No destructors run, so nodes must not own
    // anything.
    for (void* b : blocks) ::operator delete(b);
  }
  // Allocates a zero-filled node with `extra` bytes behind it for trailing text. The zero fill is
  // what leaves unset operands and links null. No constructor runs, so T has to be a plain
  // structure.
  template <class T>
  T* make(int32_t kind, size_t extra = 0) {
    void* b = ::operator new(sizeof(T) + extra);
    std::memset(b, 0, sizeof(T) + extra);
    blocks.push_back(b);
    T* t = static_cast<T*>(b);
    // Writing the kind through a ParseNode pointer requires T to begin with its ParseNode header.
    reinterpret_cast<ParseNode*>(t)->kind = kind;
    return t;
  }
  // Keeps the caller's pointer, so the text must outlive the node, as string literals do. alias()
  // copies its text instead.
  ParseNode* name(const char* text) {
    auto* n = make<NameNode>(PN_NAME);
    n->name = text;
    return &n->header;
  }
  // In a PN_SELECT_ITEM the first operand is the expression and the second its alias; leaving out
  // the second gives an item without an alias.
  ParseNode* op(int32_t kind, ParseNode* a, ParseNode* b = nullptr) {
    auto* n = make<OperatorNode>(kind);
    n->operand[0] = a;
    n->operand[1] = b;
    return &n->header;
  }
  ParseNode* alias(const char* text) {
    // Requests strlen(text) bytes beyond the structure but copies one more for the terminator, so
    // TextNode itself must supply that byte: "total" asks for 5 and copies 6.
    auto* t = make<TextNode>(PN_NAME_TEXT, std::strlen(text));
    std::memcpy(t->text, text, std::strlen(text) + 1);
    return &t->header;
  }
};

TEST(ResultDescTest, NamesOfSelectItems) {
  Items p;
  ColumnDef column;
  InternedName* price = loose_name("price");
  column.name = price;
  // The fourth member is the column definition the entry reads; `computed` has none, so its names
  // can come only from the item or the default.
  ResultColumn reads_column{nullptr, nullptr, nullptr, &column};
  ResultColumn computed{nullptr, nullptr, nullptr, nullptr};
  struct Case {
    const char* what;
    const ResultColumn* entry;
    ParseNode* item;
    const char* default_name;
    const char* name;  // null: none
  };
  // An alias wins. Without one, a plain reference gives its own name, with parentheses looked
  // through. Any other expression takes the name of the column its entry reads (a + b becomes
  // "price"), then the caller's default, and with neither there is no name at all.
  const Case cases[] = {
      {"alias", &computed, p.op(PN_SELECT_ITEM, p.op(PN_PAREN, p.name("x")), p.alias("total")), nullptr, "total"},
      {"column reference", &computed, p.op(PN_SELECT_ITEM, p.name("qty")), nullptr, "qty"},
      {"in parentheses", &computed, p.op(PN_SELECT_ITEM, p.op(PN_PAREN, p.name("qty"))), nullptr, "qty"},
      {"an expression reading a column", &reads_column, p.op(PN_SELECT_ITEM, p.op(PN_ADD, p.name("a"), p.name("b"))),
       nullptr, "price"},
      {"an expression", &computed, p.op(PN_SELECT_ITEM, p.op(PN_ADD, p.name("a"), p.name("b"))), nullptr, nullptr},
      {"an expression, default", &computed, p.op(PN_SELECT_ITEM, p.op(PN_ADD, p.name("a"), p.name("b"))), "dflt",
       "dflt"},
      {"no item", &computed, nullptr, "dflt", "dflt"},
  };
  for (const Case& c : cases) {
    TASK_TRACE(c.what);
    const char* got = desc_column_name(c.entry, c.item, c.default_name);
    if (c.name == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.name);
    }
  }
  // Detached before the definition goes out of scope, because the name is released by hand on the
  // next line.
  column.name = nullptr;
  std::free(price);
}

TEST(ResultDescTest, ValueListsAndCatalogRows) {
  rows_test::NoDatabaseInstalled no_database;
  CaptureChannel channel;
  CaptureChannel::Installed installed(&channel);
  Nodes nodes;
  ExprNode* five = nodes.literal(5);
  ExprNode* nothing = nodes.null_literal();
  const DescNamedValue items[] = {{"five", five}, {"nothing", nothing}};
  EXPECT_EQ(desc_columns_from_list(nullptr, items, 2, 0), 2u);
  ASSERT_EQ(channel.events.size(), 2u);
  EXPECT_EQ(channel.events[0].bytes, "five");
  // Compared as a whole, so a stray flag fails too: the literal 5 carries the value-list flag
  // alone, and the NULL literal adds nullability to it.
  EXPECT_EQ(channel.events[0].desc.column_flags, DESC_FLAG_VALUE_LIST);
  EXPECT_EQ(channel.events[1].desc.column_flags, DESC_FLAG_VALUE_LIST | DESC_FLAG_NULLABLE);

  // A catalog row: type 3, nullable text 4, length 5, scale 6, user type 12 (13 wide).
  std::vector<ExprNode*> row_nodes;
  // Fourteen nodes fill indexes 0 to 13, giving every DESC_ROW_ position read below a cell of a
  // fitting type: text for the nullable answer, integers elsewhere.
  for (int i = 0; i < 14; ++i) {
    row_nodes.push_back(rows_test::typed_node(i == DESC_ROW_NULLABLE ? TYPE_VARCHAR : TYPE_INT));
  }
  NodeVector* row = rows_test::vector_of(row_nodes);
  ColumnDef dec;
  dec.type = TypeRef{type_descriptor_for(TYPE_DECIMAL), 0, type_param_decimal(12, 2)};
  // The expression is an INT column while the definition is a decimal of 12 and 2. Getting the
  // decimal back shows that a declared type with a parameter is preferred to the expression's
  // type.
  ResultColumn entry{nullptr, nodes.column(false), nullptr, &dec};
  desc_catalog_column_row(nullptr, &entry, row, nullptr, false);
  EXPECT_EQ(val_int_of(*expr_vector_at(row, DESC_ROW_TYPE)), TYPE_DECIMAL);
  EXPECT_EQ(val_int_of(*expr_vector_at(row, DESC_ROW_LENGTH)), 12);
  EXPECT_EQ(val_int_of(*expr_vector_at(row, DESC_ROW_SCALE)), 2);
  EXPECT_EQ(rows_test::text_of(*expr_vector_at(row, DESC_ROW_NULLABLE)), DESC_NOT_NULLABLE_TEXT);
  // The expression is still a non-nullable column, so the changed answer cannot come from it. The
  // same row is filled again, which also shows that an earlier text is overwritten.
  dec.flags = COL_NULLABLE;
  desc_catalog_column_row(nullptr, &entry, row, nullptr, true);
  EXPECT_EQ(rows_test::text_of(*expr_vector_at(row, DESC_ROW_NULLABLE)), DESC_NULLABLE_TEXT);
  rows_test::free_nodes(row);
}

TEST(ResultDescTest, ResultsOfAPlanByTheirSelectList) {
  rows_test::NoDatabaseInstalled no_database;
  CaptureChannel channel;
  CaptureChannel::Installed installed(&channel);
  err_clear();
  cursor_test::Cursor cursor(2);
  NamedTable orders("orders");
  InternedName* id_name = loose_name("id");
  InternedName* quoted_name = loose_name("say \"hi\"");
  ColumnDef id, quoted;
  id.name = id_name;
  id.table = orders.table;
  id.type = TypeRef{type_descriptor_for(TYPE_INT), 0, 4};
  quoted.name = quoted_name;
  quoted.table = orders.table;
  quoted.flags = COL_NULLABLE | COL_AUTONUMBER;
  quoted.type = TypeRef{type_descriptor_for(TYPE_DECIMAL), 0, 0};  // no declared type parameter
  Nodes nodes;
  // Its expression: a decimal without precision (described with the connection's defaults).
  ExprNode* decimal = rows_test::typed_node(TYPE_DECIMAL);
  decimal->type.param = 0;
  // The fixture's first column (no source) and three more: two table columns and a literal.
  ASSERT_TRUE(cursor.plan->add_result_column(nodes.literal(1), &id));
  ASSERT_TRUE(cursor.plan->add_result_column(decimal, &quoted));
  ASSERT_TRUE(cursor.plan->add_result_column(nodes.literal(3), nullptr));
  Items p;
  ListCell cells[4] = {};
  // Items match result columns by position. The first has an alias but no source table, the second
  // takes its reference's name, the third an alias over a table column, and the null fourth leaves
  // its column to the default name.
  ParseNode* items[4] = {p.op(PN_SELECT_ITEM, p.name("n"), p.alias("number")), p.op(PN_SELECT_ITEM, p.name("id")),
                         p.op(PN_SELECT_ITEM, p.name("x"), p.alias("renamed")), nullptr};
  for (int i = 0; i < 4; ++i) {
    cells[i].element = items[i];
    cells[i].next = i < 3 ? &cells[i + 1] : nullptr;
  }
  QuerySpecNode block{};
  block.common.header.kind = PN_QUERY_SPEC;
  block.select_list = &cells[0];
  StatementRecord statement{};
  statement.kind = STMT_SELECT;
  statement.detail = &block;
  channel.decimal_precision = 30;
  channel.decimal_scale = 6;
  struct Case {
    uint16_t mode;
    std::vector<std::string> names;
  };
  // Qualifying needs a source table, so "number" and the default name stay bare in the second
  // mode. An alias replaces only the column part: the third column becomes orders.renamed, not its
  // quoted column name.
  for (const Case& c : {Case{0, {"number", "id", "renamed", DESC_DEFAULT_COLUMN_NAME}},
                        Case{DESC_MODE_COLUMN | DESC_MODE_TABLE,
                             {"number", "orders.id", "orders.renamed", DESC_DEFAULT_COLUMN_NAME}}}) {
    TASK_TRACE(c.mode);
    channel.clear();
    // The 5 is the number given to the first column, and the result is the next free number: four
    // columns take 5 to 8 and 9 comes back.
    EXPECT_EQ(desc_result_columns(&statement, 5, cursor.context, c.mode), 9u);
    ASSERT_EQ(channel.events.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
      EXPECT_EQ(channel.events[i].desc.number, 5 + i);
      EXPECT_EQ(channel.events[i].bytes, c.names[i]) << i;
    }
    // The third column: its declared type has no parameter, so the expression describes it
    // (nullable, a decimal with the connection's default precision and scale); from a
    // table, auto-numbered.
    const ColumnDescription& d = channel.events[2].desc;
    EXPECT_EQ(d.column_flags, DESC_FLAG_NULLABLE | DESC_FLAG_TABLE_COLUMN | DESC_FLAG_AUTONUMBER);
    EXPECT_EQ(d.type, TYPE_DECIMAL);
    EXPECT_EQ(d.precision, 30);
    EXPECT_EQ(d.scale, 6);
    EXPECT_EQ(channel.events[1].desc.column_flags, DESC_FLAG_TABLE_COLUMN);  // a literal over a NOT NULL column
  }
  // A query with an INTO target describes nothing.
  ListCell into{};
  // A zeroed cell is enough, since the presence of the list is what counts. Nothing is sent and
  // the starting number 5 comes back unchanged.
  block.into_list = &into;
  channel.clear();
  EXPECT_EQ(desc_result_columns(&statement, 5, cursor.context, 0), 5u);
  EXPECT_TRUE(channel.events.empty());
  EXPECT_FALSE(err_pending());
  // The definitions only borrow these names and the table, so the pointers are cleared before the
  // names are freed and the definitions destroyed.
  id.name = quoted.name = nullptr;
  id.table = quoted.table = nullptr;
  std::free(id_name);
  std::free(quoted_name);
  // Made by typed_node and not through Nodes, so it is freed by hand.
  expr_free(decimal);
}

// The SQL component's callbacks, recording the columns a derived table or view gets.
struct ComponentColumns {
  std::vector<std::string> names;
  std::vector<int> types;
  std::vector<uint32_t> lengths;
  // The cookie is the ComponentColumns object itself, passed through as void*. The text is copied
  // by its explicit length, so it need not be terminated.
  static void* name(void* cookie, StatementRecord*, const char* text, uint32_t length) {
    auto* self = static_cast<ComponentColumns*>(cookie);
    self->names.emplace_back(text, length);
    return &self->names.back();
  }
  // Records only the code and the length; the remaining arguments are ignored. The cookie is
  // returned merely as a non-null handle.
  static void* type(void* cookie, int code, uint32_t length, int, int, bool) {
    auto* self = static_cast<ComponentColumns*>(cookie);
    self->types.push_back(code);
    self->lengths.push_back(length);
    return cookie;
  }
  // No column object is built. The name handle is returned as the column, and append drops it,
  // because the checks read only what name and type recorded.
  static void* column(void*, void* name, void*) { return name; }
  static void append(void*, void*) {}
};

// Covers both outcomes of desc_query_for_component: a compiled plan is described column by column,
// and a failed compilation still yields one usable column. The return value is the number of
// columns handed over.
TEST(ResultDescTest, ColumnsForTheSqlComponent) {
  rows_test::NoDatabaseInstalled no_database;
  CaptureChannel channel;
  CaptureChannel::Installed installed(&channel);
  err_clear();
  // The functions are placed by position, so their order must follow the structure's: name, type,
  // column, append.
  const DescComponentCallbacks callbacks{&ComponentColumns::name, &ComponentColumns::type, &ComponentColumns::column,
                                         &ComponentColumns::append};
  {
    // A compiled query: one column per result column, named by the select list or the
    // default; a VARCHAR of length 0 is given length 1.
    cursor_test::Cursor cursor(1);
    Nodes nodes;
    ExprNode* empty_text = rows_test::typed_node(TYPE_VARCHAR);
    empty_text->type.param = 0;
    ASSERT_TRUE(cursor.plan->add_result_column(empty_text, nullptr));
    Items p;
    // One cell for two result columns: the list ends early, and the second column falls back to
    // the default name.
    ListCell cell{nullptr, p.op(PN_SELECT_ITEM, p.name("n"), p.alias("number")), 0};
    QuerySpecNode block{};
    block.common.header.kind = PN_QUERY_SPEC;
    block.select_list = &cell;
    StatementRecord statement{};
    statement.kind = STMT_SELECT;
    statement.detail = &block;
    ComponentColumns out;
    EXPECT_EQ(desc_query_for_component(&statement, cursor.context, callbacks, &out, true), 2u);
    EXPECT_EQ(out.names, (std::vector<std::string>{"number", DESC_DEFAULT_COLUMN_NAME}));
    EXPECT_EQ(out.types, (std::vector<int>{TYPE_INT, TYPE_VARCHAR}));
    EXPECT_EQ(out.lengths[1], 1u);
    expr_free(empty_text);
  }
  // A query that did not compile: its error is cleared and one SMALLINT column stands in.
  err_raise(ERR_OUT_OF_MEMORY);
  ComponentColumns out;
  EXPECT_EQ(desc_query_for_component(nullptr, nullptr, callbacks, &out, false), 1u);
  EXPECT_FALSE(err_pending());
  EXPECT_EQ(out.names, (std::vector<std::string>{DESC_DEFAULT_COLUMN_NAME}));
  EXPECT_EQ(out.types, (std::vector<int>{TYPE_SMALLINT}));
  EXPECT_EQ(out.lengths, (std::vector<uint32_t>{2}));
}

}  // namespace result_desc_test
