// Name resolution: what each name of an expression stands for (a column of a table
// reference of the current block or an enclosing one, a select-list alias, a variable of
// the connection or the database), the table references of each block with their range
// numbers, and the uniqueness of exposed table names within a block.
#include <cstring>

#include "runtime/component_host.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "sql/bind_internal.h"
#include "values/type_codes.h"

// Two null names count as equal and a null never equals a real name. With a classifier its
// comparison decides, so equality may be looser than byte for byte; strcmp is only the fallback
// when the context has none.
bool bind_names_equal(const BindContext* c, const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return c->classifier != nullptr ? c->classifier->compare(a, b) == 0 : std::strcmp(a, b) == 0;
}

// A correlation name hides the table name: after FROM orders o only "o" matches. The result can be
// null, which bind_add_table_reference allows for.
const char* bind_exposed_name(const TableRefNode* ref) {
  return ref->correlation != nullptr ? ref->correlation : ref->table;
}

// Null is a normal answer here: references added without a BindTable carry slot -1. Callers must
// test the result before using it.
BindTable* bind_table_of(BindContext* c, const TableRefNode* ref) {
  if (ref->table_slot < 0 || c->tables == nullptr || ref->table_slot >= c->tables->count) return nullptr;
  return c->tables->entries[ref->table_slot];
}

namespace {

bool is_derived(const TableRefNode* ref) {
  return (ref->ref_flags & TREF_DERIVED) != 0 || (ref->bound.marks & TREF_MARK_BY_QUERY) != 0;
}

const char* alias_of(const ParseNode* item) {
  if (item == nullptr || item->kind != PN_SELECT_ITEM) return nullptr;
  const ParseNode* alias = reinterpret_cast<const OperatorNode*>(item)->operand[1];
  return alias == nullptr ? nullptr : reinterpret_cast<const TextNode*>(alias)->text;
}

// An unqualified name equal to an alias of the block's select list (other than the item
// being bound) becomes a reference to that item.
ParseNode* find_alias(BindContext* c, BindScope* scope, NameNode* node) {
  auto* q = reinterpret_cast<QuerySpecNode*>(scope->node);
  for (ListCell* cell = q->select_list; cell != nullptr; cell = cell->next) {
    auto* item = static_cast<ParseNode*>(cell->element);
    // Skipping the item being bound keeps an expression such as price * 2 AS price from resolving
    // to itself.
    if (item == scope->binding_item) continue;
    const char* alias = alias_of(item);
    if (alias != nullptr && bind_names_equal(c, alias, node->name)) {
      // The name node is rewritten in place to point at the item, and bind_node_name later follows
      // target. The item's type is copied at this moment, so a type given to the item afterwards
      // does not reach this node.
      node->header.kind = PN_COLUMN_REF;
      node->target = item;
      c->select_item_marker = 0;
      node->header.type_word = item->type_word;
      node->header.type_param = item->type_param;
      return item;
    }
  }
  return nullptr;
}

// Column `name` of a reference: its handle (views and derived tables: position from 1), or -1.
int32_t column_of(BindContext* c, TableRefNode* ref, const char* name) {
  // Two numbering schemes share one result: a position in column_names counts from 1, a BindTable
  // column from 0. Handle 0 is therefore a valid column, and a miss must be tested with < 0.
  if (is_derived(ref) || ref->bound.column_names != nullptr) {
    for (int32_t i = 0; i < ref->bound.column_count; ++i) {
      if (bind_names_equal(c, ref->bound.column_names[i], name)) return i + 1;
    }
    return -1;
  }
  BindTable* table = bind_table_of(c, ref);
  if (table == nullptr) return -1;
  int32_t count = table->column_count();
  for (int32_t i = 0; i < count; ++i) {
    if (bind_names_equal(c, table->column_name(i), name)) return i;
  }
  return -1;
}

TableRefNode* find_qualified_table(BindContext* c, BindScope* scope, NameNode* node) {
  for (TableRefNode* t = scope->first_table; t != nullptr; t = t->bound.next_in_block) {
    if (bind_table_matches(c, t, node->qualifier, node)) return t;
    // A null result has two meanings, told apart by the pending error: no table of that name here,
    // or a table whose owner does not match. Stopping at once keeps an owner mismatch from being
    // passed over by a later table.
    if (bind_error_pending()) return nullptr;
  }
  return nullptr;
}

}  // namespace

