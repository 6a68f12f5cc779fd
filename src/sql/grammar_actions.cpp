// Builders of the query-structure records used by the grammar's reduce actions.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "runtime/component_host.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/message_numbers.h"
#include "sql/bind_services.h"
#include "sql/lexer.h"
#include "sql/parse_options.h"
#include "sql/parser.h"
#include "sql/query_nodes.h"
#include "sql/sql_component.h"
#include "sql/statement_kinds.h"

namespace {

// Allocates a node of T's own size and hands it back as T, so T has to begin with the node header
// that parse_node_alloc fills. The builders below set just the fields they have values for and
// count on the others coming back cleared: the query block, for one, sets its body flag with an
// OR.
template <typename T>
T* alloc_query(ParseContext* ctx, int32_t kind, uint32_t tag, uint16_t line) {
  return reinterpret_cast<T*>(parse_node_alloc(ctx, kind, tag, line, sizeof(T)));
}

// Turns an optional condition into a condition list: one cell for a node, and the empty list for
// null. A missing WHERE or HAVING therefore leaves no cell with a null element for later walks to
// trip over.
ListCell* single(ParseContext* ctx, ParseNode* node) {
  return node != nullptr ? list_append(ctx, nullptr, node) : nullptr;
}

}  // namespace

FromItemNode* parse_new_from_item(ParseContext* ctx, TableRefNode* table) {
  auto* f = alloc_query<FromItemNode>(ctx, PN_FROM_ITEM, TAG_FROM_ITEM, table != nullptr ? table->header.line : 0);
  f->table = table;
  return f;
}

// Searches an expression depth first for an aggregate and stops at the first one. The node kind
// decides which operands are expressions. A kind that is not listed answers false and is not
// entered, so a new expression kind has to be added here before an aggregate below it is noticed.
bool parse_has_aggregate(const ParseNode* n) {
  if (n == nullptr) return false;
  switch (n->kind) {
    case PN_DISTINCT: return true;
    case PN_BUILTIN_CALL:
    case PN_FUNCTION_CALL: {
      auto* call = reinterpret_cast<const FunctionCallNode*>(n);
      // The flag on the call itself settles the matter. A call without it can still hold an
      // aggregate in an argument, so the arguments are searched next.
      if (call->call_flags & CALL_AGGREGATE_EXTRA) return true;
      for (ListCell* c = call->arguments; c != nullptr; c = c->next) {
        if (parse_has_aggregate(static_cast<const ParseNode*>(c->element))) return true;
      }
      return false;
    }
    case PN_LIST_FUNCTION: return parse_has_aggregate(reinterpret_cast<const OperatorNode*>(n)->operand[0]);
    case 2: case 3: case 4: case 5: case 8: case 9: case 10: case 11: case 12: case 14: case 15: case 16:
    case 17: case 18: case 19: case 20: case 21: case 27: case 37: case 45: {
      auto* op = reinterpret_cast<const OperatorNode*>(n);
      return parse_has_aggregate(op->operand[0]) || parse_has_aggregate(op->operand[1]);
    }
    case 7: case 13: case 22: case 29: case 31: case 33: case 34: case 35: case 36: case 42: case 47:
      return parse_has_aggregate(reinterpret_cast<const OperatorNode*>(n)->operand[0]);
    case 28: case 41: case 44: case 46: {
      auto* op = reinterpret_cast<const OperatorNode*>(n);
      return parse_has_aggregate(op->operand[0]) || parse_has_aggregate(op->operand[1]) ||
             parse_has_aggregate(op->operand[2]);
    }
    // For this kind the expression to search is the second operand, and the first is passed over.
    // refers_to_data treats the kind the same way.
    case 63: return parse_has_aggregate(reinterpret_cast<const OperatorNode*>(n)->operand[1]);
    default: return false;
  }
}

// Searches for a call of the grouping function. Unlike parse_has_aggregate it goes by the node's
// class instead of its kind, so a new kind is covered as soon as parse_node_class knows it. The
// function is recognized by its name, since no call flag is tested for it.
bool parse_has_grouping_function(const ParseContext* ctx, const ParseNode* n) {
  if (n == nullptr) return false;
  auto* op = reinterpret_cast<const OperatorNode*>(n);
  switch (parse_node_class(n->kind)) {
    case PNC_UNARY: return parse_has_grouping_function(ctx, op->operand[0]);
    case PNC_BINARY:
      return parse_has_grouping_function(ctx, op->operand[0]) || parse_has_grouping_function(ctx, op->operand[1]);
    case PNC_TERNARY:
      return parse_has_grouping_function(ctx, op->operand[0]) || parse_has_grouping_function(ctx, op->operand[1]) ||
             parse_has_grouping_function(ctx, op->operand[2]);
    case PNC_WRAPPER:
      // A select item holds its expression; qualified names and checks hold none to search.
      return n->kind == PN_SELECT_ITEM && parse_has_grouping_function(ctx, op->operand[0]);
    // In this class the second operand is the head of a cell list stored in a node pointer. It has
    // to be cast and walked as a list, because following it as a node would read a cell as a
    // header.
    case PNC_OPERAND_LIST: {
      if (parse_has_grouping_function(ctx, op->operand[0])) return true;
      for (auto* c = reinterpret_cast<const ListCell*>(op->operand[1]); c != nullptr; c = c->next)
        if (parse_has_grouping_function(ctx, static_cast<const ParseNode*>(c->element))) return true;
      return false;
    }
    case PNC_CALL: {
      if (n->kind != PN_BUILTIN_CALL && n->kind != PN_FUNCTION_CALL) return false;
      auto* call = reinterpret_cast<const FunctionCallNode*>(n);
      auto* name = call->function_name;
      if (name != nullptr && name->kind == PN_NAME) {
        const char* text = reinterpret_cast<const NameNode*>(name)->name;
        // With a classifier its compare decides whether the names are equal. Without one the bytes
        // must match exactly, so a difference in letter case then hides the function.
        if (text != nullptr && (ctx->classifier != nullptr ? ctx->classifier->compare(text, PARSE_GROUPING_FUNCTION_NAME) == 0
                                                           : std::strcmp(text, PARSE_GROUPING_FUNCTION_NAME) == 0))
          return true;
      }
      for (const ListCell* c = call->arguments; c != nullptr; c = c->next)
        if (parse_has_grouping_function(ctx, static_cast<const ParseNode*>(c->element))) return true;
      return false;
    }
    default: return false;  // names, leaves, texts, queries and joins
  }
}

