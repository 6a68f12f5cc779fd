/*
 * Renders parse trees and statement records as parenthesised text, so that two trees can be
 * compared as strings. Expressions go through dump_node, which hands query and join kinds to
 * dump_query; statements go through dump_statement, which has dump_detail pick the layout of the
 * untyped detail pointer from the statement's number. The helpers call back into these two entry
 * points for subtrees and nested bodies, so the depth of the recursion follows the depth of the
 * tree. The trees are only read. The casts trust the kind number, so a record must really have the
 * layout its kind stands for.
 */
#include "tree_dump.h"

// GCC 12 reports string concatenation of literals and temporaries as overlapping copies
// (a known false positive at -O3).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <cstdio>

#include "sql/parse_nodes.h"
#include "sql/query_nodes.h"
#include "values/packed_decimal.h"

namespace {

// The range check keeps the index inside the kind table; a number outside it yields "?" instead of
// a bad read.
const char* kind_name(int32_t kind) {
  return kind >= 0 && kind < PN_KIND_COUNT ? g_parse_node_kinds[kind].name : "?";
}

// The cells must hold parse nodes. With directions, a cell value of 2 prints desc and any other
// value asc, and a comma follows each element but the last: a, then b with value 2, gives "[a asc,
// b desc]". A null list gives "[]".
std::string dump_list(const ListCell* list, bool with_direction = false) {
  std::string out = "[";
  for (const ListCell* c = list; c != nullptr; c = c->next) {
    if (c != list) out += " ";
    out += dump_node(static_cast<const ParseNode*>(c->element));
    if (with_direction) out += c->value == 2 ? " desc" : " asc";
    if (with_direction && c->next != nullptr) out += ",";
  }
  return out + "]";
}

std::string text_or_dash(const char* t) { return t != nullptr ? t : "-"; }

// A derived query takes the place of the owner and table name. The pointer is read unchecked, so
// callers must pass a table, whereas table_name accepts null.
std::string dump_table(const TableRefNode* t) {
  std::string out = "(table ";
  if (t->derived_query != nullptr) {
    out += dump_node(static_cast<const ParseNode*>(t->derived_query));
  } else {
    if (t->owner != nullptr) out += std::string(t->owner) + ".";
    out += text_or_dash(t->table);
  }
  if (t->correlation != nullptr) out += std::string(" as ") + t->correlation;
  // A slot holding 255 counts as unset. As soon as one slot differs, all four are printed so that
  // positions stay readable: a 3 in the second slot alone gives " hints:255,3,255,255".
  if (t->hints[0] != 255 || t->hints[1] != 255 || t->hints[2] != 255 || t->hints[3] != 255) {
    out += " hints:";
    for (int i = 0; i < 4; ++i) out += (i != 0 ? "," : "") + std::to_string(int(t->hints[i]));
  }
  return out + ")";
}

// Ordering and parentheses sit in the part common to the query layouts, so selects, set
// operations, updates and joins share this tail. One descending key a inside one pair of
// parentheses gives " order:[a desc] parens:1".
std::string suffix(const QueryCommon* q) {
  std::string out;
  if (q->ordering != nullptr) out += " order:" + dump_list(q->ordering, true);
  if (q->paren_count != 0) out += " parens:" + std::to_string(q->paren_count);
  return out;
}

// The node is viewed both through its own layout and through QueryCommon, which works only while
// the specific layouts begin with those common fields. The node must not be null; dump_node has
// already checked that.
std::string dump_query(const ParseNode* n) {
  auto* q = reinterpret_cast<const QueryCommon*>(n);
  switch (n->kind) {
    case PN_QUERY_SPEC: {
      auto* s = reinterpret_cast<const QuerySpecNode*>(n);
      std::string out = "(select";
      if (s->body.body_flags & 1) out += " distinct";
      if (s->body.value != nullptr) out += " top:" + dump_node(static_cast<const RowLimitNode*>(s->body.value)->count);
      out += " " + dump_list(s->select_list);
      if (s->into_list != nullptr) out += " into:" + dump_list(s->into_list);
      if (s->second_flags & QSPEC_AGGREGATES) out += " aggregate";
      // In a plain select, inner is the from tree and conditions is the where list. In a grouped
      // one, inner is a grouping node placed between the select and its from tree: that node
      // carries the where list, and the select's own conditions become the having list. Reading
      // both forms alike would print a having condition as a where.
      const ParseNode* from = q->inner;
      if (s->second_flags & QSPEC_GROUPED) {
        auto* g = reinterpret_cast<const GroupingNode*>(from);
        from = g->common.inner;
        if (from != nullptr) out += " from:" + dump_node(from);
        if (g->common.conditions != nullptr) out += " where:" + dump_list(g->common.conditions);
        // The value 1 means rollup and every other nonzero value prints as cube.
        if (g->grouping_flags != 0) out += g->grouping_flags == 1 ? " rollup" : " cube";
        out += " group:" + dump_list(g->group_by);
        if (q->conditions != nullptr) out += " having:" + dump_list(q->conditions);
      } else {
        if (from != nullptr) out += " from:" + dump_node(from);
        if (q->conditions != nullptr) out += " where:" + dump_list(q->conditions);
      }
      return out + suffix(q) + ")";
    }
    case PN_SET_OPERATION: {
      auto* s = reinterpret_cast<const SetOperationNode*>(n);
      const char* op = s->operation == SETOP_UNION ? "union" : s->operation == SETOP_EXCEPT ? "except" : "intersect";
      // The node points only to its left operand; the right one hangs from the left operand's
      // right field, so inner must not be null. With bit 1 of the flags clear, " all" is added:
      // selecting a, then b, gives "(union all (select [a]) (select [b]))".
      auto* left = reinterpret_cast<const QueryCommon*>(q->inner);
      return std::string("(") + op + ((s->flags & 1) ? "" : " all") + " " + dump_node(q->inner) + " " +
             dump_node(left->right) + suffix(q) + ")";
    }
    case PN_FROM_ITEM: return dump_table(reinterpret_cast<const FromItemNode*>(n)->table);
    case PN_INSERT_BODY: {
      auto* b = reinterpret_cast<const InsertBodyNode*>(n);
      std::string out = "(insert " + dump_table(b->target);
      if (b->columns != nullptr) out += " cols:" + dump_list(b->columns);
      if (b->values != nullptr) out += " values:" + dump_list(b->values);
      if (b->query != nullptr) out += " query:" + dump_node(b->query);
      return out + ")";
    }
    case PN_UPDATE_BODY: {
      auto* b = reinterpret_cast<const UpdateBodyNode*>(n);
      std::string out = "(update " + dump_node(b->target) + " set:" + dump_list(b->assignments);
      if (b->from_list != nullptr) out += " from:" + dump_node(b->from_list);
      if (q->conditions != nullptr) out += " where:" + dump_list(q->conditions);
      return out + suffix(q) + ")";
    }
    case PN_DELETE_BODY: {
      auto* b = reinterpret_cast<const DeleteBodyNode*>(n);
      std::string out = "(delete " + dump_node(b->target);
      if (b->from_list != nullptr) out += " from:" + dump_node(b->from_list);
      // The flag, not the count, tells whether a limit was given, so a limit of 0 still shows as "
      // limit:0".
      if ((b->flags & 0x1) != 0) out += " limit:" + std::to_string(b->count);
      if (q->conditions != nullptr) out += " where:" + dump_list(q->conditions);
      return out + ")";
    }
    default: break;
  }
  // Join kinds form a contiguous range and are told apart by the raw number after "join", so
  // renumbering the kinds changes the expected texts. The right operand is reached through the
  // left one, as in set operations.
  if (n->kind >= PN_JOIN_COMMA && n->kind <= PN_JOIN_LAST) {
    auto* j = reinterpret_cast<const JoinNode*>(n);
    auto* left = reinterpret_cast<const QueryCommon*>(q->inner);
    std::string out = "(join" + std::to_string(n->kind) + " " + dump_node(q->inner) + " " + dump_node(left->right);
    // Only the first cell of the on list is printed.
    if (j->on_list != nullptr) out += " on:" + dump_node(static_cast<const ParseNode*>(j->on_list->element));
    return out + suffix(q) + ")";
  }
  // A query or join kind without its own branch still shows its number, which makes it
  // recognisable in a failed comparison.
  return "(query?" + std::to_string(n->kind) + ")";
}

}  // namespace