// False without an error means the exposed name differs and the search may go on. False with
// ERR_OWNER_MISMATCH pending means the name matched but the owner did not, so callers check
// bind_error_pending before trying elsewhere.
bool bind_table_matches(BindContext* c, TableRefNode* ref, const char* qualifier, const NameNode* node) {
  if (!bind_names_equal(c, bind_exposed_name(ref), qualifier)) return false;
  if (node == nullptr || node->owner == nullptr) return true;
  // A correlation name or derived table has no owner of its own, so with FROM orders o the name
  // joe.o.id is rejected even if joe owns orders.
  if (ref->correlation != nullptr || is_derived(ref)) {
    bind_error_text2(c, ERR_OWNER_MISMATCH, node->owner, bind_exposed_name(ref));
    return false;
  }
  const char* owner = ref->owner;
  // When the FROM list gave no owner, the real one is looked up by the table's owner id. Other
  // kinds of table leave it null, which counts as a mismatch below.
  if (owner == nullptr) {
    BindTable* table = bind_table_of(c, ref);
    if (table != nullptr && (table->kind() == BIND_TABLE_BASE || table->kind() == BIND_TABLE_VIEW)) {
      owner = c->catalog->user_name(table->owner_id());
    }
  }
  if (owner == nullptr || !bind_names_equal(c, owner, node->owner)) {
    bind_error_text2(c, ERR_OWNER_MISMATCH, node->owner, bind_exposed_name(ref));
    return false;
  }
  return true;
}

void bind_attach_column(BindContext* c, NameNode* node, int32_t handle, TableRefNode* ref) {
  node->bound_table = ref;
  node->range_number = ref->bound.range_number;
  node->column_handle = handle;
  bool linked = false;
  // The list is searched by node address, so binding the same node twice, as bind_dotted_name can
  // do, leaves a single entry.
  for (ListCell* cell = ref->bound.columns; cell != nullptr && !linked; cell = cell->next) linked = cell->element == node;
  if (!linked) ref->bound.columns = bind_list_append(c, ref->bound.columns, node);
  if (ref != c->single_table_scope) node->name_flags |= 0x1;
  // Filling in the qualifier makes a later binding of this node take the qualified path. The text
  // is shared with the reference, not copied.
  if (node->qualifier == nullptr && c->call_words[BIND_WORD_NO_EXPAND] == 0) node->qualifier = bind_exposed_name(ref);
}