// Builds a query block in one of two shapes. Without grouping, the block stands directly on the
// FROM tree and carries the WHERE condition. With GROUP BY or HAVING, a grouping node goes in
// between: for WHERE x GROUP BY a HAVING y the block holds y and its inner is the grouping node,
// which holds x, the list of a, and the FROM tree. The WHERE condition so stays below the grouping
// and HAVING above it.
QuerySpecNode* parse_new_query_spec(ParseContext* ctx, int32_t choice, RowLimitNode* limit, ListCell* select_list,
                                    ListCell* into_list, ParseNode* from, ParseNode* where, ListCell* group_by,
                                    ParseNode* having, uint16_t line) {
  auto* q = alloc_query<QuerySpecNode>(ctx, PN_QUERY_SPEC, TAG_QUERY_SPEC, line);
  if (choice == 2) q->body.body_flags |= 0x1;
  q->body.value = limit;
  q->select_list = select_list;
  q->into_list = into_list;
  q->owner = ctx->root;
  // Query blocks and set operations draw their serials from the same counter, so a block and a set
  // operation built one after the other get different numbers.
  q->serial = ctx->next_serial++;
  // HAVING alone is enough for the grouped shape below, and the grouping node then has an empty
  // list. Aggregates are looked for just in the ungrouped case; a grouped block is marked
  // QSPEC_GROUPED without that search.
  if (group_by == nullptr && having == nullptr) {
    bool aggregate = false;
    for (ListCell* c = select_list; c != nullptr && !aggregate; c = c->next) {
      aggregate = parse_has_aggregate(static_cast<ParseNode*>(c->element));
    }
    if (aggregate) q->second_flags = QSPEC_AGGREGATES;
    q->common.conditions = single(ctx, where);
    q->common.inner = from;
    return q;
  }
  q->second_flags = QSPEC_GROUPED;
  auto* g = alloc_query<GroupingNode>(ctx, PN_GROUPING, TAG_GROUPING, line);
  g->common.inner = from;
  g->common.conditions = single(ctx, where);
  // A leading ROLLUP or CUBE marker leaves the list and becomes the grouping flag.
  auto* first = group_by != nullptr ? static_cast<ParseNode*>(group_by->element) : nullptr;
  // Only the first element is tested for a marker. Its cell is skipped and not unlinked, so for a
  // marker followed by a and b the grouping list starts at the cell of a. The flag is 1 for ROLLUP
  // and 2 for CUBE.
  if (first != nullptr && (first->kind == PN_GROUPING_ROLLUP || first->kind == PN_GROUPING_CUBE)) {
    g->grouping_flags = first->kind == PN_GROUPING_ROLLUP ? 1 : 2;
    group_by = group_by->next;
  }
  // The grouping function tells the rows a marker adds; without a marker it means nothing.
  if (g->grouping_flags == 0) {
    // HAVING is searched before the select list, and the loop ends at the first hit. One use is
    // enough for the error.
    bool uses = parse_has_grouping_function(ctx, having);
    for (ListCell* c = select_list; c != nullptr && !uses; c = c->next)
      uses = parse_has_grouping_function(ctx, static_cast<ParseNode*>(c->element));
    if (uses) parse_syntax_error(ctx, PARSE_GROUPING_FUNCTION_NAME);
  }
  g->group_by = group_by;
  q->common.inner = &g->common.header;
  q->common.conditions = single(ctx, having);
  return q;
}

// Joins link their operands as siblings: the join's inner is the left operand, and the right
// operand hangs on the left one's own right field. For (a join b) join c, the first join has inner
// a with a.right = b, and the second has the first join as inner with its right = c. An operand
// must therefore begin with QueryCommon and can have one parent at a time, because a second use
// would overwrite its right link.
JoinNode* parse_new_join(ParseContext* ctx, int32_t kind, ParseNode* left, ParseNode* right, ParseNode* on) {
  auto* j = alloc_query<JoinNode>(ctx, kind, TAG_JOIN, left != nullptr ? left->line : parse_node_line(ctx));
  j->common.inner = left;
  reinterpret_cast<QueryCommon*>(left)->right = right;
  j->on_list = single(ctx, on);
  return j;
}

// Links the two operands in the same way as parse_new_join. The left operand is read for its line,
// so it has to be there.
SetOperationNode* parse_new_set_operation(ParseContext* ctx, int32_t operation, bool all, ParseNode* left,
                                          ParseNode* right) {
  auto* s = alloc_query<SetOperationNode>(ctx, PN_SET_OPERATION, TAG_SET_OPERATION_BODY, left->line);
  // The flag stands for the removal of duplicates, the reverse of the parameter: a plain UNION
  // sets 0x1 and UNION ALL leaves 0.
  s->flags = all ? 0 : 0x1;
  s->serial = ctx->next_serial++;
  s->operation = operation;
  s->common.inner = left;
  reinterpret_cast<QueryCommon*>(left)->right = right;
  return s;
}

// The record is made with kind 0, so a walk that switches on node kinds cannot recognize it. It is
// reached through the query block's body value, where parse_new_query_spec puts it.
RowLimitNode* parse_new_row_limit(ParseContext* ctx, ParseNode* count, ParseNode* start) {
  auto* r = static_cast<RowLimitNode*>(
      static_cast<void*>(parse_node_alloc(ctx, 0, TAG_PARSE_BUFFER, parse_node_line(ctx), sizeof(RowLimitNode))));
  r->count = count;
  r->start = start;
  return r;
}

// Works on a query block and on a set operation alike, since both begin with QueryCommon. An
// ordering set earlier is replaced and not extended.
void parse_set_query_ordering(ParseNode* query, ListCell* ordering) {
  reinterpret_cast<QueryCommon*>(query)->ordering = ordering;
}

// Rows come from the value list or from a query. For a SELECT into a temporary table,
// parse_finish_query_statement passes the query with no columns and no values.
InsertBodyNode* parse_new_insert_body(ParseContext* ctx, TableRefNode* target, ListCell* columns, ListCell* values,
                                      ParseNode* query) {
  auto* b = alloc_query<InsertBodyNode>(ctx, PN_INSERT_BODY, TAG_INSERT_BODY, parse_node_line(ctx));
  b->target = target;
  b->columns = columns;
  b->values = values;
  b->query = query;
  return b;
}

namespace {

// Declared ahead because names_target needs it. The definition stands in a later unnamed namespace
// block, which is the same namespace within one source file.
bool same_name_text(const ParseContext* ctx, const char* a, const char* b);

// An entry names the target's table when its correlation name is the target's table name,
// or when it is the same table (the same owner where the target names one).
bool names_target(const ParseContext* ctx, const TableRefNode* target, const TableRefNode* entry) {
  if (entry == nullptr || target->table == nullptr) return false;
  // A correlation name hides the table name, so it alone decides here. For the target t, the entry
  // "orders t" matches, while the entry "t x" does not.
  if (entry->correlation != nullptr) return same_name_text(ctx, entry->correlation, target->table);
  if (entry->table == nullptr || !same_name_text(ctx, entry->table, target->table)) return false;
  // A target without an owner takes an entry of any owner: t matches a.t. A target written a.t
  // needs an entry that names the owner too, so a bare t in the FROM list does not match it.
  return target->owner == nullptr || (entry->owner != nullptr && same_name_text(ctx, entry->owner, target->owner));
}

// Walks the FROM items of a FROM list in order (joins through their operands) and keeps the
// one entry that names the target; a second one is ambiguous (408).
void find_target_entry(ParseContext* ctx, const TableRefNode* target, ParseNode* n, TableRefNode** match) {
  if (n == nullptr) return;
  if (n->kind == PN_FROM_ITEM) {
    TableRefNode* entry = reinterpret_cast<FromItemNode*>(n)->table;
    if (!names_target(ctx, target, entry)) return;
    if (*match != nullptr) parse_raise_text(ctx, ERR_TABLE_AMBIGUOUS, target->table);
    *match = entry;
    return;
  }
  // The range test needs the join kinds to be numbered without a gap between JOIN_COMMA and
  // JOIN_KEY_FULL. Any other node, such as a derived table, is passed over, so tables inside it
  // are no candidates for the target.
  if (n->kind >= JOIN_COMMA && n->kind <= JOIN_KEY_FULL) {
    ParseNode* left = reinterpret_cast<QueryCommon*>(n)->inner;
    find_target_entry(ctx, target, left, match);
    // The right operand is found through the left one's right field, where parse_new_join put it.
    if (left != nullptr) find_target_entry(ctx, target, reinterpret_cast<QueryCommon*>(left)->right, match);
  }
}

// The target of UPDATE or DELETE looked up in the FROM list: two entries for it are
// ambiguous (408); a target without a correlation name takes its entry's; a target with one
// whose entry has none is refused (408 naming the entry).
void match_change_target(ParseContext* ctx, ParseNode* target, ParseNode* from_list) {
  // Without a FROM list, or with a target that is not a plain FROM item, there is nothing to
  // compare and the target stays as written.
  if (from_list == nullptr || target == nullptr || target->kind != PN_FROM_ITEM) return;
  TableRefNode* t = reinterpret_cast<FromItemNode*>(target)->table;
  if (t == nullptr) return;
  TableRefNode* match = nullptr;
  find_target_entry(ctx, t, from_list, &match);
  if (match == nullptr) return;
  // For UPDATE x with FROM orders x, the entry matches by its correlation name and the target gets
  // the correlation x, which ties it to that entry. If neither side has one, null is copied and
  // nothing changes. If both have one, both stay as written.
  if (t->correlation == nullptr) {
    t->correlation = match->correlation;
  } else if (match->correlation == nullptr) {
    parse_raise_text(ctx, ERR_TABLE_AMBIGUOUS, match->table);
  }
}

}  // namespace