// A null node prints "-", so a missing operand keeps its place in the output. Kinds whose operands
// need special reading are handled first; the remaining ones are printed from their class, which
// tells how many operands they have.
std::string dump_node(const ParseNode* n) {
  if (n == nullptr) return "-";
  switch (n->kind) {
    case PN_NAME: {
      auto* name = reinterpret_cast<const NameNode*>(n);
      std::string out;
      if (name->qualifier != nullptr) out += std::string(name->qualifier) + ".";
      // The owner goes in front of what is already built, so the qualifier must be added first:
      // owner o, qualifier q and name n grow as "q.", "o.q." and "o.q.n".
      if (name->owner != nullptr) out = std::string(name->owner) + "." + out;
      return out + text_or_dash(name->name);
    }
    case PN_INTEGER: return std::to_string(reinterpret_cast<const IntegerNode*>(n)->value);
    case PN_DECIMAL: {
      // By value: two decimals of one digit count but different digits must differ.
      auto* d = reinterpret_cast<const DecimalNode*>(n);
      char text[DEC_MAX_DIGITS * 2 + 8];
      // The string is cut to the returned length, so the result does not depend on a terminator in
      // the buffer.
      const size_t length = dec_to_text(reinterpret_cast<const PackedDecimal*>(d->bytes), text, sizeof text);
      return "dec:" + std::string(text, length);
    }
    case PN_STRING_TEXT: return "'" + std::string(reinterpret_cast<const TextNode*>(n)->text) + "'";
    // These four kinds print their bare text, so they cannot be told apart in a dump when the
    // texts are equal; only string texts get quotes.
    case PN_NAME_TEXT: case PN_HEX_TEXT: case PN_BINARY_TEXT: case PN_APPROX_TEXT:
      return reinterpret_cast<const TextNode*>(n)->text;
    case PN_PARAMETER: return "?" + std::to_string(reinterpret_cast<const ParameterNode*>(n)->number);
    case PN_BUILTIN_CALL: case PN_FUNCTION_CALL: {
      auto* call = reinterpret_cast<const FunctionCallNode*>(n);
      std::string window;
      // A non-null extra form marks a call with a window. Without an ordering it prints " over()";
      // otherwise only the first key is shown, with its raw direction value: a with value 2 gives
      // " over(a 2)".
      if (call->extra_form != nullptr) {
        const ListCell* order = static_cast<const WindowClause*>(call->extra_form)->ordering;
        window = order == nullptr ? " over()"
                                  : " over(" + dump_node(static_cast<const ParseNode*>(order->element)) + " " +
                                        std::to_string(order->value) + ")";
      }
      return std::string("(") + (n->kind == PN_BUILTIN_CALL ? "builtin " : "call ") + dump_node(call->function_name) +
             " " + dump_list(call->arguments) + window + ")";
    }
    case PN_IN_LIST: case PN_ANY_LIST: {
      // The second operand is a list of cells rather than a node, so these kinds must be caught
      // here; the binary branch below would read the first cell as a parse node.
      auto* op = reinterpret_cast<const OperatorNode*>(n);
      return std::string("(") + kind_name(n->kind) + " " + dump_node(op->operand[0]) + " " +
             dump_list(reinterpret_cast<const ListCell*>(op->operand[1])) + ")";
    }
    case PN_SEARCHED_CASE: {
      auto* op = reinterpret_cast<const OperatorNode*>(n);
      std::string out = "(case";
      // The when branches are chained through their third operand, with the condition in the first
      // and the result in the second. Two branches and no else give "(case (when c1 r1) (when c2
      // r2) else:-)".
      for (auto* w = reinterpret_cast<const OperatorNode*>(op->operand[0]); w != nullptr;
           w = reinterpret_cast<const OperatorNode*>(w->operand[2])) {
        out += " (when " + dump_node(w->operand[0]) + " " + dump_node(w->operand[1]) + ")";
      }
      return out + " else:" + dump_node(op->operand[1]) + ")";
    }
    case PN_CAST: {
      auto* op = reinterpret_cast<const OperatorNode*>(n);
      // The target type is kept in the node's own header fields, not in an operand. Two 32-bit
      // numbers need at most 5 + 10 + 1 + 10 characters and the terminator, 27 bytes, so the text
      // is not cut.
      char type[48];
      std::snprintf(type, sizeof type, "type:%u/%u", unsigned(n->type_word), unsigned(n->type_param));
      return "(cast " + dump_node(op->operand[0]) + " " + type + ")";
    }
    case PN_RAW_TEXT: return "{" + dump_node(reinterpret_cast<const OperatorNode*>(n)->operand[0]) + "}";
    case PN_SELECT_ITEM: {
      auto* op = reinterpret_cast<const OperatorNode*>(n);
      // An item without an alias prints as its bare expression; the "(as ...)" form appears only
      // when the second operand is set.
      if (op->operand[1] == nullptr) return dump_node(op->operand[0]);
      return "(as " + dump_node(op->operand[0]) + " " + dump_node(op->operand[1]) + ")";
    }
    default: break;
  }
  ParseNodeClass c = parse_node_class(n->kind);
  // Query and join nodes must leave here, because their fields are not the operand array that the
  // code below reads.
  if (c == PNC_QUERY || c == PNC_JOIN) return dump_query(n);
  const char* label = kind_name(n->kind);
  auto* op = reinterpret_cast<const OperatorNode*>(n);
  switch (c) {
    case PNC_UNARY: return std::string("(") + label + " " + dump_node(op->operand[0]) + ")";
    case PNC_BINARY:
      return std::string("(") + label + " " + dump_node(op->operand[0]) + " " + dump_node(op->operand[1]) + ")";
    case PNC_TERNARY:
      return std::string("(") + label + " " + dump_node(op->operand[0]) + " " + dump_node(op->operand[1]) + " " +
             dump_node(op->operand[2]) + ")";
    // Other classes print just their kind name, so a difference inside such a node does not show
    // in the dump.
    default: return label;
  }
}