// Searches the blocks from the innermost outward. Null with an error pending is a failure; null
// without one means no column was found, and bind_name then goes on to variables.
ParseNode* bind_find_column(BindContext* c, NameNode* node) {
  // In a stored default, '@' names the column the default is for.
  NameNode* target = c->default_target;
  // Taken only once the target itself is bound, because its handle and table are copied without a
  // search. Until then the name goes through the scopes like any other.
  if (target != nullptr && node->qualifier == nullptr && node->name != nullptr && node->name[0] == '@' &&
      target->bound_table != nullptr) {
    node->qualifier = target->qualifier;
    node->name = target->name;
    bind_attach_column(c, node, target->column_handle, static_cast<TableRefNode*>(target->bound_table));
    bind_apply_column_type(c, node);
    return &node->header;
  }
  for (BindScope* scope = c->current; scope != nullptr; scope = scope->outer) {
    // A block nested in an INSERT body does not see that body's tables. No error is raised, so the
    // name can still turn out to be a variable.
    if (scope != c->current && scope->node != nullptr && scope->node->kind == PN_INSERT_BODY) return nullptr;
    // Aliases are tried before the block's tables, so an alias spelled like a column wins. A
    // qualified name can't mean an alias and skips this.
    if (node->qualifier == nullptr && scope->node != nullptr && scope->node->kind == PN_QUERY_SPEC) {
      ParseNode* item = find_alias(c, scope, node);
      if (item != nullptr) return item;
    }
    BindScope* search = scope;
    if (node->qualifier != nullptr) {
      TableRefNode* found = nullptr;
      for (search = scope; search != nullptr && found == nullptr; search = search->outer) {
        found = find_qualified_table(c, search, node);
        if (bind_error_pending()) return nullptr;
        // Leaving here, before the loop's own step, keeps search on the scope that holds the
        // table; one step more would move it to the enclosing block.
        if (found != nullptr) break;
      }
      if (found == nullptr) {
        bind_error_text(c, ERR_CORRELATION_NOT_FOUND, node->qualifier);
        return nullptr;
      }
      // Every block from the current one up to, but not including, the owner of the table depends
      // on an outer row. A name in a third-level block that belongs to the outermost one marks two
      // blocks.
      for (BindScope* s = c->current; s != search; s = s->outer) s->flags |= SCOPE_CORRELATED;
    }
    TableRefNode* match = nullptr;
    int32_t handle = -1;
    // The scan goes on after a match because a second one must be reported: with column id in both
    // t1 and t2, a plain id is ambiguous. A match in this block also ends the search, so an inner
    // column hides an outer one of the same name.
    for (TableRefNode* t = search->first_table; t != nullptr; t = t->bound.next_in_block) {
      if (node->qualifier != nullptr && !bind_table_matches(c, t, node->qualifier, node)) continue;
      int32_t h = column_of(c, t, node->name);
      if (h < 0) continue;
      if (match != nullptr) {
        bind_error_text(c, ERR_AMBIGUOUS_COLUMN, node->name);
        return nullptr;
      }
      match = t;
      handle = h;
    }
    if (bind_error_pending()) return nullptr;
    if (match != nullptr) {
      bind_attach_column(c, node, handle, match);
      bind_apply_column_type(c, node);
      return &node->header;
    }
    if (node->qualifier != nullptr) return nullptr;  // the qualifier's table lacks the column
    // Only unqualified names get here. The block is marked before the search moves outward, so
    // each block passed on the way to a match carries the flag.
    scope->flags |= SCOPE_CORRELATED;
  }
  return nullptr;
}

// Here an unqualified name is taken as a table, not a column. Tables are matched by exposed name
// alone, nearest block first, without looking at an owner.
ParseNode* bind_table_column_name(BindContext* c, NameNode* node) {
  const char* table_name = node->qualifier != nullptr ? node->qualifier : node->name;
  TableRefNode* found = nullptr;
  for (BindScope* scope = c->current; scope != nullptr && found == nullptr; scope = scope->outer) {
    for (TableRefNode* t = scope->first_table; t != nullptr && found == nullptr; t = t->bound.next_in_block) {
      const char* exposed = bind_exposed_name(t);
      if (exposed != nullptr && table_name != nullptr && bind_names_equal(c, exposed, table_name)) found = t;
    }
  }
  if (found == nullptr) {
    bind_error_text(c, ERR_CORRELATION_NOT_FOUND, table_name != nullptr ? table_name : "?");
    return nullptr;
  }
  int32_t handle = -1;
  if (node->qualifier != nullptr) {
    handle = column_of(c, found, node->name);
    if (handle < 0) {
      bind_error_text(c, ERR_COLUMN_NOT_FOUND, node->name);
      return nullptr;
    }
  } else {
    // The table itself: it stands as a reference to its first column.
    const char* first = nullptr;
    // The handle follows the numbering of column_of: the first column is 1 in a list of names and
    // 0 in a BindTable.
    if (is_derived(found) || found->bound.column_names != nullptr) {
      if (found->bound.column_count > 0) first = found->bound.column_names[0], handle = 1;
    } else if (BindTable* table = bind_table_of(c, found); table != nullptr && table->column_count() > 0) {
      first = bind_copy_text(c, table->column_name(0));
      handle = 0;
    }
    if (first == nullptr) {
      bind_error_text(c, ERR_COLUMN_NOT_FOUND, node->name);
      return nullptr;
    }
    // The table name moves to the qualifier: orders, whose first column is id, becomes orders.id.
    // This waits until a column is found, so the error above still names the table.
    node->qualifier = node->name;
    node->name = first;
  }
  bind_attach_column(c, node, handle, found);
  bind_apply_column_type(c, node);
  return &node->header;
}