UpdateBodyNode* parse_new_update_body(ParseContext* ctx, ParseNode* target, ListCell* assignments,
                                      ParseNode* from_list, ParseNode* where, ListCell* ordering) {
  // This test comes before the lookup, because match_change_target returns without an error for a
  // target that is not a plain FROM item and the FROM list would go through unnoticed.
  if (from_list != nullptr && (target == nullptr || target->kind != PN_FROM_ITEM))
    parse_raise_message(ctx, MSG_UPDATE_FROM_NOT_SUPPORTED, ERR_NOT_SUPPORTED);
  match_change_target(ctx, target, from_list);
  auto* b = alloc_query<UpdateBodyNode>(ctx, PN_UPDATE_BODY, TAG_UPDATE_BODY, parse_node_line(ctx));
  b->target = target;
  b->assignments = assignments;
  // The FROM tree is stored twice, in its own field and as the common inner link that query walks
  // follow. Code that replaces the tree has to change both. The DELETE body does the same.
  b->from_list = from_list;
  b->common.inner = from_list;
  b->common.conditions = single(ctx, where);
  b->common.ordering = ordering;
  return b;
}

DeleteBodyNode* parse_new_delete_body(ParseContext* ctx, ParseNode* target, ParseNode* from_list, ParseNode* where) {
  // The lookup may write a correlation name into the target, so it is done before the body is
  // built around that target.
  match_change_target(ctx, target, from_list);
  auto* b = alloc_query<DeleteBodyNode>(ctx, PN_DELETE_BODY, TAG_DELETE_BODY, parse_node_line(ctx));
  b->target = target;
  b->from_list = from_list;
  b->common.inner = from_list;
  b->count = -1;
  b->common.conditions = single(ctx, where);
  return b;
}

// Completes a query as a statement. A nested query gets a record of its own; the outermost one is
// written into the root record that the context already holds. A SELECT whose INTO list is a
// single name beginning with # is then turned into a statement that creates a temporary table and
// fills it from the query.
StatementRecord* parse_finish_query_statement(ParseContext* ctx, ParseNode* query, bool nested) {
  StatementRecord* s = nested ? parse_new_statement(ctx, STMT_SELECT) : ctx->root;
  s->kind = STMT_SELECT;
  s->detail = query;
  // Descend to the query block that carries the INTO list.
  ParseNode* block = query;
  while (block != nullptr && block->kind == PN_SET_OPERATION) block = reinterpret_cast<QueryCommon*>(block)->inner;
  auto* q = block != nullptr && block->kind == PN_QUERY_SPEC ? reinterpret_cast<QuerySpecNode*>(block) : nullptr;
  // The first statement whose leading block has no INTO list is remembered, and later ones do not
  // replace it. The test runs before the INTO list is taken away below, so a SELECT into a
  // temporary table does not count here.
  if (q != nullptr && q->into_list == nullptr && ctx->first_query == nullptr) ctx->first_query = s;
  if (q != nullptr && q->into_list != nullptr && q->into_list->next == nullptr) {
    auto* target = static_cast<ParseNode*>(q->into_list->element);
    if (target != nullptr && target->kind == PN_NAME) {
      auto* name = reinterpret_cast<NameNode*>(target);
      // For SELECT a INTO #t FROM u, the statement's detail becomes an insert body with #t as
      // target and the SELECT as its query. The name moves out of the INTO list, so that it is
      // held once, as the target. An INTO list with two or more names, or with another name, stays
      // on the block.
      if (name->name != nullptr && name->name[0] == '#') {
        TableRefNode* t = parse_new_table_ref(ctx, name->qualifier, nullptr, name->name, nullptr);
        q->into_list = nullptr;
        s->kind = STMT_SELECT_INTO_TEMP;
        s->detail = parse_new_insert_body(ctx, t, nullptr, nullptr, query);
      }
    }
  }
  if (ctx->context_flags & CTX_CRLF_SEEN) s->flags |= STMT_FLAG_CRLF;
  return s;
}

// Makes a constant node from a packed decimal. The node is allocated to the length of this value:
// the fixed part up to the bytes field plus dec_size bytes, so sizeof(DecimalNode) does not tell
// how large it is.
DecimalNode* parse_new_decimal(ParseContext* ctx, const PackedDecimal* value) {
  size_t size = dec_size(value);
  auto* d = reinterpret_cast<DecimalNode*>(
      parse_node_alloc(ctx, PN_DECIMAL, TAG_LEAF_NODE, parse_node_line(ctx), offsetof(DecimalNode, bytes) + size));
  // Multiplying by 257 puts the count into both bytes of the word, and the value's second byte is
  // then added to the lower one. A count of 5 gives 1285, or 0x0505, and with a second byte of 1
  // the word is 1286, or 0x0506.
  d->digits_and_sign = uint16_t(257 * dec_count(value) + value[1]);
  d->written = 0;
  // The written figure is known just for a value that still lies in one of the context's two
  // decimal areas, so the address is compared and not the content. The same number passed from
  // elsewhere gets 0. The bytes are copied below, so the node keeps its value when an area is
  // filled again.
  for (int i = 0; i < 2; ++i)
    if (value == ctx->decimal_areas[i]) d->written = ctx->decimal_written[i];
  std::memcpy(d->bytes, value, size);
  return d;
}

// ---- statements -------------------------------------------------------------------------------

namespace {

// The clearing also wipes the header that parse_node_alloc wrote, so the kind of such a record
// cannot be read afterwards. T has to be a plain structure for which all-zero bytes are a valid
// start.
template <typename T>
T* alloc_record(ParseContext* ctx, uint32_t tag) {
  // A record without a node header: allocated as a node, then cleared entirely.
  void* p = parse_node_alloc(ctx, 0, tag, parse_node_line(ctx), sizeof(T));
  std::memset(p, 0, sizeof(T));
  return static_cast<T*>(p);
}

bool same_name_text(const ParseContext* ctx, const char* a, const char* b) {
  // Two missing names count as the same, and a missing name differs from any text. This also keeps
  // null away from the comparisons below.
  if (a == nullptr || b == nullptr) return a == b;
  return ctx->classifier != nullptr ? ctx->classifier->compare(a, b) == 0 : std::strcmp(a, b) == 0;
}

// The limit counts bytes: a name of 128 bytes passes and one of 129 is refused. A missing name
// passes.
void check_name_length(ParseContext* ctx, const char* name) {
  if (name != nullptr && std::strlen(name) > 128) parse_raise_text(ctx, ERR_NAME_TOO_LONG, name);
}

}  // namespace

// Makes a statement record around a finished detail. Its line is the parser's current one, which
// for a long statement may lie after its first word; a caller that needs another line sets it
// afterwards, as the trigger builder does.
StatementRecord* parse_new_sub_statement(ParseContext* ctx, int32_t kind, void* detail) {
  StatementRecord* s = parse_new_statement(ctx, kind);
  s->detail = detail;
  s->line = parse_node_line(ctx);
  // These four kinds take over the root's marker, or 0 when there is no root yet. Other kinds keep
  // the marker that parse_new_statement gave them.
  if (kind == 41 || kind == 47 || kind == 48 || kind == 60) s->marker = ctx->root != nullptr ? ctx->root->marker : 0;
  if (ctx->context_flags & CTX_CRLF_SEEN) s->flags |= STMT_FLAG_CRLF;
  return s;
}