namespace {

std::string text(const char* t) { return t != nullptr ? t : "-"; }

// The cells hold C strings, not nodes, so this and dump_list are not interchangeable. Only
// descending entries are marked: a, then b with value 2, gives "[a b desc]".
std::string texts(const ListCell* list) {
  std::string out = "[";
  for (const ListCell* c = list; c != nullptr; c = c->next) {
    if (c != list) out += " ";
    out += text(static_cast<const char*>(c->element));
    if (c->value == 2) out += " desc";
  }
  return out + "]";
}

// Gives just the owner and name; a correlation name, hints or a derived query need dump_table.
std::string table_name(const TableRefNode* t) {
  if (t == nullptr) return "-";
  return (t->owner != nullptr ? std::string(t->owner) + "." : std::string()) + text(t->table);
}

// A type specification wins over the user type name, which is used only when there is none.
std::string type_text(const DataTypeSpec* t, const char* user_type) {
  if (t == nullptr) return user_type != nullptr ? std::string(user_type) : "-";
  std::string out = "type" + std::to_string(t->type_code);
  // A negative length means none was given, and then the scale is not shown either. Code 5 with
  // length 10 and scale 2 gives "type5(10,2)"; with scale 0 it gives "type5(10)".
  if (t->length >= 0) out += "(" + std::to_string(t->length) + (t->scale != 0 ? "," + std::to_string(t->scale) : "") + ")";
  return out;
}

// Walks the chain of next pointers, which dump_statement does not do by itself, so a body must be
// printed through here to show all its statements. An empty body gives "{}".
std::string statements(const StatementRecord* s) {
  std::string out = "{";
  for (; s != nullptr; s = s->next) {
    out += dump_statement(s);
    if (s->next != nullptr) out += "; ";
  }
  return out + "}";
}

// Each flag is tested on its own, so contradictory ones such as not_null and null both appear.
std::string column(const ColumnItem* c) {
  std::string out = "(column " + text(c->name) + " " + type_text(c->type, c->user_type_name);
  if (c->flags & COLUMN_NOT_NULL) out += " not_null";
  if (c->flags & COLUMN_NULL) out += " null";
  if (c->flags & COLUMN_PRIMARY_KEY) out += " primary";
  if (c->flags & COLUMN_UNIQUE) out += " unique";
  if (c->flags & COLUMN_IDENTITY) out += " identity";
  if (c->default_value != nullptr) out += " default:" + dump_node(c->default_value);
  // The check is wrapped in a node whose first operand is the condition, while the default and the
  // computed value are stored bare.
  if (c->check != nullptr) out += " check:" + dump_node(reinterpret_cast<const OperatorNode*>(c->check)->operand[0]);
  if (c->compute != nullptr) out += " compute:" + dump_node(c->compute);
  if (c->flags & COLUMN_SET_COMPUTE) out += " set_compute";
  if (c->flags & COLUMN_DROP_COMPUTE) out += " drop_compute";
  if (c->flags & COLUMN_CHECK_NULL) out += " check_null";
  return out + ")";
}

// Actions are printed as their numbers, and only when they differ from REF_NOT_GIVEN.
std::string reference(const ForeignKeyItem* f) {
  std::string out = "(references " + texts(f->columns) + " " + table_name(f->referenced);
  if (f->referenced_columns != nullptr) out += " " + texts(f->referenced_columns);
  if (f->delete_action != REF_NOT_GIVEN) out += " delete:" + std::to_string(f->delete_action);
  if (f->update_action != REF_NOT_GIVEN) out += " update:" + std::to_string(f->update_action);
  return out + ")";
}

// Parts come out in a fixed order whatever order the statement gave them in: columns, primary key,
// unique keys, references, check, location. Columns, unique keys and references print one entry
// per cell without brackets, so an empty list leaves no trace.
std::string table_definition(const TableDefinition* d) {
  std::string out = "(table " + table_name(d->table);
  if (d->flags != 0) out += " flags:" + std::to_string(d->flags);
  for (const ListCell* c = d->columns; c != nullptr; c = c->next) out += " " + column(static_cast<const ColumnItem*>(c->element));
  if (d->primary_key != nullptr) out += " primary:" + texts(d->primary_key->columns);
  for (const ListCell* c = d->keys; c != nullptr; c = c->next) out += " unique:" + texts(static_cast<const KeyItem*>(c->element)->columns);
  for (const ListCell* c = d->references; c != nullptr; c = c->next) out += " " + reference(static_cast<const ForeignKeyItem*>(c->element));
  if (d->check != nullptr) out += " check:" + dump_node(reinterpret_cast<const OperatorNode*>(d->check)->operand[0]);
  if (d->location != nullptr) out += " at:" + std::string(d->location);
  return out + ")";
}

// A named argument gets its name and "=" in front and a positional one prints just its value, as
// in "[1 x=2]".
std::string arguments(const ListCell* list) {
  std::string out = "[";
  for (const ListCell* c = list; c != nullptr; c = c->next) {
    auto* a = static_cast<const CallArgument*>(c->element);
    if (c != list) out += " ";
    if (a->name != nullptr) out += std::string(a->name) + "=";
    out += dump_node(a->value);
  }
  return out + "]";
}

// One layout serves many statement kinds, so a field is printed only when it differs from its
// unset value: 0 for variant and flags, null for pointers, -1 for number. A record with nothing
// set gives "()". The kind is needed to know what the untyped list cells and record point to.
std::string detail_record(const StatementDetail* d, int32_t kind) {
  std::string out = "(";
  auto add = [&](const std::string& part) {
    // A length above 1 means something follows the opening parenthesis, so no space precedes the
    // first part: variant 2 and flags 1 give "(v:2 f:1)".
    if (out.size() > 1) out += " ";
    out += part;
  };
  if (d->variant != 0) add("v:" + std::to_string(d->variant));
  if (d->flags != 0) add("f:" + std::to_string(d->flags));
  if (d->object != nullptr) add("obj:" + table_name(d->object));
  if (d->name != nullptr) add("name:" + std::string(d->name));
  if (d->name2 != nullptr) add("name2:" + std::string(d->name2));
  if (d->value != nullptr) add("value:" + dump_node(d->value));
  if (d->value2 != nullptr) add("value2:" + dump_node(d->value2));
  if (d->list != nullptr) {
    // The cell type depends on the kind, and a kind not named in this chain has its cells read as
    // C strings. A kind whose list holds anything else must be added here as well as in
    // dump_detail.
    if (kind == 40 || kind == 146) add("args:" + arguments(d->list));
    else if (kind == 59 || kind == 62 || kind == 63 || kind == 101) add("list:" + dump_list(d->list));
    else if (kind == 110) add("list:" + dump_list(d->list));
    else if (kind == 124) {
      std::string tables = "[";
      for (const ListCell* c = d->list; c != nullptr; c = c->next) tables += (c != d->list ? " " : "") + table_name(static_cast<const TableRefNode*>(c->element));
      add("tables:" + tables + "]");
    }
    else if (kind == 112 || kind == 118 || kind == 113 || kind == 114 || kind == 120) {
      std::string options = "[";
      // Options are detail records themselves and are printed with kind 0, so their own lists are
      // read as texts and a record inside them shows just as "record".
      for (const ListCell* c = d->list; c != nullptr; c = c->next) options += (c != d->list ? " " : "") + detail_record(static_cast<const StatementDetail*>(c->element), 0);
      add("options:" + options + "]");
    } else add("list:" + texts(d->list));
  }
  if (d->list2 != nullptr) add("list2:" + texts(d->list2));
  if (d->number != -1) add("n:" + std::to_string(d->number));
  if (d->record != nullptr) {
    // An unlisted kind prints the bare word "record": its presence is visible, but its content is
    // not followed because its type is not known here.
    if (kind == 106) add("items:" + statements(static_cast<const StatementRecord*>(d->record)));
    else if (kind == 75) add("query:" + dump_node(static_cast<const ParseNode*>(d->record)));
    else if (kind == 122) add("query:" + dump_node(static_cast<const ParseNode*>(d->record)));
    else if (kind == 125) add("table:" + table_name(static_cast<const TableRefNode*>(d->record)));
    else if (kind == 144 && d->variant == 3) add("handler:" + dump_statement(static_cast<const StatementRecord*>(d->record)));
    else add("record");
  }
  return out + ")";
}

// Declarations are linked by their own next field, not by list cells. Each starts with its mode
// and class numbers, so mode 1, class 0, name p and type code 5 without a length give "(1/0 p
// type5)".
std::string parameters(const ParameterDecl* p) {
  std::string out = "[";
  for (const ParameterDecl* q = p; q != nullptr; q = q->next) {
    if (q != p) out += " ";
    out += "(" + std::to_string(q->mode) + "/" + std::to_string(q->param_class) + " " + text(q->name) + " " +
           type_text(q->type, q->user_type_name);
    if (q->default_value != nullptr) out += " default:" + dump_node(q->default_value);
    out += ")";
  }
  return out + "]";
}

// A condition is stored as a whole statement record whose detail wraps the expression; only the
// expression is printed.
std::string condition_of(const StatementRecord* s) {
  if (s == nullptr) return "-";
  return dump_node(static_cast<const ExpressionBodyNode*>(s->detail)->head);
}

// The kind alone decides the cast of the detail pointer. Two switches and a final test are tried
// in turn, and a kind found in none of them gives "?". A new kind belongs in the group whose
// layout its detail has, since a wrong group would read the memory as another type.
std::string dump_detail(const StatementRecord* s) {
  const void* d = s->detail;
  // remote, file and forwarded statements
  switch (s->kind) {
    case 97: case 98: case 99: case 107: case 109: case 111: case 121:
      return dump_node(static_cast<const ParseNode*>(d));
    case 103: case 104: case 105: case 110: case 113: case 114: case 115: case 116: case 117: case 120: case 122:
    case 123: case 124: case 125:
      return d != nullptr ? detail_record(static_cast<const StatementDetail*>(d), s->kind) : "-";
    default:
      break;
  }
  switch (s->kind) {
    case 0: case 9: case 15: case 21: case 26: case 27: case 28: case 34: case 40: case 43: case 44: case 59:
    case 61: case 62: case 63: case 67: case 69: case 73: case 74: case 75: case 91: case 92: case 93: case 100: case 101: case 102: case 106: case 126: case 127: case 112:
    case 118: case 119: case 136: case 137: case 139: case 140: case 144: case 146: case 150: case 151:
      // A missing detail is allowed for these kinds and prints "-". The table, view, procedure and
      // similar cases below read their record without a test, so there it must be set.
      return d != nullptr ? detail_record(static_cast<const StatementDetail*>(d), s->kind) : "-";
    case 7: case 10: case 11: case 42: case 49: return dump_table(static_cast<const TableRefNode*>(d));
    case 1: {
      auto* a = static_cast<const AlterTableNode*>(d);
      std::string out = "(alter " + table_name(a->table);
      for (const ListCell* c = a->alterations; c != nullptr; c = c->next) {
        auto* x = static_cast<const Alteration*>(c->element);
        out += " (" + std::to_string(x->kind);
        if (x->column != nullptr) out += " " + column(x->column);
        if (x->name != nullptr) out += " " + std::string(x->name);
        if (x->name2 != nullptr) out += " " + std::string(x->name2);
        // The constraint kind is shown for alteration kind 11 only.
        if (x->kind == 11) out += " constraint:" + std::to_string(x->constraint_kind);
        out += ")";
      }
      return out + ")";
    }
    case 2: case 64: case 65: case 66: return table_definition(static_cast<const TableDefinition*>(d));
    case 3: {
      auto* x = static_cast<const IndexDefinition*>(d);
      return "(index " + text(x->name) + " on " + table_name(x->table) + " " + texts(x->columns) + " f:" +
             std::to_string(x->flags) + ")";
    }
    case 4: case 5: {
      auto* v = static_cast<const ViewDefinition*>(d);
      std::string out = "(view " + table_name(v->view);
      if (v->columns != nullptr) out += " " + texts(v->columns);
      out += " " + dump_node(v->query);
      if (v->flags & 1) out += " check_option";
      return out + ")";
    }
    case 13: case 14: {
      auto* g = static_cast<const GrantRecord*>(d);
      // Privileges are printed as one decimal number of the combined bits, so bits 1 and 2
      // together read "bits:3".
      std::string out = "(grant form:" + std::to_string(g->form) + " bits:" + std::to_string(g->privileges);
      if (g->object != nullptr) out += " on:" + table_name(g->object);
      if (g->columns != nullptr) out += " cols:" + texts(g->columns);
      out += " to:" + texts(g->grantees);
      if (g->secrets != nullptr) out += " secrets:" + texts(g->secrets);
      if (g->flags & 1) out += " grant_option";
      return out + ")";
    }
    case 30: {
      auto* x = static_cast<const DeclarationItem*>(d);
      return "(variable " + text(x->name) + " " + type_text(x->type, x->user_type_name) + ")";
    }
    case 31: {
      auto* a = static_cast<const AssignmentBodyNode*>(d);
      return "(set " + dump_node(a->target) + " " + dump_node(a->value) + ")";
    }
    case 35: {
      auto* b = static_cast<const CompoundStatement*>(d);
      std::string out = "(begin";
      if (b->label != nullptr) out += " label:" + std::string(b->label);
      if (b->flags & 1) out += " atomic";
      for (const ListCell* c = b->declarations; c != nullptr; c = c->next) {
        auto* x = static_cast<const DeclarationItem*>(c->element);
        out += " (declare" + std::to_string(x->form) + " " + text(x->name);
        // The type is shown for form 0 only; the other forms are described by their value or
        // record, and a record is read as a parse node.
        if (x->form == 0) out += " " + type_text(x->type, x->user_type_name);
        if (x->value != nullptr) out += " " + dump_node(x->value);
        if (x->record != nullptr) out += " " + dump_node(static_cast<const ParseNode*>(x->record));
        out += ")";
      }
      out += " " + statements(b->statements);
      for (const ListCell* c = b->handlers; c != nullptr; c = c->next) {
        auto* h = static_cast<const ExceptionHandler*>(c->element);
        // A handler without a condition list is the catch-all one and prints "others".
        out += " (when " + (h->conditions != nullptr ? texts(h->conditions) : std::string("others")) + " " +
               statements(h->statements) + ")";
      }
      return out + ")";
    }
    // Both statements share one layout and differ in the leading word. Each branch pairs a
    // condition with its statements, so further alternatives are further branches. An else with no
    // statements prints like a missing one.
    case 36: case 38: {
      auto* x = static_cast<const ConditionalStatement*>(d);
      std::string out = s->kind == 36 ? "(if" : "(case";
      for (const ListCell* c = x->branches; c != nullptr; c = c->next) {
        auto* b = static_cast<const ConditionalBranch*>(c->element);
        out += " (" + condition_of(b->condition) + " " + statements(b->statements) + ")";
      }
      if (x->else_statements != nullptr) out += " else:" + statements(x->else_statements);
      return out + ")";
    }
    case 37: case 50: {
      auto* l = static_cast<const LoopStatement*>(d);
      std::string out = "(loop";
      if (l->label != nullptr) out += " label:" + std::string(l->label);
      if (l->condition != nullptr) out += " while:" + condition_of(l->condition);
      // The query is read only when a cursor name is set, so the name is what marks a loop over a
      // cursor.
      if (l->cursor_name != nullptr) out += " cursor:" + std::string(l->cursor_name) + " " + dump_node(l->query);
      return out + " " + statements(l->statements) + ")";
    }
    case 41: case 60: case 90: {
      auto* p = static_cast<const ProcedureDefinition*>(d);
      std::string out = "(procedure " + table_name(p->name) + " " + parameters(p->parameters);
      if (p->result_columns != nullptr) out += " result:" + parameters(p->result_columns);
      if (p->number != 0) out += " sets:" + std::to_string(p->number);
      if (p->flags != 0) out += " f:" + std::to_string(p->flags);
      return out + " " + statements(p->body) + ")";
    }
    case 47: case 48: {
      auto* t = static_cast<const TriggerDefinition*>(d);
      std::string out = "(trigger " + table_name(t->name) + " timing:" + std::to_string(t->timing) + " event:" +
                        std::to_string(t->event);
      if (t->columns != nullptr) out += " " + texts(t->columns);
      if (t->order != 0) out += " order:" + std::to_string(t->order);
      out += " on:" + table_name(t->table);
      for (int i = 0; i < 3; ++i) {
        // The slot number is part of the text, so it stays clear which name was given: x in the
        // middle slot alone gives " corr1:x".
        if (t->correlation[i] != nullptr) out += " corr" + std::to_string(i) + ":" + t->correlation[i];
      }
      if (t->granularity != 0) out += " row";
      if (t->flags != 0) out += " f:" + std::to_string(t->flags);
      return out + " " + statements(t->body) + ")";
    }
    case 94: return column(static_cast<const ColumnItem*>(d));
    case 141: {
      // Mode 1 stores the expression itself; conditions of procedural statements wrap it.
      auto* n = static_cast<const ParseNode*>(d);
      return dump_node(n != nullptr && n->kind == PN_EXPRESSION_BODY ? static_cast<const ExpressionBodyNode*>(d)->head : n);
    }
    case 143: {
      auto* e = static_cast<const EventDefinition*>(d);
      std::string out = "(event " + text(e->name);
      if (e->type_name != nullptr) out += " type:" + std::string(e->type_name);
      if (e->condition != nullptr) out += " where:" + dump_node(e->condition);
      for (const ListCell* c = e->schedules; c != nullptr; c = c->next) {
        auto* x = static_cast<const EventSchedule*>(c->element);
        out += " (schedule " + text(x->name) + " " + dump_node(x->start_time);
        if (x->end_time != nullptr) out += "-" + dump_node(x->end_time);
        // A count of 0 means no repetition; otherwise the count and the unit's number are shown,
        // as in " every:5/2".
        if (x->every_count != 0) out += " every:" + std::to_string(x->every_count) + "/" + std::to_string(x->every_unit);
        out += ")";
      }
      if (e->enable != 0) out += " enable:" + std::to_string(e->enable);
      if (e->handler != nullptr) out += " handler:" + dump_statement(e->handler);
      return out + ")";
    }
    default:
      break;
  }
  // The detail of these kinds is a single parse node and may be null, which dump_node prints as
  // "-".
  if (s->kind == 12 || s->kind == 19 || s->kind == 20 || s->kind == 22 || s->kind == 23 || s->kind == 24 ||
      s->kind == 25 || s->kind == 32 || s->kind == 33 || s->kind == 46 || s->kind == 96 || s->kind == 39 || s->kind == 45 || s->kind == 51 ||
      s->kind == 52 || s->kind == 53 || s->kind == 56 || s->kind == 58 || s->kind == 95 || s->kind == 145 ||
      s->kind == 154 || s->kind == 16 || s->kind == 17 || s->kind == 18 || s->kind == 6 || s->kind == 108) {
    return dump_node(static_cast<const ParseNode*>(d));
  }
  return "?";
}

}  // namespace

// The label goes in front of the number before the marker's quote is appended, so kind 35 with
// label x and a marker starts "x: 35' ". Following statements are not printed.
std::string dump_statement(const StatementRecord* s) {
  if (s == nullptr) return "<none>";
  std::string out = std::to_string(s->kind);
  if (s->label != nullptr) out = std::string(static_cast<const char*>(s->label)) + ": " + out;
  if (s->marker != 0) out += "'";
  return out + " " + dump_detail(s);
}