// The order decides which meaning wins. A qualified name tries the connection's variables before
// columns; an unqualified one tries aliases and columns, then variables of the connection, then of
// the catalog, then @@ globals.
ParseNode* bind_name(BindContext* c, NameNode* node) {
  if (node->name == nullptr) {
    bind_error(c, ERR_NO_MATCHING_OPERATOR);
    return nullptr;
  }
  BindColumnType type{};
  bool variable = false;
  // Asked first because bind_find_column raises an error for a qualifier that names no table,
  // which would end the search before variables were tried.
  if (node->qualifier != nullptr && c->connection != nullptr) {
    variable = c->connection->resolve_variable(node->name, node->qualifier, &type);
  }
  if (!variable) {
    ParseNode* found = bind_find_column(c, node);
    if (found != nullptr || bind_error_pending()) return found;
    if (node->qualifier == nullptr && c->connection != nullptr) {
      variable = c->connection->resolve_variable(node->name, nullptr, &type);
    }
    if (!variable && c->catalog != nullptr) variable = c->catalog->variable_by_name(node->name, &type);
  }
  int64_t global = 0;
  // The second character is read only when the first is '@', so an empty name is not read past its
  // terminator. The value is narrowed to 32 bits to fit TYPE_INT.
  if (!variable && node->qualifier == nullptr && node->name[0] == '@' && node->name[1] == '@' &&
      c->connection != nullptr && c->connection->global_integer(node->name, &global)) {
    // A global variable that is a constant of the statement: the node becomes its literal.
    node->header.kind = PN_INTEGER;
    reinterpret_cast<IntegerNode*>(node)->value = int32_t(global);
    bind_set_type(&node->header, TYPE_INT, 0);
    return &node->header;
  }
  if (!variable) {
    // An unknown unqualified name may be left for the caller to interpret. It gets the same 0x4
    // bit as a variable, but no type is set here; a qualified name is always an error.
    bool leave = (c->call_words[BIND_WORD_LEAVE_UNKNOWN] != 0 || (c->flags & BIND_CTX_FIRST_WORD) != 0) &&
                 node->qualifier == nullptr;
    if (!leave) {
      bind_error_text(c, ERR_COLUMN_NOT_FOUND, node->name);
      return nullptr;
    }
    node->name_flags |= 0x4;
    return &node->header;
  }
  node->name_flags |= 0x4;
  bind_set_type(&node->header, type.type_code, type.type_param);
  return &node->header;
}

// Returns ref when it was added to the block, the earlier reference when the change's target is
// named again, and null on failure. Callers should carry on with the returned reference, since ref
// may not be in the block's list.
TableRefNode* bind_add_table_reference(BindContext* c, BindTable* table, TableRefNode* ref) {
  int32_t slot = table != nullptr ? bind_table_list_add(c, table, ref) : -1;
  if (table != nullptr && slot < 0) return nullptr;
  ref->table_slot = slot;
  BindScope* scope = c->current;
  if (scope == nullptr) return nullptr;
  // A reference without an exposed name skips the duplicate check, as no name could lead to it.
  for (TableRefNode* t = bind_exposed_name(ref) != nullptr ? scope->first_table : nullptr; t != nullptr;
       t = t->bound.next_in_block) {
    if (t == ref || bind_exposed_name(t) == nullptr || !bind_names_equal(c, bind_exposed_name(t), bind_exposed_name(ref))) continue;
    // Two references under one name are one only where a change's target is named again
    // in its FROM list (DELETE FROM t FROM t); anywhere else, the same table listed twice
    // without correlation names is ambiguous.
    bool target_again = (t->bound.marks & TREF_MARK_CHANGE_TARGET) != 0 && (t->bound.ring == t || t->bound.ring == nullptr);
    if (t->table_slot != slot || (slot < 0 && !(is_derived(t) && is_derived(ref))) || slot < 0 || !target_again) {
      bind_error_text(c, ERR_TABLE_AMBIGUOUS, bind_exposed_name(ref));
      return nullptr;
    }
    // The same table under the same name: one ring of references.
    bool in_ring = false;
    for (TableRefNode* r = t->bound.ring; r != nullptr && r != t && !in_ring; r = r->bound.ring) in_ring = r == ref;
    if (!in_ring) {
      // ref is inserted after t, turning the ring t -> t into t -> ref -> t. Both share one range
      // number and ref stays out of the block's list; otherwise each column of the table would be
      // found twice and reported as ambiguous.
      ref->bound.ring = t->bound.ring != nullptr ? t->bound.ring : t;
      t->bound.ring = ref;
      ref->bound.range_number = t->bound.range_number;
    }
    return t;
  }
  ref->bound.next_in_block = nullptr;
  if (scope->last_table == nullptr) {
    scope->first_table = ref;
  } else {
    scope->last_table->bound.next_in_block = ref;
  }
  scope->last_table = ref;
  // A ring of one points to itself, the state the target_again test looks for.
  ref->bound.ring = ref;
  // Zero means no number yet, hence the increment before use. A number already given is kept.
  if (ref->bound.range_number == 0) ref->bound.range_number = ++c->range_counter;
  return ref;
}