// The kind has to be in pending_kind before this call. It is read and not reset here, so it stays
// in force until another action changes it.
StatementRecord* parse_new_sub_statement_pending(ParseContext* ctx, void* detail) {
  return parse_new_sub_statement(ctx, ctx->pending_kind, detail);
}

// The caller passes the line, so the statement can carry the line of an earlier token instead of
// the current one.
StatementRecord* parse_new_statement_154(ParseContext* ctx, uint16_t line) {
  StatementRecord* s = parse_new_statement(ctx, 154);
  s->line = line;
  return s;
}

// ---- the statement-list stack of the compound statements being parsed -------------------

void parse_push_statement_list(ParseContext* ctx, ListCell* list) {
  ListCell* top = ctx->statement_list_stack;
  if (top != nullptr && top->element == list && list != nullptr) return;  // the same list
  // The stack's cell holds the list itself, so an empty list (null) is a cell too.
  auto* cell = alloc_record<ListCell>(ctx, TAG_LIST_CELL);
  cell->element = list;
  cell->next = ctx->statement_list_stack;
  ctx->statement_list_stack = cell;
}

void parse_pop_statement_list(ParseContext* ctx) {
  // Popping an empty stack does nothing. The cell is just unlinked here, not freed.
  if (ctx->statement_list_stack != nullptr) ctx->statement_list_stack = ctx->statement_list_stack->next;
}

ListCell* parse_append_to_current_list(ParseContext* ctx, void* element) {
  ListCell* top = ctx->statement_list_stack;
  if (top == nullptr) return nullptr;
  // The head goes back into the stack's cell because the first append to an empty list creates it.
  // A caller that holds an older head has to take the returned one. With no list open the function
  // answers null and the element is stored nowhere.
  top->element = list_append(ctx, static_cast<ListCell*>(top->element), element);
  return static_cast<ListCell*>(top->element);
}

// ---- small checks --------------------------------------------------------------------------

int32_t parse_check_range_2_64(ParseContext* ctx, int32_t value) {
  if (value < 2 || value > 64) {
    char number[16];
    std::snprintf(number, sizeof number, "%d", value);
    parse_syntax_error(ctx, number);
  }
  return value | (1 << 30);
}

// Joins two sets of option bits and refuses a bit that is in both, which means an option was
// written twice. 0x1 and 0x2 give 0x3, while 0x1 and 0x3 are an error.
uint32_t parse_check_disjoint_flags(ParseContext* ctx, uint32_t a, uint32_t b) {
  if ((a & b) != 0) parse_syntax_error(ctx, nullptr);
  return a | b;
}

void parse_require_flag200000(ParseContext* ctx) {
  if ((ctx->option_flags & POPT_DB_FLAG_10) == 0) parse_syntax_error(ctx, nullptr);
}

// Both accepted names give the same answer, PARSE_ENGINE_SETTING_NONE, so the caller cannot tell
// which was written. Any other name is an error whose text quotes it.
int32_t parse_check_engine_setting(ParseContext* ctx, const char* name) {
  for (const char* allowed : {PARSE_ENGINE_SETTING_1, PARSE_ENGINE_SETTING_2}) {
    if (same_name_text(ctx, name, allowed)) return PARSE_ENGINE_SETTING_NONE;
  }
  // The size covers the prefix, up to 32 bytes of the name and the terminator. The precision in
  // the format cuts a longer name to fit.
  char text[sizeof(PARSE_ENGINE_SETTING_PREFIX) + 33];
  std::snprintf(text, sizeof text, "%s%.32s", PARSE_ENGINE_SETTING_PREFIX, name != nullptr ? name : "");
  parse_raise_text(ctx, ERR_NOT_SUPPORTED, text);
}

// Looks a name up in an option table. The mask lets one table serve several statements: an entry
// counts if it shares at least one bit with the caller's mask. The first match wins, so the order
// of the table matters when a name occurs in it twice.
int32_t parse_check_option_name(ParseContext* ctx, const char* name, const ParseOptionName* names, size_t count,
                                uint32_t mask) {
  for (size_t i = 0; i < count; ++i) {
    if ((names[i].mask & mask) != 0 && same_name_text(ctx, name, names[i].name)) return names[i].value;
  }
  // Nothing is returned after this call: the function relies on parse_syntax_error not coming
  // back.
  parse_syntax_error(ctx, name);
}

VersionedRecord* parse_new_versioned_record(ParseContext* ctx, int32_t kind, void* v0, void* v1, void* v2, void* v3) {
  if ((ctx->option_flags & POPT_FORMAT_34) == 0) {
    parse_raise_message(ctx, MSG_NEEDS_NEWER_FORMAT_VERSIONED, ERR_NEEDS_NEWER_FORMAT);
  }
  auto* r = alloc_record<VersionedRecord>(ctx, TAG_VERSIONED_RECORD);
  r->kind = kind;
  void* const values[4] = {v0, v1, v2, v3};
  for (int i = 0; i < 4; ++i) {
    r->values[i] = values[i];
    // The count is the position of the last value present plus one, not the number of values. With
    // just the second and the fourth given it is 4, and a reader going up to the count must expect
    // nulls in between.
    if (values[i] != nullptr) r->count = i + 1;
  }
  return r;
}

// Collects the correlation names of a trigger while its head is being read. The scope is made for
// the first name and lives in the context until parse_new_trigger_body takes it. Giving the same
// position a second name is an error. The index is used as it comes; the trigger builder copies
// positions 0 to 2.
void parse_set_correlation_name(ParseContext* ctx, int32_t which, const char* name) {
  if (ctx->correlation_scope == nullptr) ctx->correlation_scope = alloc_record<CorrelationScope>(ctx, TAG_CORRELATION_SCOPE);
  if (ctx->correlation_scope->names[which] != nullptr) parse_syntax_error(ctx, name);
  ctx->correlation_scope->names[which] = name;
}

// Builds a trigger's definition. A WHEN condition gets no field of its own: the body is wrapped in
// an IF statement with one branch, so the condition is handled like any other.
// trigger_when_condition and trigger_written_body take the two parts out again and depend on this
// exact shape.
TriggerDefinition* parse_new_trigger_body(ParseContext* ctx, StatementRecord* statement, TableRefNode* name,
                                          int32_t timing, int32_t event, ListCell* columns, int32_t order,
                                          TableRefNode* table, int32_t granularity, ParseNode* condition,
                                          StatementRecord* body) {
  // The second dialect's text names no timing (its record carries the implied AFTER), so only
  // a written timing is refused.
  const bool written_timing = statement == nullptr || statement->marker != 1;
  if (written_timing && (timing == 1 || timing == 2) && event == 3) {
    parse_syntax_error(ctx, "an AFTER or INSTEAD OF trigger on INSERT and DELETE");
  }
  auto* t = alloc_record<TriggerDefinition>(ctx, 113);
  t->name = name;
  t->timing = timing;
  t->event = event;
  t->columns = columns;
  t->order = order;
  t->table = table;
  t->granularity = granularity;
  t->body = body;
  t->scope = ctx->correlation_scope;
  // The scope now belongs to this trigger. Clearing it in the context lets a later trigger start
  // without names; otherwise its first name would be refused as a repetition.
  ctx->correlation_scope = nullptr;
  if (t->scope != nullptr) {
    for (int i = 0; i < 3; ++i) t->correlation[i] = t->scope->names[i];
  }
  if (statement != nullptr && statement->marker == 1) t->flags |= TRIGGER_CONTEXT_SCOPE;
  if (condition != nullptr) {
    auto* b = alloc_record<ConditionalBranch>(ctx, 102);
    b->condition = parse_new_expression_statement(ctx, condition);
    b->statements = body;
    auto* c = alloc_record<ConditionalStatement>(ctx, 103);
    c->branches = list_append(ctx, nullptr, b);
    t->body = parse_new_sub_statement(ctx, STMT_IF, c);
    // The wrapping IF is given the line of the written body, so that positions point into the
    // trigger's text. Without a body it keeps the line it was made with.
    t->body->line = body != nullptr ? body->line : t->body->line;
    t->flags |= TRIGGER_WHEN;
  }
  return t;
}

