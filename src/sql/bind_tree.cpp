// Tree copy and node services of the binder: deep copies of expressions and query
// expressions (a view's stored definition is copied into each statement that names the
// view), wrapper stripping, structural equality and the small node builders.
//
// Copies come from the statement allocator and die with the statement's heap; the source
// tree is never changed. Binder fields are not copied: a copy is bound afresh.
#include <cstring>

#include "runtime/component_host.h"
#include "runtime/error_codes.h"
#include "runtime/task.h"
#include "sql/bind_internal.h"
#include "sql/sql_component.h"

// Gets zero-filled memory from the statement allocator. The builders and copiers below rely on the
// zeroes: a new list cell already ends its list, and operands or links they don't set stay null.
// On failure the error is posted here, so callers only pass the null on.
void* bind_alloc(BindContext* c, size_t size, uint32_t tag) {
  void* block = c->statement_allocator->alloc(size, tag);
  if (block == nullptr) {
    bind_error(c, ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  std::memset(block, 0, size);
  return block;
}

// Stores the text inside a fresh TextNode and returns a pointer to its characters, not to the
// node. A null text gives null without an error, so a caller that must detect failure has to
// compare the result with its input, as bind_make_select_item_reference does.
const char* bind_copy_text(BindContext* c, const char* text) {
  if (text == nullptr) return nullptr;
  size_t length = std::strlen(text);
  // The node keeps its length in 16 bits, so longer text is cut: 70000 characters become the first
  // 65535, plus the terminator.
  if (length > 0xFFFF) length = 0xFFFF;
  auto* t = static_cast<TextNode*>(bind_alloc(c, offsetof(TextNode, text) + length + 1, TAG_TEXT_NODE));
  if (t == nullptr) return nullptr;
  t->header.kind = PN_NAME_TEXT;
  t->length = uint16_t(length);
  std::memcpy(t->text, text, length);
  t->text[length] = '\0';
  return t->text;
}

// Walks to the end on each call, so building a list this way takes time quadratic in its length.
// The caller must keep the returned head, because an empty list starts with the new cell. If no
// cell can be had, the list comes back unchanged with the error already posted.
ListCell* bind_list_append(BindContext* c, ListCell* list, void* element) {
  auto* cell = static_cast<ListCell*>(bind_alloc(c, sizeof(ListCell), TAG_LIST_CELL));
  if (cell == nullptr) return list;
  cell->element = element;
  if (list == nullptr) return cell;
  ListCell* last = list;
  while (last->next != nullptr) last = last->next;
  last->next = cell;
  return list;
}

// Unlinks only the first cell that holds this very pointer; later duplicates stay, and an absent
// element leaves the list as it was. Walking the address of each link lets the head cell be
// removed like any other, so the caller must take the returned head.
ListCell* bind_list_remove(ListCell* list, const void* element) {
  ListCell** link = &list;
  while (*link != nullptr) {
    if ((*link)->element == element) {
      *link = (*link)->next;
      break;
    }
    link = &(*link)->next;
  }
  return list;
}

namespace {

// Allocates size bytes but copies only the ParseNode header; the rest of the node stays zero until
// the caller fills it. The size must therefore cover the whole concrete node that the caller will
// cast the result to.
ParseNode* clone_header(BindContext* c, const ParseNode* n, size_t size, uint32_t tag) {
  auto* copy = static_cast<ParseNode*>(bind_alloc(c, size, tag));
  if (copy == nullptr) return nullptr;
  *copy = *n;
  // The link belongs to whatever chain the source node is on, and the copy must not lead back into
  // it.
  copy->link = nullptr;
  return copy;
}

// A list whose elements are nodes; a null copy of an element fails the list.
bool clone_list(BindContext* c, const ListCell* list, ListCell** out) {
  *out = nullptr;
  ListCell* last = nullptr;
  for (const ListCell* cell = list; cell != nullptr; cell = cell->next) {
    auto* copy = static_cast<ListCell*>(bind_alloc(c, sizeof(ListCell), TAG_LIST_CELL));
    if (copy == nullptr) return false;
    // The cell's value travels with the element; for a window's ordering, bind_expressions_equal
    // compares it as part of the sort order.
    copy->value = cell->value;
    // A cell with no element is legal and is copied as such, so a null in the copy is a failure
    // only where the source had an element.
    if (cell->element != nullptr) {
      copy->element = bind_clone_node(c, static_cast<const ParseNode*>(cell->element));
      if (copy->element == nullptr) return false;
    }
    (last == nullptr ? *out : last->next) = copy;
    last = copy;
  }
  return true;
}

// Separates the two meanings of a null from bind_clone_node: an absent operand is copied as null
// and succeeds, while a present operand whose copy is null fails.
bool clone_operand(BindContext* c, const ParseNode* from, ParseNode** to) {
  *to = nullptr;
  if (from == nullptr) return true;
  *to = bind_clone_node(c, from);
  return *to != nullptr;
}

// The block has room for three operands whatever the kind, but only the given number are read from
// the source. Nodes from bind_make_unary and bind_make_binary are allocated with just one or two
// slots, so reading a third from them would run past their block.
ParseNode* clone_operator(BindContext* c, const ParseNode* n, int operands) {
  auto* from = reinterpret_cast<const OperatorNode*>(n);
  auto* to = reinterpret_cast<OperatorNode*>(
      clone_header(c, n, offsetof(OperatorNode, operand) + 3 * sizeof(ParseNode*), g_parse_node_kinds[n->kind].tag));
  if (to == nullptr) return nullptr;
  for (int i = 0; i < operands; ++i) {
    if (!clone_operand(c, from->operand[i], &to->operand[i])) return nullptr;
  }
  return &to->header;
}

// Handles two layouts: a long text held as a chain of TextPiece nodes, and a single TextNode. Both
// copy length + 1 bytes so that the terminator comes along.
ParseNode* clone_text(BindContext* c, const ParseNode* n) {
  if (n->kind == PN_TEXT_PIECE) {
    TextPiece* first = nullptr;
    TextPiece* last = nullptr;
    for (auto* p = reinterpret_cast<const TextPiece*>(n); p != nullptr; p = p->next) {
      auto* q = reinterpret_cast<TextPiece*>(clone_header(c, &p->header, offsetof(TextPiece, text) + p->length + 1u,
                                                          TAG_TEXT_NODE));
      if (q == nullptr) return nullptr;
      q->length = p->length;
      std::memcpy(q->text, p->text, p->length + 1u);
      (last == nullptr ? first : last->next) = q;
      last = q;
    }
    // The head piece keeps a pointer to the last piece. It can be set only once the whole chain
    // has been copied, and it must name the copy's tail, not the source's.
    if (first != nullptr) first->last = last;
    return &first->header;
  }
  auto* t = reinterpret_cast<const TextNode*>(n);
  auto* copy =
      reinterpret_cast<TextNode*>(clone_header(c, n, offsetof(TextNode, text) + t->length + 1u, TAG_TEXT_NODE));
  if (copy == nullptr) return nullptr;
  // The left and right links tie the source text to other nodes, so the copy starts without them.
  copy->left = copy->right = nullptr;
  copy->length = t->length;
  std::memcpy(copy->text, t->text, t->length + 1u);
  return &copy->header;
}

// Gives the copy its own texts and clears what binding filled in: table, target, range number and
// column handle. A PN_COLUMN_REF copied here therefore loses its target; copies that must keep
// pointing at an item go through copy_as_reference instead.
ParseNode* clone_name(BindContext* c, const NameNode* from) {
  auto* to = reinterpret_cast<NameNode*>(clone_header(c, &from->header, sizeof(NameNode), TAG_NAME_NODE));
  if (to == nullptr) return nullptr;
  to->qualifier = bind_copy_text(c, from->qualifier);
  to->name = bind_copy_text(c, from->name);
  to->owner = bind_copy_text(c, from->owner);
  to->bound_table = nullptr;
  to->further[0] = to->further[1] = nullptr;
  to->target = nullptr;
  to->range_number = 0;
  to->column_handle = 0;
  // Drops the low three flag bits and keeps the others: flags 0x1C become 0x18. Bit 0x4 is one
  // that copy_as_reference tests, so a stale one would change how the copy is treated later.
  to->name_flags = from->name_flags & ~uint32_t(0x7);
  return &to->header;
}

TableRefNode* clone_table_ref(BindContext* c, const TableRefNode* from) {
  auto* to = reinterpret_cast<TableRefNode*>(clone_header(c, &from->header, sizeof(TableRefNode), TAG_TABLE_REF));
  if (to == nullptr) return nullptr;
  // This also brings over every pointer of the source. Each one that must not be shared has to be
  // replaced or cleared below, and a pointer field added to TableRefNode needs the same care.
  std::memcpy(static_cast<void*>(to), from, sizeof(TableRefNode));  // hints, flags and fixed fields
  to->header.link = nullptr;
  to->part1 = bind_copy_text(c, from->part1);
  to->part2 = bind_copy_text(c, from->part2);
  to->table = bind_copy_text(c, from->table);
  to->owner = bind_copy_text(c, from->owner);
  to->correlation = bind_copy_text(c, from->correlation);
  to->bound = TableRefBinding{};
  // Zero would look like a real slot, so an unassigned table reference is marked with -1.
  to->table_slot = -1;
  for (void*& b : to->binder) b = nullptr;
  to->derived_columns = nullptr;
  // When there is no derived query, the field is already null from the block copy and needs no
  // work.
  if (from->derived_query != nullptr) {
    to->derived_query = bind_clone_node(c, static_cast<const ParseNode*>(from->derived_query));
    if (to->derived_query == nullptr) return nullptr;
  }
  return to;
}

// The parts every query node shares; `right` chains the next operand of a join or set
// operation and is copied with its owner.
bool clone_common(BindContext* c, const QueryCommon* from, QueryCommon* to) {
  // The enclosing query of the source is not that of the copy, and this pointer is left null for
  // the copy to be placed anew.
  to->enclosing = nullptr;
  return clone_list(c, from->conditions, &to->conditions) && clone_list(c, from->ordering, &to->ordering) &&
         clone_operand(c, from->inner, &to->inner) && clone_operand(c, from->right, &to->right);
}

// Copies the whole struct and then deep-copies the shared part. The pointers that are specific to
// T still refer to the source on return, so each case in clone_query_node must replace its own
// lists or table before handing the node out.
template <class T>
T* clone_query(BindContext* c, const ParseNode* n) {
  auto* to = reinterpret_cast<T*>(clone_header(c, n, sizeof(T), g_parse_node_kinds[n->kind].tag));
  if (to == nullptr) return nullptr;
  std::memcpy(static_cast<void*>(to), n, sizeof(T));
  to->common.header.link = nullptr;
  if (!clone_common(c, &reinterpret_cast<const T*>(n)->common, &to->common)) return nullptr;
  return to;
}

// Works on a body that was just block-copied, so body->value still points at the source's row
// limit. It is read from there and then replaced by a private copy with its own count and start
// expressions. The table and subquery lists start empty for the copy.
bool clone_body(BindContext* c, BodyBlock* body) {
  body->tables = nullptr;
  body->subqueries = nullptr;
  if (body->value != nullptr) {
    auto* from = static_cast<const RowLimitNode*>(body->value);
    auto* to = static_cast<RowLimitNode*>(bind_alloc(c, sizeof(RowLimitNode), TAG_PARSE_BUFFER));
    if (to == nullptr) return false;
    *to = *from;
    if (!clone_operand(c, from->count, &to->count) || !clone_operand(c, from->start, &to->start)) return false;
    body->value = to;
  }
  return true;
}

// Each case finishes what clone_query leaves shared: select and into lists, grouping list, table
// reference or join conditions. A new query kind that holds pointers of its own needs a case here,
// or its copy would share nodes with the source.
ParseNode* clone_query_node(BindContext* c, const ParseNode* n) {
  switch (n->kind) {
    case PN_QUERY_SPEC: {
      auto* q = clone_query<QuerySpecNode>(c, n);
      if (q == nullptr || !clone_body(c, &q->body)) return nullptr;
      auto* from = reinterpret_cast<const QuerySpecNode*>(n);
      if (!clone_list(c, from->select_list, &q->select_list) || !clone_list(c, from->into_list, &q->into_list)) {
        return nullptr;
      }
      return &q->common.header;
    }
    case PN_GROUPING: {
      auto* g = clone_query<GroupingNode>(c, n);
      if (g == nullptr || !clone_list(c, reinterpret_cast<const GroupingNode*>(n)->group_by, &g->group_by)) {
        return nullptr;
      }
      return &g->common.header;
    }
    case PN_FROM_ITEM: {
      auto* f = clone_query<FromItemNode>(c, n);
      if (f == nullptr) return nullptr;
      f->table = clone_table_ref(c, reinterpret_cast<const FromItemNode*>(n)->table);
      return f->table == nullptr ? nullptr : &f->common.header;
    }
    case PN_SET_OPERATION: {
      auto* s = clone_query<SetOperationNode>(c, n);
      // A set operation has nothing of its own to replace, as both of its operands lie in the
      // common part, under inner and right.
      return s == nullptr ? nullptr : &s->common.header;
    }
    default:
      if (n->kind >= JOIN_COMMA && n->kind <= JOIN_KEY_FULL) {
        auto* j = clone_query<JoinNode>(c, n);
        if (j == nullptr || !clone_list(c, reinterpret_cast<const JoinNode*>(n)->on_list, &j->on_list)) return nullptr;
        return &j->common.header;
      }
      // Statement bodies are never part of a stored query expression.
      bind_error(c, ERR_NO_MATCHING_OPERATOR);
      return nullptr;
  }
}

bool in_copy_filter(const BindContext* c, const void* table) {
  // Checked before the copy-all flag, so a name without a bound table is never replaced by a
  // reference, even when every table is wanted.
  if (table == nullptr) return false;
  if ((c->flags & BIND_CTX_COPY_ALL_TABLES) != 0) return true;
  for (const ListCell* l = c->copy_filter; l != nullptr; l = l->next) {
    if (l->element == table) return true;
  }
  return false;
}

// While copying as references: the reference that replaces a column of a filtered table,
// or null when the node is copied as it is (*failed tells an allocation failure apart).
ParseNode* copy_as_reference(BindContext* c, const ParseNode* n, bool* failed) {
  const NameNode* column = nullptr;
  ParseNode* target = nullptr;
  if (n->kind == PN_NAME) {
    column = reinterpret_cast<const NameNode*>(n);
    // The reference will point at the source node itself, not at a copy. The source tree must
    // therefore live at least as long as the copied expression.
    target = const_cast<ParseNode*>(n);
  } else if (n->kind == PN_QUALIFIED_NAME) {
    // A qualified name is judged by the name node it was resolved to. Without one, column stays
    // null and the node is copied in the ordinary way.
    column = reinterpret_cast<const QualifiedNameNode*>(n)->equivalent;
    target = column != nullptr ? const_cast<ParseNode*>(&column->header) : nullptr;
  } else if (n->kind == PN_COLUMN_REF) {
    // A reference already: the copy stands for the same item, when that item reads a
    // filtered table's column (any item, when every table is copied).
    auto* ref = reinterpret_cast<const NameNode*>(n);
    target = static_cast<ParseNode*>(ref->target);
    // The item may sit behind parentheses, a select item or further references, so the wrappers
    // are stripped to find the column. The new reference still points at the item itself, not at
    // the stripped column.
    ParseNode* behind = target != nullptr ? bind_strip_wrappers(target) : nullptr;
    bool wanted = (c->flags & BIND_CTX_COPY_ALL_TABLES) != 0 ||
                  (behind != nullptr && behind->kind == PN_NAME &&
                   in_copy_filter(c, reinterpret_cast<NameNode*>(behind)->bound_table));
    if (target == nullptr || !wanted) return nullptr;
    NameNode* copy = bind_make_select_item_reference(c, target, ref->qualifier, ref->name, true);
    *failed = copy == nullptr;
    return copy != nullptr ? &copy->header : nullptr;
  }
  // Variables and names no table answered are no column references.
  if (column == nullptr || (column->name_flags & 0x4) != 0 || !in_copy_filter(c, column->bound_table)) return nullptr;
  NameNode* copy = bind_make_select_item_reference(c, target, column->qualifier, column->name, true);
  *failed = copy == nullptr;
  return copy != nullptr ? &copy->header : nullptr;
}

}  // namespace

// Builds a PN_COLUMN_REF that takes its type and line from the target, so it can be used without
// being bound again. The target must not be null, since it is read at once; it is stored by
// pointer, while the qualifier and name are copied.
NameNode* bind_make_select_item_reference(BindContext* c, ParseNode* target, const char* qualifier, const char* name,
                                          bool by_name) {
  auto* n = static_cast<NameNode*>(bind_alloc(c, sizeof(NameNode), TAG_NAME_NODE));
  if (n == nullptr) return nullptr;
  n->header.kind = PN_COLUMN_REF;
  n->header.line = target->line;
  n->header.type_word = target->type_word;
  n->header.type_param = target->type_param;
  n->qualifier = bind_copy_text(c, qualifier);
  n->name = bind_copy_text(c, name);
  n->target = target;
  n->name_flags = 0x18 | (by_name ? NAME_BY_NAME : 0);
  // A null text is allowed and copies to null, so only a text that was given and came back null
  // counts as a failure.
  if ((qualifier != nullptr && n->qualifier == nullptr) || (name != nullptr && n->name == nullptr)) return nullptr;
  return n;
}

// Copies an expression while swapping columns of the chosen tables for references to the original
// items. The mode travels in the context, where bind_clone_node looks at every level, and both the
// flags and the filter are put back afterwards, also when the copy fails, so that later plain
// copies are not affected.
ParseNode* bind_copy_expression(BindContext* c, const ParseNode* node, bool all_tables, ListCell* filter) {
  uint32_t saved = c->flags;
  ListCell* saved_filter = c->copy_filter;
  c->flags |= BIND_CTX_COPY_REFERENCES;
  if (all_tables) c->flags |= BIND_CTX_COPY_ALL_TABLES;
  c->copy_filter = filter;
  ParseNode* copy = bind_clone_node(c, node);
  c->flags = saved;
  c->copy_filter = saved_filter;
  return copy;
}

// The one entry for copying a node of any kind; the clone helpers call back into it for their
// children. Null in gives null out with no error. For a non-null node, null means failure, and
// partly built copies are simply left to the statement heap.
ParseNode* bind_clone_node(BindContext* c, const ParseNode* n) {
  if (n == nullptr) return nullptr;
  // The recursion is as deep as the expression, so a deeply nested statement must end in an error
  // before the task's stack runs out.
  if (thr_stack_remaining() < BIND_STACK_RESERVE) {
    bind_error(c, ERR_STATEMENT_TOO_COMPLEX);
    return nullptr;
  }
  // The kind serves as an index into g_parse_node_kinds, so it must be within range before any
  // helper uses it.
  if (n->kind <= 0 || n->kind >= PN_KIND_COUNT) {
    bind_error(c, ERR_NO_MATCHING_OPERATOR);
    return nullptr;
  }
  if ((c->flags & BIND_CTX_COPY_REFERENCES) != 0) {
    bool failed = false;
    // Tried before the switch so that a column is replaced whole, wherever it stands in the tree.
    // A null reference with failed unset means that the ordinary copy goes ahead.
    if (ParseNode* reference = copy_as_reference(c, n, &failed); reference != nullptr || failed) return reference;
  }
  switch (n->kind) {
    case PN_SELECT_ITEM:
    case PN_CHECK:
      // These two kinds are given their operand count here, ahead of the choice by class further
      // down.
      return clone_operator(c, n, 2);
    case PN_QUALIFIED_NAME: {
      auto* from = reinterpret_cast<const QualifiedNameNode*>(n);
      auto* to = reinterpret_cast<QualifiedNameNode*>(clone_header(c, n, sizeof(QualifiedNameNode), TAG_QUALIFIED_NAME));
      if (to == nullptr || !clone_operand(c, from->left, &to->left) || !clone_operand(c, from->right, &to->right)) {
        return nullptr;
      }
      to->equivalent = nullptr;
      if (from->equivalent != nullptr) {
        // The resolved name is copied as well, so that the copy's equivalent is a node of its own
        // and unbound like the rest.
        to->equivalent = reinterpret_cast<NameNode*>(bind_clone_node(c, &from->equivalent->header));
        if (to->equivalent == nullptr) return nullptr;
      }
      return &to->header;
    }
    case PN_TABLE_REF: {
      TableRefNode* t = clone_table_ref(c, reinterpret_cast<const TableRefNode*>(n));
      return t == nullptr ? nullptr : &t->header;
    }
    case PN_NAME:
    case PN_COLUMN_REF:
    case PN_NAME_BOUND:
      return clone_name(c, reinterpret_cast<const NameNode*>(n));
    case PN_PARAMETER: {
      auto* p = reinterpret_cast<ParameterNode*>(clone_header(c, n, sizeof(ParameterNode), TAG_PARAMETER));
      if (p == nullptr) return nullptr;
      auto* from = reinterpret_cast<const ParameterNode*>(n);
      p->number = from->number;
      p->key = bind_copy_text(c, from->key);
      return &p->header;
    }
    case PN_INTEGER: {
      auto* i = reinterpret_cast<IntegerNode*>(clone_header(c, n, sizeof(IntegerNode), TAG_LEAF_NODE));
      if (i != nullptr) i->value = reinterpret_cast<const IntegerNode*>(n)->value;
      return i == nullptr ? nullptr : &i->header;
    }
    case PN_DECIMAL: {
      auto* from = reinterpret_cast<const DecimalNode*>(n);
      // The number has a variable length that is worked out from its own bytes, so the node is
      // allocated to fit exactly that many.
      size_t size = dec_size(from->bytes);
      auto* d = reinterpret_cast<DecimalNode*>(clone_header(c, n, offsetof(DecimalNode, bytes) + size, TAG_LEAF_NODE));
      if (d == nullptr) return nullptr;
      d->digits_and_sign = from->digits_and_sign;
      d->written = from->written;
      std::memcpy(d->bytes, from->bytes, size);
      return &d->header;
    }
    default:
      break;
  }
  switch (parse_node_class(n->kind)) {
    case PNC_UNARY: return clone_operator(c, n, 1);
    case PNC_BINARY: return clone_operator(c, n, 2);
    case PNC_TERNARY: return clone_operator(c, n, 3);
    case PNC_OPERAND_LIST: {
      // Only operand 0 is a node. Operand 1 is really a ListCell stored under a node pointer, so
      // it must go through clone_list; treated as a node, its first bytes would be misread as a
      // kind.
      ParseNode* copy = clone_operator(c, n, 1);
      if (copy == nullptr) return nullptr;
      ListCell* list = nullptr;
      if (!clone_list(c, reinterpret_cast<const ListCell*>(reinterpret_cast<const OperatorNode*>(n)->operand[1]), &list)) {
        return nullptr;
      }
      reinterpret_cast<OperatorNode*>(copy)->operand[1] = reinterpret_cast<ParseNode*>(list);
      return copy;
    }
    case PNC_TEXT: return clone_text(c, n);
    case PNC_LEAF: return clone_header(c, n, sizeof(ParseNode), TAG_LEAF_NODE);
    case PNC_CALL: {
      auto* from = reinterpret_cast<const FunctionCallNode*>(n);
      auto* to = reinterpret_cast<FunctionCallNode*>(clone_header(c, n, sizeof(FunctionCallNode), TAG_FUNCTION_CALL));
      if (to == nullptr) return nullptr;
      to->function_number = from->function_number;
      to->count = from->count;
      // Bit 0x20 is not carried over; the other call flags are kept.
      to->call_flags = from->call_flags & ~uint32_t(0x20);
      to->extra_form = nullptr;
      if (!clone_operand(c, from->function_name, &to->function_name) || !clone_list(c, from->arguments, &to->arguments)) {
        return nullptr;
      }
      if (from->extra_form != nullptr) {
        // The window's ordering is bound where the copy stands: it is copied as the
        // arguments are (a copy never shares a node that binding writes into).
        auto* w = static_cast<WindowClause*>(bind_alloc(c, sizeof(WindowClause), TAG_LIST_CELL));
        if (w == nullptr || !clone_list(c, bind_call_window_ordering(from), &w->ordering)) return nullptr;
        to->extra_form = w;
      }
      return &to->header;
    }
    case PNC_QUERY:
    case PNC_JOIN:
      return clone_query_node(c, n);
    default:
      bind_error(c, ERR_NO_MATCHING_OPERATOR);
      return nullptr;
  }
}

// Follows parentheses, select items, resolved qualified names and column references down to the
// expression they stand for. It changes nothing, and the result is a node of the same tree. A
// qualified name or reference that leads nowhere is returned itself; a wrapper with an empty
// operand gives null.
ParseNode* bind_strip_wrappers(ParseNode* node) {
  // The step limit ends the walk if references form a loop. In that case the node reached last is
  // returned, which may still be a wrapper.
  for (int guard = 0; node != nullptr && guard < 10000; ++guard) {
    switch (node->kind) {
      case 1:
      case PN_PAREN:
      case PN_SELECT_ITEM:
        node = reinterpret_cast<OperatorNode*>(node)->operand[0];
        break;
      case PN_QUALIFIED_NAME: {
        auto* q = reinterpret_cast<QualifiedNameNode*>(node);
        if (q->equivalent == nullptr) return node;
        node = &q->equivalent->header;
        break;
      }
      case PN_COLUMN_REF: {
        auto* n = reinterpret_cast<NameNode*>(node);
        if (n->target == nullptr) return node;
        node = static_cast<ParseNode*>(n->target);
        break;
      }
      default:
        return node;
    }
  }
  return node;
}

namespace {

bool lists_equal(BindContext* c, const ListCell* a, const ListCell* b, bool strict) {
  for (; a != nullptr && b != nullptr; a = a->next, b = b->next) {
    if (!bind_expressions_equal(c, static_cast<const ParseNode*>(a->element), static_cast<const ParseNode*>(b->element),
                                strict)) {
      return false;
    }
  }
  // Both lists must end together: after two equal pairs, a list of two against a list of three
  // leaves one cell over and is unequal.
  return a == nullptr && b == nullptr;
}

// Gives the comparison that holds once the operands are swapped. Other kinds map to themselves,
// which the caller relies on: it asks only when the kinds differ, so a kind without a mirror can
// never match.
int32_t mirrored(int32_t kind) {
  switch (kind) {
    case PN_GT: return PN_LT;
    case PN_LT: return PN_GT;
    case PN_GE: return PN_LE;
    case PN_LE: return PN_GE;
    default: return kind;
  }
}

bool texts_equal(const char* a, const char* b) {
  // Two absent texts are equal; an absent text and an empty one are not.
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

}  // namespace

// Compares structure, not meaning: apart from mirrored comparisons, operand order counts, so a + b
// and b + a are different. A false result can thus mean only that equality was not shown, while
// true means that the trees match after wrappers are stripped.
bool bind_expressions_equal(BindContext* c, const ParseNode* a, const ParseNode* b, bool strict) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  if (thr_stack_remaining() < BIND_STACK_RESERVE) return false;  // too deep to tell: not equal
  a = bind_strip_wrappers(const_cast<ParseNode*>(a));
  b = bind_strip_wrappers(const_cast<ParseNode*>(b));
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  auto* oa = reinterpret_cast<const OperatorNode*>(a);
  auto* ob = reinterpret_cast<const OperatorNode*>(b);
  if (a->kind != b->kind) {
    // a < b equals b > a
    return mirrored(a->kind) == b->kind && a->kind != b->kind && parse_node_class(a->kind) == PNC_BINARY &&
           bind_expressions_equal(c, oa->operand[0], ob->operand[1], strict) &&
           bind_expressions_equal(c, oa->operand[1], ob->operand[0], strict);
  }
  switch (a->kind) {
    case PN_DECIMAL: {
      auto* da = reinterpret_cast<const DecimalNode*>(a);
      auto* db = reinterpret_cast<const DecimalNode*>(b);
      // Decimals are compared by their stored bytes, so two encodings that differ are unequal even
      // if they stand for the same number.
      return dec_size(da->bytes) == dec_size(db->bytes) && std::memcmp(da->bytes, db->bytes, dec_size(da->bytes)) == 0;
    }
    case PN_INTEGER:
      return reinterpret_cast<const IntegerNode*>(a)->value == reinterpret_cast<const IntegerNode*>(b)->value;
    case PN_APPROX_TEXT:
    case PN_STRING_TEXT: {
      auto* ta = reinterpret_cast<const TextNode*>(a);
      auto* tb = reinterpret_cast<const TextNode*>(b);
      return ta->length == tb->length && std::memcmp(ta->text, tb->text, ta->length) == 0;
    }
    case PN_NAME:
    case PN_NAME_BOUND: {
      auto* na = reinterpret_cast<const NameNode*>(a);
      auto* nb = reinterpret_cast<const NameNode*>(b);
      // Once either name is bound, the spelling no longer matters: table, column handle and range
      // number must all agree. The range number keeps two uses of one table apart, and a bound
      // name never equals an unbound one. Only when both are unbound do the names and qualifiers
      // decide.
      if (na->bound_table != nullptr || nb->bound_table != nullptr) {
        return na->bound_table == nb->bound_table && na->column_handle == nb->column_handle &&
               na->range_number == nb->range_number;
      }
      return bind_names_equal(c, na->name, nb->name) &&
             (na->qualifier == nullptr ? nb->qualifier == nullptr
                                       : nb->qualifier != nullptr && bind_names_equal(c, na->qualifier, nb->qualifier));
    }
    default:
      break;
  }
  // For these kinds the node carries nothing more to compare, so the same kind is enough.
  if ((a->kind >= PN_NULL && a->kind <= 104) || a->kind == 118) return true;
  switch (parse_node_class(a->kind)) {
    case PNC_UNARY:
      return bind_expressions_equal(c, oa->operand[0], ob->operand[0], strict);
    case PNC_BINARY:
      return bind_expressions_equal(c, oa->operand[0], ob->operand[0], strict) &&
             bind_expressions_equal(c, oa->operand[1], ob->operand[1], strict);
    case PNC_TERNARY:
      return bind_expressions_equal(c, oa->operand[0], ob->operand[0], strict) &&
             bind_expressions_equal(c, oa->operand[1], ob->operand[1], strict) &&
             bind_expressions_equal(c, oa->operand[2], ob->operand[2], strict);
    case PNC_OPERAND_LIST:
      return bind_expressions_equal(c, oa->operand[0], ob->operand[0], strict) &&
             lists_equal(c, reinterpret_cast<const ListCell*>(oa->operand[1]),
                         reinterpret_cast<const ListCell*>(ob->operand[1]), strict);
    case PNC_CALL: {
      auto* fa = reinterpret_cast<const FunctionCallNode*>(a);
      auto* fb = reinterpret_cast<const FunctionCallNode*>(b);
      auto* na = reinterpret_cast<const NameNode*>(fa->function_name);
      auto* nb = reinterpret_cast<const NameNode*>(fb->function_name);
      bool same_function = fa->function_number == fb->function_number && na != nullptr && nb != nullptr &&
                           na->header.kind == nb->header.kind && texts_equal(na->name, nb->name);
      // Two windows are the same when they order by the same expressions the same way.
      const ListCell* wa = bind_call_window_ordering(fa);
      const ListCell* wb = bind_call_window_ordering(fb);
      // This loop compares only the cell values and stops at the shorter list. Differing lengths
      // and differing expressions are caught by the lists_equal call on wa and wb below.
      for (const ListCell *x = wa, *y = wb; x != nullptr && y != nullptr; x = x->next, y = y->next) {
        if (x->value != y->value) return false;
      }
      return same_function && (fa->call_flags & 1) == (fb->call_flags & 1) &&
             lists_equal(c, fa->arguments, fb->arguments, strict) && lists_equal(c, wa, wb, strict);
    }
    default:
      return false;
  }
}

// Works with an empty context, because bound names are compared by their binding alone without
// consulting it.
bool bind_bound_expressions_equal(const ParseNode* a, const ParseNode* b) {
  BindContext c{};
  return bind_expressions_equal(&c, a, b, false);
}

// Links the given operands without copying them, so they become part of the new node. The line
// comes from the left operand, or is 0 when there is none. No type is set here; the type fields
// stay zero.
ParseNode* bind_make_binary(BindContext* c, int32_t kind, ParseNode* left, ParseNode* right) {
  auto* n = static_cast<OperatorNode*>(
      bind_alloc(c, offsetof(OperatorNode, operand) + 2 * sizeof(ParseNode*), TAG_BINARY_NODE));
  if (n == nullptr) return nullptr;
  n->header.kind = kind;
  n->header.line = left != nullptr ? left->line : 0;
  n->operand[0] = left;
  n->operand[1] = right;
  return &n->header;
}

ParseNode* bind_make_unary(BindContext* c, int32_t kind, ParseNode* operand) {
  auto* n = static_cast<OperatorNode*>(bind_alloc(c, offsetof(OperatorNode, operand) + sizeof(ParseNode*), TAG_UNARY_NODE));
  if (n == nullptr) return nullptr;
  n->header.kind = kind;
  n->header.line = operand != nullptr ? operand->line : 0;
  n->operand[0] = operand;
  return &n->header;
}

IntegerNode* bind_make_int_literal(BindContext* c, int32_t value) {
  auto* n = static_cast<IntegerNode*>(bind_alloc(c, sizeof(IntegerNode), TAG_LEAF_NODE));
  if (n == nullptr) return nullptr;
  n->header.kind = PN_INTEGER;
  n->value = value;
  return n;
}

// Unlike bind_make_select_item_reference, this keeps the two text pointers as they are, so the
// texts must outlive the node. The result is an unbound PN_NAME.
NameNode* bind_make_name(BindContext* c, const char* qualifier, const char* name) {
  auto* n = static_cast<NameNode*>(bind_alloc(c, sizeof(NameNode), TAG_NAME_NODE));
  if (n == nullptr) return nullptr;
  n->header.kind = PN_NAME;
  n->qualifier = qualifier;
  n->name = name;
  n->name_flags = 0x18;
  return n;
}

// Joins two conditions, where null stands for no condition: with one missing, the other is
// returned as it is. Null with both given means that an allocation failed, and the error is then
// already posted.
ParseNode* bind_and_conditions(BindContext* c, ParseNode* a, ParseNode* b) {
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  // An OR is put in parentheses before it goes under the AND, so x OR y joined with z becomes (x
  // OR y) AND z. The wrapper does not disturb comparisons, since bind_strip_wrappers looks through
  // it.
  if (a->kind == PN_OR) a = bind_make_unary(c, PN_PAREN, a);
  if (b->kind == PN_OR) b = bind_make_unary(c, PN_PAREN, b);
  if (a == nullptr || b == nullptr) return nullptr;
  return bind_make_binary(c, PN_AND, a, b);
}