namespace {

// Appends text to [*at, end); false when it does not fit (the terminator included).
bool put_text(char** at, char* end, const char* text) {
  size_t length = std::strlen(text);
  // Equality is refused to leave room for the terminator: with 5 bytes left, 4 characters fit and
  // 5 do not.
  if (length >= size_t(end - *at)) return false;
  std::memcpy(*at, text, length);
  *at += length;
  **at = '\0';
  return true;
}

bool put_dotted(char** at, char* end, const ParseNode* node, int depth) {
  // The depth limit bounds the recursion. A failure at any level can leave part of the text
  // written, which bind_dotted_text clears.
  if (node == nullptr || depth > 64) return false;
  if (node->kind == PN_QUALIFIED_NAME) {
    auto* q = reinterpret_cast<const QualifiedNameNode*>(node);
    return put_dotted(at, end, q->left, depth + 1) && put_text(at, end, (q->qflags & 0x2) != 0 ? ">>" : ".") &&
           put_dotted(at, end, q->right, depth + 1);
  }
  if (node->kind == PN_NAME || node->kind == PN_COLUMN_REF || node->kind == PN_NAME_BOUND) {
    auto* n = reinterpret_cast<const NameNode*>(node);
    if (n->qualifier != nullptr && !(put_text(at, end, n->qualifier) && put_text(at, end, "."))) return false;
    return n->name != nullptr && put_text(at, end, n->name);
  }
  if (node->kind == PN_NAME_TEXT) return put_text(at, end, reinterpret_cast<const TextNode*>(node)->text);
  return false;
}

}  // namespace

// On failure the buffer holds an empty string rather than a cut-off name, except with size 0,
// where it isn't touched.
bool bind_dotted_text(char* buffer, size_t size, const ParseNode* node) {
  if (size == 0) return false;
  char* at = buffer;
  *at = '\0';
  if (put_dotted(&at, buffer + size, node, 0)) return true;
  buffer[0] = '\0';
  return false;
}

// The name a node would show: an alias first, otherwise the name of the column beneath. Null means
// it has none, as for a computed expression without an alias.
const char* bind_node_name(BindContext* c, const ParseNode* node) {
  if (node == nullptr) return nullptr;
  switch (node->kind) {
    case PN_SELECT_ITEM: {
      const char* alias = alias_of(node);
      if (alias != nullptr) return alias;
      return bind_node_name(c, bind_strip_wrappers(const_cast<ParseNode*>(node)));
    }
    case PN_NAME:
    case PN_COLUMN_REF:
    case PN_NAME_BOUND: {
      auto* n = reinterpret_cast<const NameNode*>(node);
      // A reference made by find_alias takes the name of its select item, so the alias is
      // reported.
      if (node->kind == PN_COLUMN_REF && n->target != nullptr) return bind_node_name(c, static_cast<ParseNode*>(n->target));
      return n->name;
    }
    case PN_QUALIFIED_NAME: {
      auto* q = reinterpret_cast<const QualifiedNameNode*>(node);
      return q->equivalent != nullptr ? q->equivalent->name : nullptr;
    }
    default:
      return nullptr;
  }
}