namespace {

// The one branch of the kind-36 statement a WHEN condition wraps around a trigger's body.
const ConditionalBranch* when_branch(const TriggerDefinition* t) {
  // The flag tells the wrapping IF from an IF that the trigger's text has as its own body. Without
  // this test the condition of such a body would be taken for the WHEN condition.
  if (t == nullptr || (t->flags & TRIGGER_WHEN) == 0 || t->body == nullptr) return nullptr;
  auto* c = static_cast<const ConditionalStatement*>(t->body->detail);
  if (c == nullptr || c->branches == nullptr) return nullptr;
  return static_cast<const ConditionalBranch*>(c->branches->element);
}

}  // namespace

// Unwraps two layers: the branch's condition is an expression statement, and the expression itself
// is the head of that statement's detail. Null means that the trigger has no WHEN condition.
const ParseNode* trigger_when_condition(const TriggerDefinition* t) {
  const ConditionalBranch* b = when_branch(t);
  if (b == nullptr || b->condition == nullptr || b->condition->detail == nullptr) return nullptr;
  return static_cast<const ExpressionBodyNode*>(b->condition->detail)->head;
}

// Without a WHEN condition the stored body is the written one. With one, the written body is
// inside the IF, and returning the stored body would show the condition as part of it.
StatementRecord* trigger_written_body(const TriggerDefinition* t) {
  if (t == nullptr || (t->flags & TRIGGER_WHEN) == 0) return t != nullptr ? t->body : nullptr;
  const ConditionalBranch* b = when_branch(t);
  return b != nullptr ? b->statements : nullptr;
}

// Wraps an expression so that it can stand where a statement record is expected, as the conditions
// of IF, loops and CASE branches do. The expression is found again as the head of the statement's
// detail.
StatementRecord* parse_new_expression_statement(ParseContext* ctx, ParseNode* expression) {
  auto* body = alloc_query<ExpressionBodyNode>(ctx, PN_EXPRESSION_BODY, 188, parse_node_line(ctx));
  body->head = expression;
  StatementRecord* s = parse_new_statement(ctx, STMT_EXPRESSION);
  s->detail = body;
  s->line = parse_node_line(ctx);
  return s;
}

// Makes a statement that was built separately the root statement by copying its fields onto the
// root record, so pointers to the root stay valid. The detail is shared with the old record, not
// copied. The link to a next statement is not carried over.
void parse_adopt_root(ParseContext* ctx, StatementRecord* s) {
  StatementRecord* root = ctx->root;
  if (s == nullptr || s == root) return;
  root->kind = s->kind;
  root->detail = s->detail;
  root->marker = s->marker;
  root->label = s->label;
  root->line = s->line;
  // Flags are added, not replaced, so what was already noted on the root is kept.
  root->flags |= s->flags;
  // The remembered first query follows the move; otherwise it would still point to the record
  // whose content the root has taken over.
  if (ctx->first_query == s) ctx->first_query = root;
  if (ctx->context_flags & CTX_CRLF_SEEN) root->flags |= STMT_FLAG_CRLF;
}

// Turns a cell list into a chain through the records' next fields. Null elements are skipped, and
// an empty list gives null. A record must not occur twice, or the chain would run in a circle.
StatementRecord* parse_link_statements(ListCell* statements) {
  StatementRecord* first = nullptr;
  StatementRecord* last = nullptr;
  for (ListCell* c = statements; c != nullptr; c = c->next) {
    // An element may already be a chain (assignments split from one second-dialect SELECT).
    auto* s = static_cast<StatementRecord*>(c->element);
    if (s == nullptr) continue;
    if (last != nullptr) last->next = s; else first = s;
    // The tail is followed to its end before the next element is attached. With a first element a1
    // → a2 and a second element b, the result is a1 → a2 → b; attaching b to a1 directly would
    // lose a2.
    last = s;
    while (last->next != nullptr) last = last->next;
  }
  return first;
}

// ---- table definitions ------------------------------------------------------------------------

int parse_check_walk(ParseContext* ctx, const ParseNode* n, ListCell* names) {
  if (n == nullptr) return 1;
  auto allowed = [&](const char* name) {
    // Names beginning with @ are accepted whatever the list holds, so they need not be columns. A
    // node without a name passes too.
    if (name == nullptr || name[0] == '@') return true;
    for (ListCell* c = names; c != nullptr; c = c->next) {
      if (same_name_text(ctx, static_cast<const char*>(c->element), name)) return true;
    }
    return false;
  };
  auto* op = reinterpret_cast<const OperatorNode*>(n);
  switch (n->kind) {
    case PN_NAME: {
      auto* name = reinterpret_cast<const NameNode*>(n);
      if (!allowed(name->name)) parse_raise_text(ctx, ERR_COLUMN_NOT_FOUND, name->name);
      return 1;
    }
    case PN_QUALIFIED_NAME: {
      auto* q = reinterpret_cast<const QualifiedNameNode*>(n);
      // The equivalent name is tried first. If it is missing or not in the list, the left part is
      // checked as a name of its own, and an error then quotes that part.
      if (q->equivalent != nullptr && allowed(q->equivalent->name)) return 1;
      return parse_check_walk(ctx, q->left, names);
    }
    case PN_DISTINCT: parse_syntax_error(ctx, "aggregate in a check condition");
    case PN_BUILTIN_CALL:
    case PN_FUNCTION_CALL: {
      auto* call = reinterpret_cast<const FunctionCallNode*>(n);
      ListCell* c = call->arguments;
      // A keyword in the first position is not an expression. Checked like one, it would be
      // reported as an unknown column, so the walk starts at the second argument.
      if (n->kind == PN_BUILTIN_CALL && (call->call_flags & CALL_KEYWORD_FIRST_ARG) != 0 && c != nullptr) c = c->next;
      for (; c != nullptr; c = c->next) parse_check_walk(ctx, static_cast<const ParseNode*>(c->element), names);
      return 1;
    }
    case 2: case 3: case 4: case 5: case 8: case 9: case 10: case 11: case 12: case 14: case 15: case 16:
    case 17: case 18: case 19: case 20: case 21: case 27: case 37: case 45:
      parse_check_walk(ctx, op->operand[0], names);
      return parse_check_walk(ctx, op->operand[1], names);
    case 7: case 13: case 22: case 31: case 32: case 33: case 34: case 35: case 36: case 42: case 47: case PN_CHECK:
      return parse_check_walk(ctx, op->operand[0], names);
    case PN_IN_LIST: case PN_ANY_LIST:
      parse_check_walk(ctx, op->operand[0], names);
      // The listed values hang as cells on the second operand, so they are walked as a list and
      // not as a node.
      for (auto* c = reinterpret_cast<const ListCell*>(op->operand[1]); c != nullptr; c = c->next) {
        parse_check_walk(ctx, static_cast<const ParseNode*>(c->element), names);
      }
      return 1;
    case 28: case 41: case 44: case 46:
      parse_check_walk(ctx, op->operand[0], names);
      parse_check_walk(ctx, op->operand[1], names);
      return parse_check_walk(ctx, op->operand[2], names);
    default: return 1;
  }
}

ColumnItem* parse_new_column_item(ParseContext* ctx, const char* name, DataTypeSpec* type, const char* user_type) {
  check_name_length(ctx, name);
  auto* c = alloc_record<ColumnItem>(ctx, TAG_COLUMN_ITEM);
  c->name = name;
  c->type = type;
  c->user_type_name = user_type;
  // The slot starts at -1, because the cleared record would otherwise carry slot 0.
  c->slot = -1;
  return c;
}

// Makes the column a generated one. This needs the database format named by POPT_FORMAT_37_B, and
// the column must have neither a default nor another generating expression at this point.
void parse_column_generated(ParseContext* ctx, ColumnItem* column, ParseNode* expression) {
  if ((ctx->option_flags & POPT_FORMAT_37_B) == 0) parse_raise_text(ctx, ERR_GENERATED_COLUMN_FORMAT, column->name);
  if (column->compute != nullptr || column->default_value != nullptr)
    parse_raise_message(ctx, MSG_SECOND_GENERATED_VALUE, ERR_SYNTAX);
  column->compute = expression;
  column->flags |= COLUMN_GENERATED;
}

void parse_column_check(ParseContext* ctx, ColumnItem* column, ParseNode* condition) {
  // A check written with a column may name that column alone, so the permitted list is a single
  // cell on the stack. It is read during the walk and not kept anywhere.
  ListCell own{nullptr, const_cast<char*>(column->name), 0};
  parse_check_walk(ctx, condition, column->name != nullptr ? &own : nullptr);
  // A second check on the same column does not replace the first. The old condition is taken out
  // of its check node, and one new check is made from both conditions.
  column->check = column->check == nullptr ? parse_new_check(ctx, condition, nullptr, 0)
                                            : parse_new_check(ctx, reinterpret_cast<OperatorNode*>(column->check)->operand[0],
                                                              condition, 0);
}

ForeignKeyItem* parse_new_reference_item(ParseContext* ctx, const char* constraint_name, ListCell* columns,
                                         TableRefNode* referenced, ListCell* referenced_columns,
                                         int32_t delete_action, int32_t update_action) {
  int n = 0, m = 0;
  for (ListCell* c = columns; c != nullptr; c = c->next) ++n;
  for (ListCell* c = referenced_columns; c != nullptr; c = c->next) ++m;
  // The lengths are compared just when the referenced columns are written out. Two referencing
  // columns against one referenced column is an error, while leaving out the whole second list is
  // accepted.
  if (referenced_columns != nullptr && n != m) parse_syntax_error(ctx, "the column lists of a reference differ in length");
  auto* f = alloc_record<ForeignKeyItem>(ctx, TAG_FOREIGN_KEY);
  f->constraint_name = constraint_name;
  f->referenced = referenced;
  f->columns = columns;
  f->referenced_columns = referenced_columns;
  f->delete_action = uint8_t(delete_action);
  f->update_action = uint8_t(update_action);
  return f;
}

namespace {

// Collects the names of the columns read so far. The cells are new, but the texts are those of the
// columns.
ListCell* column_names_of(ParseContext* ctx, const TableDefinition* def) {
  ListCell* names = nullptr;
  for (ListCell* c = def != nullptr ? def->columns : nullptr; c != nullptr; c = c->next) {
    names = list_append(ctx, names, const_cast<char*>(static_cast<ColumnItem*>(c->element)->name));
  }
  return names;
}

// Stores a check in two forms: by itself in check_parts, and joined with the earlier ones in the
// table's single check. check_names gets a cell at the same time, empty until a name is set, so
// that part and name stand at the same position in their lists. Both appends have to stay
// together.
void merge_check(ParseContext* ctx, TableDefinition* def, ParseNode* check) {
  def->check_parts = list_append(ctx, def->check_parts, check);
  def->check_names = list_append(ctx, def->check_names, nullptr);
  ParseNode* condition = reinterpret_cast<OperatorNode*>(check)->operand[0];
  def->check = def->check == nullptr
                   ? check
                   : parse_new_check(ctx, reinterpret_cast<OperatorNode*>(def->check)->operand[0], condition, 0);
}

// A key column takes no null whatever its definition said: a NULL written with it gives way,
// so that the column carries one nullability, the one printed and read back.
void make_not_null(ColumnItem* column) {
  column->flags = (column->flags & ~COLUMN_NULL) | COLUMN_NOT_NULL;
}

}  // namespace

// Looks up each name of a key among the columns read so far and raises an error for one that is
// missing. A key can therefore be written just after its columns. When asked to, it also makes the
// columns refuse null.
void parse_table_def_add_columns(ParseContext* ctx, TableDefinition* def, ListCell* names, bool mark_not_null) {
  for (ListCell* n = names; n != nullptr; n = n->next) {
    auto* name = static_cast<const char*>(n->element);
    ColumnItem* found = nullptr;
    for (ListCell* c = def->columns; c != nullptr && found == nullptr; c = c->next) {
      auto* column = static_cast<ColumnItem*>(c->element);
      if (same_name_text(ctx, column->name, name)) found = column;
    }
    if (found == nullptr) parse_raise_text(ctx, ERR_COLUMN_NOT_FOUND, name);
    if (mark_not_null) make_not_null(found);
  }
}

TableDefinition* parse_table_def_merge(ParseContext* ctx, TableDefinition* def, int32_t element_kind, void* element) {
  // The first element creates the definition, so the caller starts with null and passes the
  // returned pointer in with the next element.
  if (def == nullptr) {
    def = alloc_record<TableDefinition>(ctx, TAG_TABLE_DEFINITION);
    def->value = -1;
  }
  switch (element_kind) {
    case TABLE_ELEMENT_COLUMN: {
      auto* column = static_cast<ColumnItem*>(element);
      // The new column is compared with those before it, so the error comes at the second of two
      // equal names.
      for (ListCell* c = def->columns; c != nullptr; c = c->next) {
        if (same_name_text(ctx, static_cast<ColumnItem*>(c->element)->name, column->name)) {
          parse_raise_text(ctx, ERR_DUPLICATE_DECLARATION, column->name);
        }
      }
      def->columns = list_append(ctx, def->columns, column);
      // A primary key written with the column becomes the same kind of key record as one written
      // for the table. Both places test for an earlier key, so one of each is refused as well.
      if (column->flags & COLUMN_PRIMARY_KEY) {
        if (def->primary_key != nullptr) parse_syntax_error(ctx, "a table has one primary key");
        auto* key = alloc_record<KeyItem>(ctx, TAG_KEY_COLUMN_PAIR);
        key->columns = list_append(ctx, nullptr, const_cast<char*>(column->name));
        key->columns->value = 1;
        key->flags = KEY_PRIMARY;
        def->primary_key = key;
        make_not_null(column);
      }
      // References written with a column go into the table's list, so that readers find both forms
      // in one place.
      if (column->reference != nullptr) def->references = list_append(ctx, def->references, column->reference);
      // A column's check joins the table's check unless the options keep it with the column.
      if (column->check != nullptr && (ctx->option_flags & 0x4) == 0) {
        merge_check(ctx, def, column->check);
        // The check has moved to the table. Left on the column as well, it would exist twice.
        column->check = nullptr;
      }
      break;
    }
    case TABLE_ELEMENT_UNIQUE:
      // The columns of a unique key must exist, but they keep their nullability. The primary key
      // below passes true and makes its columns refuse null.
      parse_table_def_add_columns(ctx, def, static_cast<KeyItem*>(element)->columns, false);
      def->keys = list_append(ctx, def->keys, element);
      break;
    case TABLE_ELEMENT_PRIMARY_KEY:
      if (def->primary_key != nullptr) parse_syntax_error(ctx, "a table has one primary key");
      parse_table_def_add_columns(ctx, def, static_cast<KeyItem*>(element)->columns, true);
      def->primary_key = static_cast<KeyItem*>(element);
      break;
    case TABLE_ELEMENT_REFERENCE:
      parse_table_def_add_columns(ctx, def, static_cast<ForeignKeyItem*>(element)->columns, false);
      def->references = list_append(ctx, def->references, element);
      break;
    case TABLE_ELEMENT_CHECK: {
      // A table check may name the columns written before it.
      parse_check_walk(ctx, reinterpret_cast<OperatorNode*>(element)->operand[0], column_names_of(ctx, def));
      merge_check(ctx, def, static_cast<ParseNode*>(element));
      break;
    }
    default: break;
  }
  return def;
}