namespace {

// Binds one candidate of a dotted name (its column-name form); true when it resolved
// without error. The candidate keeps its outer-reference bit as it was.
bool bind_candidate(BindContext* c, NameNode* candidate) {
  uint32_t outer = candidate->name_flags & 0x1;
  ParseNode* bound = bind_name(c, candidate);
  // bind_attach_column may have set the bit during the attempt; other flags it or bind_name set
  // are kept.
  candidate->name_flags = (candidate->name_flags & ~uint32_t(0x1)) | outer;
  return bound != nullptr && !bind_error_pending();
}

}  // namespace

ParseNode* bind_dotted_name(BindContext* c, QualifiedNameNode* node) {
  uint32_t saved = c->flags & BIND_CTX_FIRST_WORD;
  c->flags &= ~BIND_CTX_FIRST_WORD;  // an unresolved part is an error here
  bool external = c->connection != nullptr && c->connection->allows_external_names();
  NameNode* first_failed = nullptr;
  ParseNode* resolved = nullptr;
  // The longest qualifier first: a.b.c as column c of table a.b, then (when names may
  // reach members of external objects) column b of table a with member c, and so on.
  ParseNode* level = &node->header;
  for (int depth = 0; level != nullptr && resolved == nullptr && depth < 64; ++depth) {
    NameNode* candidate = nullptr;
    ParseNode* prefix = nullptr;
    if (level->kind == PN_QUALIFIED_NAME) {
      auto* q = reinterpret_cast<QualifiedNameNode*>(level);
      candidate = q->equivalent;
      prefix = q->left;
    } else if (level->kind == PN_NAME) {
      candidate = reinterpret_cast<NameNode*>(level);
    } else {
      break;
    }
    if (candidate != nullptr) {
      // For a.b.c the candidates are c in a.b, then b in a, then a alone. A level without a
      // candidate is passed over without counting as a failure.
      if (bind_candidate(c, candidate)) {
        resolved = level;
        break;
      }
      if (first_failed == nullptr) first_failed = candidate;
      // Without external names only the longest form is allowed, and its error stays pending as
      // the result. Otherwise the error must be cleared, because bind_candidate treats any pending
      // error as a failure of the next candidate.
      if (!external) break;
      err_clear();
    }
    level = prefix;
  }
  if (resolved == nullptr && external && !bind_error_pending()) {
    // Members of external objects: the first level the connection accepts.
    for (ParseNode* l = &node->header; l != nullptr && resolved == nullptr;) {
      char text[BIND_DOTTED_TEXT_SIZE];
      if (!bind_dotted_text(text, sizeof text, l)) {
        bind_error_text(c, ERR_NAME_TOO_LONG, "dotted name");
        break;
      }
      // The text is offered whole and then shortened from the right: "a.b.c", "a.b", "a". The 0x4
      // bit records which qualified level was accepted; a plain name gets no mark.
      if (c->connection->resolve_external_name(text)) {
        if (l->kind == PN_QUALIFIED_NAME) reinterpret_cast<QualifiedNameNode*>(l)->qflags |= 0x4;
        resolved = l;
        break;
      }
      l = l->kind == PN_QUALIFIED_NAME ? reinterpret_cast<QualifiedNameNode*>(l)->left : nullptr;
    }
  }
  if (resolved == nullptr && !bind_error_pending()) {
    // Reached when external names are allowed and nothing matched. The errors of the candidates
    // were cleared on the way, so the longest form is bound again to bring its message back.
    if (first_failed != nullptr) {
      bind_name(c, first_failed);  // reports why the longest form failed
      if (!bind_error_pending()) bind_error_text(c, ERR_COLUMN_NOT_FOUND, first_failed->name);
    } else {
      char text[BIND_DOTTED_TEXT_SIZE];
      if (bind_dotted_text(text, sizeof text, &node->header)) {
        bind_error_text(c, ERR_COLUMN_NOT_FOUND, text);
      } else {
        bind_error_text(c, ERR_NAME_TOO_LONG, "dotted name");
      }
    }
  }
  // Every path comes through here, so the bit cleared at the start is restored after success and
  // failure alike.
  c->flags |= saved;
  // The whole dotted node is returned even if only a prefix such as a.b was resolved, and a
  // pending error overrides a match.
  return bind_error_pending() || resolved == nullptr ? nullptr : &node->header;
}