// Sets the name of the check merged last, so it has to be called before another check is merged.
// If the table has no check yet, it does nothing.
void parse_table_def_name_check(ParseContext*, TableDefinition* def, const char* name) {
  ListCell* last = def != nullptr ? def->check_names : nullptr;
  while (last != nullptr && last->next != nullptr) last = last->next;
  if (last != nullptr) last->element = const_cast<char*>(name);
}

// Decides nullability for the columns that state none, once the definition is complete. Primary
// key columns already refuse null by now and are skipped. The order of the tests is the order of
// precedence: the user type's rule, then type code 24, then the option, and NOT NULL if none
// applies.
void parse_table_def_finish(ParseContext* ctx, TableDefinition* def) {
  for (ListCell* c = def->columns; c != nullptr; c = c->next) {
    auto* column = static_cast<ColumnItem*>(c->element);
    if (column->flags & (COLUMN_NOT_NULL | COLUMN_NULL)) continue;
    // A user type's own null rule holds for a column that sets none (asked through the
    // catalog; the type was resolved through it when the column was read).
    char rule = 0;
    if (column->user_type_name != nullptr && column->type != nullptr && ctx->catalog != nullptr) {
      BindUserType user{};
      if (static_cast<BindCatalog*>(ctx->catalog)->user_type_by_name(column->user_type_name, &user)) {
        rule = user.null_rule;
      } else {
        // A failed lookup is no error here, the column just goes on without a rule. The error
        // state that the lookup may have left is cleared so that it is not taken for a failure of
        // the statement.
        err_clear();
      }
    }
    // A rule of Y wins even over type code 24. Without a rule, a column of that code refuses null
    // although option 0x1000 would allow it.
    if (rule == 'Y') {
      column->flags |= COLUMN_NULL;
    } else if (rule == 'N' || (column->type != nullptr && column->type->type_code == 24)) {
      column->flags |= COLUMN_NOT_NULL;
    } else if ((ctx->option_flags & 0x1000) != 0) {
      column->flags |= COLUMN_NULL;
    } else {
      column->flags |= COLUMN_NOT_NULL;
    }
  }
}

// ---- procedural definitions -------------------------------------------------------------------

DeclarationItem* parse_add_declared_name(ParseContext* ctx, DeclarationItem* declaration) {
  for (ListCell* c = ctx->declared_names; c != nullptr; c = c->next) {
    if (same_name_text(ctx, static_cast<const char*>(c->element), declaration->name))
      parse_raise_text(ctx, ERR_VARIABLE_DECLARED, declaration->name);
  }
  ctx->declared_names = list_prepend(ctx, ctx->declared_names, const_cast<char*>(declaration->name));
  return declaration;
}

GeneratedCallRecord* parse_new_generated_call(ParseContext* ctx, int32_t number, const char* text) {
  // A name given as the text is passed as a string.
  if (text != nullptr && text_node_of(text)->header.kind != PN_STRING_TEXT)
    text = parse_intern_text(ctx, PN_STRING_TEXT, text, int32_t(std::strlen(text)));
  auto* call = alloc_record<GeneratedCallRecord>(ctx, TAG_GENERATED_CALL);
  call->procedure = parse_new_table_ref(ctx, PARSE_GENERATED_CALL_OWNER, nullptr,
                                        text != nullptr ? PARSE_GENERATED_CALL_WITH_TEXT : PARSE_GENERATED_CALL, nullptr);
  if (text != nullptr) call->arguments = list_append(ctx, nullptr, const_cast<char*>(text));
  // The service may be absent, and the call is then recorded without it. It is told the text even
  // when that is null.
  if (g_sql_value_service != nullptr) {
    g_sql_value_service->note_number(number);
    g_sql_value_service->note_done();
    g_sql_value_service->note_text(text);
  }
  // The call is added at the end, so the references keep the order in which they were written.
  GeneratedCallRecord** tail = &ctx->references;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = call;
  return call;
}

// Links declarations in list order. Each next field is reset first, unlike in
// parse_link_statements, so a link from an earlier use does not bring in declarations that are not
// in the list. The elements must not be null.
ParameterDecl* parse_link_declarations(ListCell* declarations) {
  ParameterDecl* first = nullptr;
  ParameterDecl* last = nullptr;
  for (ListCell* c = declarations; c != nullptr; c = c->next) {
    auto* d = static_cast<ParameterDecl*>(c->element);
    d->next = nullptr;
    if (last != nullptr) last->next = d; else first = d;
    last = d;
  }
  return first;
}

namespace {

// Compares each entry with those after it, so the error names the later of two equal declarations.
// The time grows with the square of the length, which is fine for parameter lists.
void check_distinct_names(ParseContext* ctx, ParameterDecl* list) {
  for (ParameterDecl* a = list; a != nullptr; a = a->next) {
    for (ParameterDecl* b = a->next; b != nullptr; b = b->next) {
      if (same_name_text(ctx, a->name, b->name)) parse_raise_text(ctx, ERR_DUPLICATE_DECLARATION, b->name);
    }
  }
}

}  // namespace

// Builds the head of a procedure or, when a result type is given, of a function. Parameters and
// result columns are each checked for repeated names, but not against each other, so a result
// column may be named like a parameter.
ProcedureDefinition* parse_new_procedure_head(ParseContext* ctx, TableRefNode* name, ParameterDecl* parameters,
                                              ParameterDecl* result_columns, int32_t number, StatementRecord* body,
                                              uint32_t flag_byte, DataTypeSpec* result_type) {
  if ((flag_byte & 0xC) == 0xC) parse_syntax_error(ctx, "DETERMINISTIC and NOT DETERMINISTIC together");
  check_distinct_names(ctx, parameters);
  check_distinct_names(ctx, result_columns);
  if (result_type != nullptr || number != 0) {
    for (ParameterDecl* p = parameters; p != nullptr; p = p->next) {
      // Only parameters without a class are changed; a class that was written is kept.
      if (p->param_class == 0) p->param_class = 1;
    }
  }
  if (result_type != nullptr) {
    if (ctx->root != nullptr && ctx->root->marker == 1) parse_syntax_error(ctx, "a function in the second dialect");
    ParameterDecl* result = parse_new_declaration(ctx, 4, name != nullptr ? name->table : "", result_type, nullptr, 2);
    // A function's result becomes the first entry of the parameter list, under the function's own
    // name. This comes after the check for repeated names and after the loop above, so a parameter
    // named like the function is no duplicate and the result keeps its class.
    result->next = parameters;
    parameters = result;
  }
  auto* p = alloc_record<ProcedureDefinition>(ctx, TAG_PROCEDURE_DEFINITION);
  p->name = name;
  p->parameters = parameters;
  p->result_columns = result_columns;
  p->body = body;
  p->number = uint16_t(number);
  // The two lowest bits stay where they are and the next two change places: 0x4 becomes 0x8 and
  // 0x8 becomes 0x4. A flag byte of 0x5 is stored as 0x9.
  p->flags = uint16_t((flag_byte & 0x3) | ((flag_byte & 0x8) >> 1) | ((flag_byte & 0x4) << 1));
  return p;
}

// Builds a BEGIN block from one mixed list. A cell value of 1 marks a declaration, and anything
// else is a statement. The two groups are separated and each keeps its written order.
CompoundStatement* parse_new_compound(ParseContext* ctx, const char* label, ListCell* items, ListCell* handlers,
                                      uint32_t flags, const char* end_label) {
  auto* b = alloc_record<CompoundStatement>(ctx, 71);
  ListCell* statements = nullptr;
  for (ListCell* c = items; c != nullptr; c = c->next) {
    if (c->value == 1) {
      auto* d = static_cast<DeclarationItem*>(c->element);
      for (ListCell* e = b->declarations; e != nullptr; e = e->next) {
        // Names are compared within this block alone, so an inner block may declare a name of the
        // block around it.
        if (same_name_text(ctx, static_cast<DeclarationItem*>(e->element)->name, d->name)) {
          parse_raise_text(ctx, ERR_DUPLICATE_DECLARATION, d->name);
        }
      }
      b->declarations = list_append(ctx, b->declarations, d);
    } else {
      statements = list_append(ctx, statements, c->element);
    }
  }
  b->label = label;
  b->statements = parse_link_statements(statements);
  b->handlers = handlers;
  b->flags = flags;
  // The block is built when its end has been read, so the current token's line serves as the line
  // of the end.
  b->end_line = ctx->token_line;
  b->end_label = end_label;
  return b;
}

LoopStatement* parse_new_loop(ParseContext* ctx, const char* label, ParseNode* condition, StatementRecord* body,
                              const char* end_label) {
  auto* l = alloc_record<LoopStatement>(ctx, 104);
  l->label = label;
  // A loop without a condition stores null here, which is how a reader knows that nothing is
  // tested.
  l->condition = condition != nullptr ? parse_new_expression_statement(ctx, condition) : nullptr;
  l->statements = body;
  l->end_label = end_label;
  return l;
}

// Turns CASE into the structure that IF uses. With a selector x, WHEN 1 becomes the condition x =
// 1 and WHEN NULL becomes x IS NULL, because an equality with NULL is not true in standard SQL.
// Without a selector the written expression is the condition. The selector node is shared by the
// branches and not copied, so changing it in place would change all of them.
ConditionalStatement* parse_new_case(ParseContext* ctx, ParseNode* selector, ListCell* whens,
                                     StatementRecord* else_statements) {
  auto* c = alloc_record<ConditionalStatement>(ctx, 103);
  c->selector = selector;
  for (ListCell* w = whens; w != nullptr; w = w->next) {
    // The grammar leaves the branch's value expression in the condition field.
    auto* branch = static_cast<ConditionalBranch*>(w->element);
    // The field changes its meaning in this loop, from a bare expression to a statement record.
    // The list must therefore go through this function exactly once.
    auto* value = reinterpret_cast<ParseNode*>(branch->condition);
    ParseNode* condition = value;
    if (selector != nullptr) {
      condition = value != nullptr && value->kind == PN_NULL ? parse_new_unary(ctx, PN_IS_NULL, selector)
                                                             : parse_new_binary(ctx, PN_EQ, selector, value);
    }
    branch->condition = parse_new_expression_statement(ctx, condition);
  }
  c->branches = whens;
  c->else_statements = else_statements;
  return c;
}

// ---- privileges and checks --------------------------------------------------------------------

GrantRecord* parse_privilege_record(ParseContext* ctx, int32_t form, uint32_t privileges, TableRefNode* object,
                                    ListCell* columns, ListCell* grantees, ListCell* secrets, uint32_t flags) {
  auto* g = alloc_record<GrantRecord>(ctx, 87);
  g->form = form;
  g->privileges = privileges;
  g->object = object;
  g->columns = columns;
  g->grantees = grantees;
  // Of the caller's flags just the lowest bit is taken over, and 0x8 is set on each record.
  g->flags = (flags & 0x1) | 0x8;
  g->number = -1;
  if (secrets != nullptr) {
    int n_names = 0, n_secrets = 0;
    for (ListCell* c = grantees; c != nullptr; c = c->next) ++n_names;
    for (ListCell* c = secrets; c != nullptr; c = c->next) ++n_secrets;
    // The loop below steps through both lists together and reads a name for each secret, so equal
    // lengths have to be settled first.
    if (n_names != n_secrets) parse_syntax_error(ctx, "one password per user");
    bool digested = true;
    ListCell* name = grantees;
    for (ListCell* c = secrets; c != nullptr; c = c->next, name = name->next) {
      auto* text = static_cast<const char*>(c->element);
      size_t length = std::strlen(text);
      // A minimum length applies just when option 0x20 is set and the minimum is above 0. The
      // length is counted in bytes of the text as written, and the error text gives the minimum.
      if ((ctx->option_flags & 0x20) != 0 && ctx->secret_min_length > 0 && length < ctx->secret_min_length) {
        char minimum[16];
        std::snprintf(minimum, sizeof minimum, "%u", unsigned(ctx->secret_min_length));
        parse_raise_text(ctx, ERR_TEXT_TOO_SHORT, minimum);
      }
      // The secret is kept only as the digest the value service makes of it, of the text
      // exactly as written (a login is checked without case folding).
      char digest[51];
      uint32_t digest_length = 0;
      if (g_sql_value_service != nullptr &&
          g_sql_value_service->digest_secret(digest, sizeof digest - 1, &digest_length,
                                             static_cast<const char*>(name->element), text, uint32_t(length),
                                             0) == 0 &&
          digest_length < sizeof digest) {
        c->element = const_cast<char*>(parse_intern_text(ctx, PN_STRING_TEXT, digest, int32_t(digest_length)));
      } else {
        digested = false;
      }
    }
    if (digested) g->flags |= 0x2;
    g->secrets = secrets;
  }
  return g;
}

// Checks that a subquery yields one value per row. It follows the inner links to the first query
// block, so in a set operation the leftmost block is counted. Items are counted, not columns, so
// an all-columns item passes here as one.
void parse_require_single_column(ParseContext* ctx, ParseNode* query) {
  ParseNode* n = query;
  while (n != nullptr && n->kind != PN_QUERY_SPEC) n = reinterpret_cast<QueryCommon*>(n)->inner;
  if (n == nullptr) return;
  ListCell* items = reinterpret_cast<QuerySpecNode*>(n)->select_list;
  if (items == nullptr || items->next != nullptr) parse_raise_text(ctx, ERR_SUBQUERY_WIDTH, nullptr);
}

namespace {

// Answers whether an expression depends on something other than constants. The kinds listed first
// do so by themselves and end the search, an aggregate call does too, and operators are searched
// through their operands. A kind that is not listed counts as constant.
bool refers_to_data(const ParseNode* n) {
  if (n == nullptr) return false;
  auto* op = reinterpret_cast<const OperatorNode*>(n);
  switch (n->kind) {
    case 20: case 21: case 30: case 38: case 40: case 48: case 60: case 61: case 83: return true;
    case PN_BUILTIN_CALL: {
      auto* call = reinterpret_cast<const FunctionCallNode*>(n);
      if (call->call_flags & CALL_AGGREGATE_EXTRA) return true;
      ListCell* c = call->arguments;
      // A keyword argument is not an expression and would tell nothing about data, so it is passed
      // over as in parse_check_walk.
      if ((call->call_flags & CALL_KEYWORD_FIRST_ARG) != 0 && c != nullptr) c = c->next;
      for (; c != nullptr; c = c->next) {
        if (refers_to_data(static_cast<const ParseNode*>(c->element))) return true;
      }
      return false;
    }
    case 43: return refers_to_data(op->operand[0]);
    case 2: case 3: case 4: case 5: case 8: case 9: case 10: case 11: case 12: case 14: case 15: case 16:
    case 17: case 18: case 19: case 27: case 37:
      return refers_to_data(op->operand[0]) || refers_to_data(op->operand[1]);
    case 7: case 13: case 22: case 29: case 31: case 33: case 34: case 35: case 36: case 42: case 47:
      return refers_to_data(op->operand[0]);
    case 28: case 41:
      return refers_to_data(op->operand[0]) || refers_to_data(op->operand[1]) || refers_to_data(op->operand[2]);
    case 63: return refers_to_data(op->operand[1]);
    default: return false;
  }
}

}  // namespace

// A missing expression passes as constant. The error is raised without a text of its own.
void parse_require_constant(ParseContext* ctx, ParseNode* expression) {
  if (refers_to_data(expression)) parse_syntax_error(ctx, nullptr);
}
