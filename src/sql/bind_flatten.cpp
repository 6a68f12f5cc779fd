// Block reshaping of the second stage: subqueries of IN and EXISTS predicates flattened
// into joins of their block, plain derived tables and views merged into it, redundant
// self-joins on a key and parents reached only through a foreign key removed, transitive
// predicates added, and one table under one exposed name made one reference.
//
// Soundness: a subquery is flattened only when it stands as a top-level conjunct of its
// block's WHERE and at most one of its rows can match each row of the block (every table
// of the subquery determined by a key whose columns the comparison and the subquery's own
// equalities fix); then the join returns each row of the block at most once, exactly when
// the predicate held. The form that needs duplicate removal afterwards is not built here.
// A derived table merges only into a block of comma joins (never null-extended). A
// self-join goes only when a key of the table equates both references column by column at
// the top level of a FROM with comma joins only; a parent only when every column read of it
// is the foreign key's. Transitive copies are implied by the conjunction they join, between
// operands of one type class. Column nodes are bound by pointer; the name checks only keep
// the printed text unambiguous.
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "runtime/error_codes.h"
#include "runtime/task.h"
#include "sql/bind_node_access.h"
#include "sql/bind_rewrite.h"
#include "values/type_codes.h"

namespace {

using bind_nodes::qc;
using bind_nodes::op;
using bind_nodes::is_join;
using bind_nodes::right_of;
using bind_nodes::stack_low;

using bind_nodes::strip_parens;

void collect_refs(ParseNode* from, std::vector<TableRefNode*>* out) {
  if (from == nullptr || stack_low()) return;
  if (from->kind == PN_FROM_ITEM) {
    if (reinterpret_cast<FromItemNode*>(from)->table != nullptr) out->push_back(reinterpret_cast<FromItemNode*>(from)->table);
    return;
  }
  if (!is_join(from->kind)) return;
  collect_refs(qc(from)->inner, out);
  collect_refs(right_of(from), out);
}

// The table references of a query and of every query nested in it.
void collect_nested_refs(ParseNode* n, std::vector<TableRefNode*>* out) {
  if (n == nullptr || stack_low()) return;
  if (n->kind == PN_SET_OPERATION) {
    collect_nested_refs(qc(n)->inner, out);
    if (qc(n)->inner != nullptr) collect_nested_refs(qc(qc(n)->inner)->right, out);
    return;
  }
  if (n->kind != PN_QUERY_SPEC) return;
  auto* q = reinterpret_cast<QuerySpecNode*>(n);
  ParseNode* from = q->common.inner;
  if (from != nullptr && from->kind == PN_GROUPING) from = qc(from)->inner;
  collect_refs(from, out);
  for (ListCell* l = q->body.subqueries; l != nullptr; l = l->next) collect_nested_refs(static_cast<ParseNode*>(l->element), out);
}

// Whether a query nested in the block has a table exposed under `ref`'s name: a column
// moved to `ref` would print there as that table's.
bool name_shadowed_below(BindContext* c, QuerySpecNode* b, const TableRefNode* ref) {
  std::vector<TableRefNode*> nested;
  for (ListCell* l = b->body.subqueries; l != nullptr; l = l->next) collect_nested_refs(static_cast<ParseNode*>(l->element), &nested);
  const char* name = bind_exposed_name(ref);
  for (TableRefNode* r : nested) {
    const char* other = bind_exposed_name(r);
    if (name == nullptr || other == nullptr || bind_names_equal(c, name, other)) return true;
  }
  return false;
}

bool inner_only(ParseNode* from) {
  if (from == nullptr || stack_low()) return false;
  if (from->kind == PN_FROM_ITEM) return true;
  if (from->kind != JOIN_COMMA && from->kind != JOIN_CROSS) return false;
  return inner_only(qc(from)->inner) && inner_only(right_of(from));
}

ParseNode* make_comma(BindContext* c, ParseNode* left, ParseNode* right) {
  auto* j = static_cast<JoinNode*>(bind_alloc(c, sizeof(JoinNode), TAG_JOIN));
  if (j == nullptr) return nullptr;
  j->common.header.kind = JOIN_COMMA;
  j->common.header.line = left->line;
  j->common.inner = left;
  qc(left)->right = right;
  qc(right)->right = nullptr;
  return &j->common.header;
}

// ---- result column names -------------------------------------------------------------------------

// A select item without an alias is named after the column it reads: a rewrite that
// changes that column keeps the name with an alias (clients and enclosing blocks read it).
using SelectNames = std::vector<std::pair<ListCell*, const char*>>;

void record_select_names(QuerySpecNode* b, SelectNames* out) {
  for (ListCell* l = b->select_list; l != nullptr; l = l->next) {
    auto* e = static_cast<ParseNode*>(l->element);
    if (e != nullptr && e->kind == PN_SELECT_ITEM) {
      if (op(e)->operand[1] != nullptr) continue;
      e = op(e)->operand[0];
    }
    if (e != nullptr && e->kind == PN_NAME && reinterpret_cast<NameNode*>(e)->name != nullptr) {
      out->push_back({l, reinterpret_cast<NameNode*>(e)->name});
    }
  }
}

bool restore_select_names(BindContext* c, const SelectNames& names) {
  for (const auto& [cell, name] : names) {
    auto* e = static_cast<ParseNode*>(cell->element);
    ParseNode* expr = e->kind == PN_SELECT_ITEM ? op(e)->operand[0] : e;
    if (expr != nullptr && expr->kind == PN_NAME && reinterpret_cast<NameNode*>(expr)->name != nullptr &&
        bind_names_equal(c, reinterpret_cast<NameNode*>(expr)->name, name)) {
      continue;
    }
    auto* item = static_cast<OperatorNode*>(
        bind_alloc(c, offsetof(OperatorNode, operand) + 3 * sizeof(ParseNode*), TAG_SELECT_ITEM));
    const char* alias = bind_copy_text(c, name);
    if (item == nullptr || alias == nullptr) return false;
    item->header.kind = PN_SELECT_ITEM;
    item->header.line = expr != nullptr ? expr->line : 0;
    item->operand[0] = expr;
    item->operand[1] = &text_node_of(alias)->header;
    cell->element = item;
  }
  return true;
}

// ---- subquery flattening ----------------------------------------------------------------------

bool plain_subquery(QuerySpecNode* s) {
  return s->common.header.kind == PN_QUERY_SPEC && s->common.ordering == nullptr && s->body.value == nullptr &&
         s->common.inner != nullptr && s->common.inner->kind != PN_GROUPING && s->second_flags == 0 &&
         s->into_list == nullptr && inner_only(s->common.inner);
}

using Ancestors = std::vector<ParseNode*>;  // FROM trees of the enclosing blocks

// Whether a table of S shares its exposed name with one the block or an enclosing block
// sees: printed, a name would then read as another table.
bool names_clash(BindContext* c, ParseNode* from_a, ParseNode* from_b, const Ancestors& ancestors) {
  std::vector<TableRefNode*> a;
  std::vector<TableRefNode*> b;
  collect_refs(from_a, &a);
  collect_refs(from_b, &b);
  for (ParseNode* f : ancestors) collect_refs(f, &a);
  for (TableRefNode* x : a) {
    for (TableRefNode* y : b) {
      const char* nx = bind_exposed_name(x);
      const char* ny = bind_exposed_name(y);
      if (nx == nullptr || ny == nullptr || bind_names_equal(c, nx, ny)) return true;
    }
  }
  return false;
}

ParseNode* select_expression(QuerySpecNode* s) {
  if (s->select_list == nullptr || s->select_list->next != nullptr) return nullptr;
  auto* item = static_cast<ParseNode*>(s->select_list->element);
  if (item != nullptr && item->kind == PN_SELECT_ITEM) item = op(item)->operand[0];
  return item;
}

// Joins S into B in place of the conjunct; `equality` (or null for EXISTS) joins B's list.
bool merge_subquery(BindContext* c, QuerySpecNode* b, QuerySpecNode* s, ParseNode* conjunct, ParseNode* equality) {
  ParseNode* from = b->common.inner;
  ParseNode* sub_from = s->common.inner;
  // Printed, a nested join or list keeps its own brackets.
  if (is_join(from->kind) && qc(from)->paren_count == 0) qc(from)->paren_count = 1;
  if (is_join(sub_from->kind) && qc(sub_from)->paren_count == 0) qc(sub_from)->paren_count = 1;
  ParseNode* joined = make_comma(c, from, sub_from);
  if (joined == nullptr) return false;
  b->common.inner = joined;
  b->common.conditions = bind_list_remove(b->common.conditions, conjunct);
  if (equality != nullptr) b->common.conditions = bind_list_append(c, b->common.conditions, equality);
  b->common.conditions = list_concat(b->common.conditions, s->common.conditions);
  s->common.conditions = nullptr;
  b->body.tables = list_concat(b->body.tables, s->body.tables);
  s->body.tables = nullptr;
  b->body.subqueries = bind_list_remove(b->body.subqueries, s);
  b->body.subqueries = list_concat(b->body.subqueries, s->body.subqueries);
  s->body.subqueries = nullptr;
  return !bind_error_pending();
}

bool flatten_block(BindContext* c, QuerySpecNode* b, const Ancestors& ancestors) {
  ParseNode* from = b->common.inner;
  if (from == nullptr || from->kind == PN_GROUPING) return false;
  bool changed = false;
  for (ListCell* l = b->common.conditions; l != nullptr;) {
    ListCell* next = l->next;
    auto* e = strip_parens(static_cast<ParseNode*>(l->element));
    ParseNode* outer = nullptr;
    QuerySpecNode* s = nullptr;
    if (e != nullptr && e->kind == PN_EQ) {
      ParseNode* q = strip_parens(op(e)->operand[1]);
      if (q != nullptr && q->kind == PN_SOME && op(q)->operand[0] != nullptr && op(q)->operand[0]->kind == PN_QUERY_SPEC) {
        s = reinterpret_cast<QuerySpecNode*>(op(q)->operand[0]);
        outer = op(e)->operand[0];
      }
    } else if (e != nullptr && e->kind == PN_EXISTS && op(e)->operand[0] != nullptr &&
               op(e)->operand[0]->kind == PN_QUERY_SPEC) {
      s = reinterpret_cast<QuerySpecNode*>(op(e)->operand[0]);
    }
    if (s == nullptr || !plain_subquery(s) || names_clash(c, b->common.inner, s->common.inner, ancestors)) {
      l = next;
      continue;
    }
    ParseNode* equality = nullptr;
    if (outer != nullptr) {
      ParseNode* selected = select_expression(s);
      // One row of S at most per value of the outer operand, compared without conversion.
      if (selected == nullptr || !key_same_type_class(outer, selected) || !key_tables_determined(c, s, selected, false)) {
        l = next;
        continue;
      }
      equality = bind_make_binary(c, PN_EQ, outer, selected);
      if (equality == nullptr) return changed;
    } else if (!key_tables_determined(c, s, nullptr, false)) {
      l = next;
      continue;
    }
    if (!merge_subquery(c, b, s, static_cast<ParseNode*>(l->element), equality)) return changed;
    changed = true;
    l = next;
  }
  return changed;
}

// ---- self-join elimination -----------------------------------------------------------------

// In a FROM of inner joins every condition list is one more conjunct of the block's
// filter: gathered into the block's list, the equalities between tables are seen at once.
void gather_inner_conditions(QuerySpecNode* b, ParseNode* node) {
  if (node == nullptr || stack_low()) return;
  b->common.conditions = list_concat(b->common.conditions, qc(node)->conditions);
  qc(node)->conditions = nullptr;
  if (is_join(node->kind)) {
    gather_inner_conditions(b, qc(node)->inner);
    gather_inner_conditions(b, right_of(node));
  }
}

bool same_column(const ParseNode* n, const TableRefNode* ref, int32_t handle) {
  n = bind_strip_wrappers(const_cast<ParseNode*>(n));
  if (n == nullptr || n->kind != PN_NAME) return false;
  auto* name = reinterpret_cast<const NameNode*>(n);
  return (name->name_flags & 0x4) == 0 && name->bound_table == ref && name->column_handle == handle;
}

bool equated_pair(ListCell* conditions, const TableRefNode* p, int32_t ph, const TableRefNode* q, int32_t qh) {
  for (ListCell* l = conditions; l != nullptr; l = l->next) {
    auto* e = strip_parens(static_cast<ParseNode*>(l->element));
    if (e == nullptr || e->kind != PN_EQ) continue;
    if ((same_column(op(e)->operand[0], p, ph) && same_column(op(e)->operand[1], q, qh)) ||
        (same_column(op(e)->operand[0], q, qh) && same_column(op(e)->operand[1], p, ph))) {
      return true;
    }
  }
  return false;
}

bool equated(ListCell* conditions, const TableRefNode* p, const TableRefNode* q, int32_t handle) {
  for (ListCell* l = conditions; l != nullptr; l = l->next) {
    auto* e = strip_parens(static_cast<ParseNode*>(l->element));
    if (e == nullptr || e->kind != PN_EQ) continue;
    if ((same_column(op(e)->operand[0], p, handle) && same_column(op(e)->operand[1], q, handle)) ||
        (same_column(op(e)->operand[0], q, handle) && same_column(op(e)->operand[1], p, handle))) {
      return true;
    }
  }
  return false;
}

// Takes the FROM item of `ref` out of an inner-join tree: its sibling takes the parent's
// place; the conditions of both go to `lost`.
bool remove_item(ParseNode** link, TableRefNode* ref, ListCell** lost) {
  ParseNode* node = *link;
  if (node == nullptr || !is_join(node->kind)) return false;
  ParseNode* left = qc(node)->inner;
  ParseNode* right = right_of(node);
  for (int side = 0; side < 2; ++side) {
    ParseNode* item = side == 0 ? left : right;
    ParseNode* sibling = side == 0 ? right : left;
    if (item->kind == PN_FROM_ITEM && reinterpret_cast<FromItemNode*>(item)->table == ref) {
      *lost = list_concat(*lost, qc(node)->conditions);
      *lost = list_concat(*lost, qc(item)->conditions);
      qc(sibling)->right = qc(node)->right;
      qc(sibling)->paren_count = uint16_t(qc(sibling)->paren_count + qc(node)->paren_count);
      *link = sibling;
      return true;
    }
  }
  // Keep the sibling links: the left operand's right link is the right operand.
  ParseNode* new_left = left;
  if (remove_item(&new_left, ref, lost)) {
    qc(node)->inner = new_left;
    qc(new_left)->right = right;
    return true;
  }
  ParseNode* new_right = right;
  if (remove_item(&new_right, ref, lost)) {
    qc(left)->right = new_right;
    qc(new_right)->right = nullptr;
    return true;
  }
  return false;
}

// Which of two references of one table to drop when a key equates them: one that came
// from a merged view or derived table goes first. A cursor over an updatable top block may
// update through either reference it names itself, so there only a merged one goes.
TableRefNode* self_join_drop(TableRefNode* p, TableRefNode* q, bool top_updatable) {
  if ((p->bound.marks & TREF_MARK_MERGED) != 0) return p;
  if ((q->bound.marks & TREF_MARK_MERGED) != 0 || !top_updatable) return q;
  return nullptr;
}

// Whether the reference is a change's target or a table whose column an UPDATE assigns:
// such a reference is what the change writes, and is never the one a rewrite drops.
bool written(const TableRefNode* ref) {
  if ((ref->bound.marks & TREF_MARK_CHANGE_TARGET) != 0) return true;
  for (const ListCell* l = ref->bound.columns; l != nullptr; l = l->next) {
    if ((static_cast<const NameNode*>(l->element)->name_flags & 0x2) != 0) return true;
  }
  return false;
}

// `change`: the block is a DELETE's body, whose target (and only it) may stand in a pair:
// it is kept and the other reference goes.
bool eliminate_self_joins(BindContext* c, QuerySpecNode* b, bool top_updatable, bool change = false) {
  if (b->common.inner == nullptr || !inner_only(b->common.inner)) return false;
  gather_inner_conditions(b, b->common.inner);
  std::vector<TableRefNode*> refs;
  collect_refs(b->common.inner, &refs);
  for (size_t i = 0; i < refs.size(); ++i) {
    for (size_t j = i + 1; j < refs.size(); ++j) {
      TableRefNode* p = refs[i];
      TableRefNode* q = refs[j];
      if (p->table_slot < 0 || p->table_slot != q->table_slot) continue;
      if (((p->bound.marks | q->bound.marks) & TREF_MARK_BY_QUERY) != 0) continue;
      const bool p_written = written(p);
      const bool q_written = written(q);
      if ((p_written || q_written) && (!change || (p_written && q_written))) continue;
      BindTable* table = bind_table_of(c, p);
      if (table == nullptr || table->kind() != BIND_TABLE_BASE) continue;
      int32_t columns[64];
      int32_t count = 0;
      bool qualifies = false;
      for (int32_t k = 0; k < 1024 && !qualifies && table->unique_key(k, columns, 64, &count); ++k) {
        if (count <= 0 || count > 64) continue;
        qualifies = true;
        for (int32_t h = 0; h < count && qualifies; ++h) qualifies = equated(b->common.conditions, p, q, columns[h]);
      }
      if (!qualifies) continue;
      TableRefNode* drop = p_written ? q : q_written ? p : self_join_drop(p, q, top_updatable);
      if (drop == nullptr) continue;
      if (drop == p) std::swap(p, q);  // p is kept, q goes
      if (name_shadowed_below(c, b, p)) continue;
      ListCell* lost = nullptr;
      ParseNode* from = b->common.inner;
      if (!remove_item(&from, q, &lost)) continue;
      b->common.inner = from;
      qc(from)->right = nullptr;
      b->common.conditions = list_concat(b->common.conditions, lost);
      // Every column of the removed reference now names the kept one: the key says both
      // references stand for the same row.
      for (ListCell* l = q->bound.columns; l != nullptr; l = l->next) {
        auto* name = static_cast<NameNode*>(l->element);
        name->bound_table = p;
        name->range_number = p->bound.range_number;
        name->qualifier = bind_exposed_name(p);
      }
      p->bound.columns = list_concat(p->bound.columns, q->bound.columns);
      q->bound.columns = nullptr;
      b->body.tables = bind_list_remove(b->body.tables, q);
      return true;
    }
  }
  return false;
}

// ---- joins reached only through a foreign key ------------------------------------------------

bool integer_column(BindContext* c, TableRefNode* ref, int32_t handle) {
  BindTable* t = bind_table_of(c, ref);
  BindColumnType type{};
  if (t == nullptr || !t->column_type(handle, &type)) return false;
  switch (type.type_code) {
    case TYPE_SMALLINT: case TYPE_INT: case TYPE_TINYINT: case TYPE_BIGINT: case TYPE_UNSIGNED_INT:
    case TYPE_UNSIGNED_SMALLINT: case TYPE_UNSIGNED_BIGINT: case TYPE_UNSIGNED_INT_ALT:
      return true;
    default:
      return false;
  }
}

// Whether the handles are, as a set, one of the table's keys.
bool is_key(BindTable* table, const int32_t* handles, int32_t count) {
  int32_t columns[64];
  int32_t n = 0;
  for (int32_t k = 0; k < 1024 && table->unique_key(k, columns, 64, &n); ++k) {
    if (n != count) continue;
    bool all = true;
    for (int32_t i = 0; i < n && all; ++i) {
      bool found = false;
      for (int32_t j = 0; j < count && !found; ++j) found = handles[j] == columns[i];
      all = found;
    }
    if (all) return true;
  }
  return false;
}

// A parent P joined to a child Q through Q's foreign key, when the block reads nothing of
// P but the key's columns, adds nothing but the filter "Q's key columns are not NULL": each
// such child row has exactly one parent. Integer key columns only, so that a value equal to
// the key is the key (no collation or conversion in between).
bool eliminate_key_joins(BindContext* c, QuerySpecNode* b, bool top_updatable) {
  if (b->common.inner == nullptr || !inner_only(b->common.inner)) return false;
  gather_inner_conditions(b, b->common.inner);
  std::vector<TableRefNode*> refs;
  collect_refs(b->common.inner, &refs);
  for (TableRefNode* p : refs) {
    for (TableRefNode* q : refs) {
      // The parent P goes, never what a change writes; the child Q may be a change's target.
      if (p == q || ((p->bound.marks | q->bound.marks) & TREF_MARK_BY_QUERY) != 0 || written(p)) continue;
      // In an updatable top block only a parent a merged view or derived table brought goes.
      if (top_updatable && (p->bound.marks & TREF_MARK_MERGED) == 0) continue;
      BindTable* parent = bind_table_of(c, p);
      BindTable* child = bind_table_of(c, q);
      if (parent == nullptr || child == nullptr || parent->kind() != BIND_TABLE_BASE || child->kind() != BIND_TABLE_BASE) {
        continue;
      }
      int32_t columns[64];
      int32_t referenced[64];
      BindTable::ForeignKey key{};
      for (int32_t k = 0; k < 1024 && child->foreign_key(k, &key, columns, referenced, 64); ++k) {
        if (key.referenced != parent->table_record() || key.count <= 0 || key.count > 64) continue;
        if (!is_key(parent, referenced, key.count)) continue;
        bool ok = true;
        for (int32_t i = 0; i < key.count && ok; ++i) {
          ok = integer_column(c, p, referenced[i]) && integer_column(c, q, columns[i]) &&
               equated_pair(b->common.conditions, p, referenced[i], q, columns[i]);
        }
        for (ListCell* l = p->bound.columns; l != nullptr && ok; l = l->next) {
          auto* name = static_cast<NameNode*>(l->element);
          bool in_key = false;
          for (int32_t i = 0; i < key.count && !in_key; ++i) in_key = name->column_handle == referenced[i];
          ok = in_key;
        }
        if (!ok || name_shadowed_below(c, b, q)) continue;
        ListCell* lost = nullptr;
        ParseNode* from = b->common.inner;
        SelectNames names;
        record_select_names(b, &names);
        if (!remove_item(&from, p, &lost)) continue;
        b->common.inner = from;
        qc(from)->right = nullptr;
        b->common.conditions = list_concat(b->common.conditions, lost);
        for (ListCell* l = p->bound.columns; l != nullptr; l = l->next) {
          auto* name = static_cast<NameNode*>(l->element);
          int32_t i = 0;
          while (i < key.count && referenced[i] != name->column_handle) ++i;
          name->bound_table = q;
          name->range_number = q->bound.range_number;
          name->column_handle = columns[i];
          name->name = child->column_name(columns[i]);
          name->qualifier = bind_exposed_name(q);
        }
        q->bound.columns = list_concat(q->bound.columns, p->bound.columns);
        p->bound.columns = nullptr;
        b->body.tables = bind_list_remove(b->body.tables, p);
        if (!restore_select_names(c, names)) return false;
        // The join's equalities now compare the child's column with itself: at a search
        // position that is the test that it is not NULL.
        b->common.conditions = pred_simplify_list(c, b->common.conditions, PRED_SEARCH);
        return true;
      }
    }
  }
  return false;
}

// ---- transitive predicates ------------------------------------------------------------------

struct Column {
  const NameNode* name;
  ParseNode* node;
};

const NameNode* block_column(ParseNode* n, const std::vector<TableRefNode*>& refs) {
  n = n != nullptr ? bind_strip_wrappers(n) : nullptr;
  if (n == nullptr || n->kind != PN_NAME) return nullptr;
  auto* name = reinterpret_cast<const NameNode*>(n);
  if ((name->name_flags & 0x4) != 0 || name->bound_table == nullptr) return nullptr;
  for (TableRefNode* r : refs) {
    if (r == name->bound_table) return name;
  }
  return nullptr;
}

bool same_name(const NameNode* a, const NameNode* b) {
  return a->bound_table == b->bound_table && a->column_handle == b->column_handle;
}

// A value fixed for the block: a literal, a parameter, a variable, an outer column.
bool fixed_value(ParseNode* n, const std::vector<TableRefNode*>& refs) {
  n = n != nullptr ? strip_parens(bind_strip_wrappers(n)) : nullptr;
  if (n == nullptr) return false;
  switch (n->kind) {
    case PN_INTEGER: case PN_DECIMAL: case PN_STRING_TEXT: case PN_PARAMETER:
      return true;
    case PN_NAME: {
      auto* name = reinterpret_cast<const NameNode*>(n);
      if ((name->name_flags & 0x4) != 0) return name->bound_table == nullptr;
      return name->bound_table != nullptr && block_column(n, refs) == nullptr;
    }
    default:
      return false;
  }
}

bool transitive_block(BindContext* c, QuerySpecNode* b) {
  ParseNode* from = b->common.inner;
  ListCell** list = &b->common.conditions;
  if (from != nullptr && from->kind == PN_GROUPING) {
    list = &qc(from)->conditions;
    from = qc(from)->inner;
  }
  if (from == nullptr || *list == nullptr) return false;
  std::vector<TableRefNode*> refs;
  collect_refs(from, &refs);
  // Classes of columns equal to each other, from the top-level equalities.
  std::vector<std::vector<Column>> classes;
  auto class_of = [&](const NameNode* n) -> int {
    for (size_t i = 0; i < classes.size(); ++i) {
      for (const Column& m : classes[i]) {
        if (same_name(m.name, n)) return int(i);
      }
    }
    return -1;
  };
  for (ListCell* l = *list; l != nullptr; l = l->next) {
    auto* e = strip_parens(static_cast<ParseNode*>(l->element));
    if (e == nullptr || e->kind != PN_EQ || !key_same_type_class(op(e)->operand[0], op(e)->operand[1])) continue;
    const NameNode* a = block_column(op(e)->operand[0], refs);
    const NameNode* z = block_column(op(e)->operand[1], refs);
    if (a == nullptr || z == nullptr || same_name(a, z)) continue;
    int ca = class_of(a);
    int cz = class_of(z);
    if (ca >= 0 && ca == cz) continue;
    if (ca < 0 && cz < 0) {
      classes.push_back({{a, op(e)->operand[0]}, {z, op(e)->operand[1]}});
    } else if (ca >= 0 && cz < 0) {
      classes[size_t(ca)].push_back({z, op(e)->operand[1]});
    } else if (ca < 0) {
      classes[size_t(cz)].push_back({a, op(e)->operand[0]});
    } else {
      for (const Column& m : classes[size_t(cz)]) classes[size_t(ca)].push_back(m);
      classes.erase(classes.begin() + cz);
    }
  }
  if (classes.empty()) return false;
  std::vector<ParseNode*> added;
  for (ListCell* l = *list; l != nullptr; l = l->next) {
    auto* e = strip_parens(static_cast<ParseNode*>(l->element));
    if (e == nullptr || e->kind < PN_EQ || e->kind > PN_LT) continue;
    for (int side = 0; side < 2; ++side) {
      const NameNode* column = block_column(op(e)->operand[side], refs);
      ParseNode* other = op(e)->operand[1 - side];
      if (column == nullptr || !fixed_value(other, refs) || !key_same_type_class(op(e)->operand[side], other)) continue;
      int k = class_of(column);
      if (k < 0) continue;
      for (const Column& m : classes[size_t(k)]) {
        if (same_name(m.name, column) || !key_same_type_class(m.node, op(e)->operand[side])) continue;
        ParseNode* a = bind_copy_bound_expression(c, m.node);
        ParseNode* v = bind_copy_bound_expression(c, other);
        if (a == nullptr || v == nullptr) continue;
        ParseNode* copy = side == 0 ? bind_make_binary(c, e->kind, a, v) : bind_make_binary(c, e->kind, v, a);
        if (copy == nullptr) return false;
        bool present = false;
        for (ListCell* o = *list; o != nullptr && !present; o = o->next) {
          present = bind_expressions_equal(c, static_cast<ParseNode*>(o->element), copy, false);
        }
        for (ParseNode* x : added) present = present || bind_expressions_equal(c, x, copy, false);
        if (!present) added.push_back(copy);
      }
    }
  }
  // The implied equalities between members of a class (a few per member).
  for (const std::vector<Column>& members : classes) {
    for (size_t i = 0; i + 1 < members.size(); ++i) {
      int count = 0;
      for (size_t j = i + 1; j < members.size() && count < 5; ++j) {
        if (members[i].name->bound_table == members[j].name->bound_table) continue;
        if (!key_same_type_class(members[i].node, members[j].node)) continue;
        ParseNode* a = bind_copy_bound_expression(c, members[i].node);
        ParseNode* z = bind_copy_bound_expression(c, members[j].node);
        if (a == nullptr || z == nullptr) continue;
        ParseNode* eq = bind_make_binary(c, PN_EQ, a, z);
        if (eq == nullptr) return false;
        bool present = false;
        for (ListCell* o = *list; o != nullptr && !present; o = o->next) {
          present = bind_expressions_equal(c, static_cast<ParseNode*>(o->element), eq, false);
        }
        for (ParseNode* x : added) present = present || bind_expressions_equal(c, x, eq, false);
        if (!present) {
          added.push_back(eq);
          ++count;
        }
      }
    }
  }
  for (ParseNode* x : added) *list = bind_list_append(c, *list, x);
  return !added.empty() && !bind_error_pending();
}

bool reshape_tree(BindContext* c, ParseNode* node, bool top, Ancestors* ancestors);
bool merge_derived_tables(BindContext* c, QuerySpecNode* b, const Ancestors& ancestors);

// A derived table's or view's query sees no names of the blocks around it.
// A query of the block's subquery list (`listed`) was reshaped from there, under the
// block's names (which only keeps more of it as it is).
bool reshape_from(BindContext* c, ParseNode* from, const ListCell* listed) {
  Ancestors none;
  if (from == nullptr || stack_low()) return false;
  if (from->kind == PN_FROM_ITEM) {
    TableRefNode* t = reinterpret_cast<FromItemNode*>(from)->table;
    ParseNode* query = t == nullptr ? nullptr
                       : t->bound.view_query != nullptr ? t->bound.view_query
                                                        : static_cast<ParseNode*>(t->derived_query);
    return query != nullptr && !bind_in_subquery_list(listed, query) && reshape_tree(c, query, false, &none);
  }
  if (from->kind == PN_GROUPING) return reshape_from(c, qc(from)->inner, listed);
  if (!is_join(from->kind)) return false;
  bool a = reshape_from(c, qc(from)->inner, listed);
  bool b = reshape_from(c, right_of(from), listed);
  return a || b;
}

bool reshape_tree(BindContext* c, ParseNode* node, bool top, Ancestors* ancestors) {
  if (node == nullptr || stack_low() || bind_error_pending()) return false;
  if (node->kind == PN_SET_OPERATION) {
    bool a = reshape_tree(c, qc(node)->inner, false, ancestors);
    bool b = qc(node)->inner != nullptr && reshape_tree(c, qc(qc(node)->inner)->right, false, ancestors);
    return a || b;
  }
  if (node->kind != PN_QUERY_SPEC) return false;
  auto* q = reinterpret_cast<QuerySpecNode*>(node);
  bool changed = false;
  ancestors->push_back(q->common.inner);
  for (ListCell* l = q->body.subqueries; l != nullptr; l = l->next) {
    changed = reshape_tree(c, static_cast<ParseNode*>(l->element), false, ancestors) || changed;
  }
  ancestors->pop_back();
  changed = reshape_from(c, q->common.inner, q->body.subqueries) || changed;
  for (int round = 0; round < 32; ++round) {
    bool any = merge_derived_tables(c, q, *ancestors);
    any = flatten_block(c, q, *ancestors) || any;
    // A cursor over an updatable top block may update through either reference it names.
    const bool top_updatable = top && (q->bind_flags & SCOPE_UPDATABLE) != 0;
    any = eliminate_self_joins(c, q, top_updatable) || any;
    any = eliminate_key_joins(c, q, top_updatable) || any;
    any = transitive_block(c, q) || any;
    if (!any || bind_error_pending()) break;
    changed = true;
  }
  return changed;
}

// ---- derived tables and views merged into their block -------------------------------------------

ParseNode* derived_select(QuerySpecNode* q, int32_t handle) {
  int32_t i = 1;  // a derived table's columns are numbered from 1
  for (ListCell* l = q->select_list; l != nullptr; l = l->next, ++i) {
    if (i != handle) continue;
    auto* item = static_cast<ParseNode*>(l->element);
    return item != nullptr && item->kind == PN_SELECT_ITEM ? op(item)->operand[0] : item;
  }
  return nullptr;
}

const NameNode* plain_select_column(ParseNode* e) {
  e = e != nullptr ? bind_strip_wrappers(e) : nullptr;
  if (e == nullptr || e->kind != PN_NAME) return nullptr;
  auto* n = reinterpret_cast<const NameNode*>(e);
  return (n->name_flags & 0x4) == 0 && n->bound_table != nullptr ? n : nullptr;
}

bool holds_call_or_query(const ParseNode* n) {
  if (n == nullptr || stack_low()) return true;
  switch (parse_node_class(n->kind)) {
    case PNC_QUERY: case PNC_JOIN: case PNC_CALL: case PNC_OTHER: return true;
    case PNC_UNARY:
      return n->kind == PN_EXISTS || n->kind == PN_SOME || n->kind == PN_ALL ||
             holds_call_or_query(reinterpret_cast<const OperatorNode*>(n)->operand[0]);
    case PNC_BINARY:
      return holds_call_or_query(reinterpret_cast<const OperatorNode*>(n)->operand[0]) ||
             holds_call_or_query(reinterpret_cast<const OperatorNode*>(n)->operand[1]);
    case PNC_TERNARY:
      for (int i = 0; i < 3; ++i) {
        const ParseNode* o = reinterpret_cast<const OperatorNode*>(n)->operand[i];
        if (o != nullptr && holds_call_or_query(o)) return true;
      }
      return false;
    case PNC_OPERAND_LIST: {
      if (holds_call_or_query(reinterpret_cast<const OperatorNode*>(n)->operand[0])) return true;
      for (auto* l = reinterpret_cast<const ListCell*>(reinterpret_cast<const OperatorNode*>(n)->operand[1]); l != nullptr;
           l = l->next) {
        if (holds_call_or_query(static_cast<const ParseNode*>(l->element))) return true;
      }
      return false;
    }
    case PNC_WRAPPER:
      // A select item is what its expression is (a derived table's sub-query column was
      // taken for a plain one, and its copy into the block failed, leaving the block's
      // select item empty).
      if (n->kind == PN_SELECT_ITEM) return holds_call_or_query(reinterpret_cast<const OperatorNode*>(n)->operand[0]);
      return n->kind != PN_QUALIFIED_NAME;
    default:
      return false;
  }
}

// Visits (and with `replace`, rewrites) the columns of D in an expression of the block:
// each column standing for an expression becomes a bracketed copy of it. Subqueries are
// not entered.
ParseNode* visit_derived_columns(BindContext* c, ParseNode* n, TableRefNode* d, QuerySpecNode* q, bool replace,
                                 std::vector<const NameNode*>* seen) {
  if (n == nullptr || stack_low()) return n;
  if (n->kind == PN_NAME) {
    auto* name = reinterpret_cast<NameNode*>(n);
    if (name->bound_table != d) return n;
    seen->push_back(name);
    ParseNode* e = derived_select(q, name->column_handle);
    if (!replace || e == nullptr || plain_select_column(e) != nullptr) return n;
    ParseNode* copy = bind_copy_bound_expression(c, e);
    return copy != nullptr ? bind_make_unary(c, PN_PAREN, copy) : nullptr;
  }
  if (n->kind == PN_SELECT_ITEM) {
    op(n)->operand[0] = visit_derived_columns(c, op(n)->operand[0], d, q, replace, seen);
    return op(n)->operand[0] != nullptr ? n : nullptr;
  }
  switch (parse_node_class(n->kind)) {
    case PNC_UNARY:
    case PNC_BINARY:
    case PNC_TERNARY: {
      if (n->kind == PN_EXISTS || n->kind == PN_SOME || n->kind == PN_ALL) return n;
      int count = parse_node_class(n->kind) == PNC_UNARY ? 1 : parse_node_class(n->kind) == PNC_BINARY ? 2 : 3;
      for (int i = 0; i < count; ++i) {
        if (op(n)->operand[i] == nullptr) continue;
        op(n)->operand[i] = visit_derived_columns(c, op(n)->operand[i], d, q, replace, seen);
        if (op(n)->operand[i] == nullptr) return nullptr;
      }
      return n;
    }
    case PNC_OPERAND_LIST: {
      op(n)->operand[0] = visit_derived_columns(c, op(n)->operand[0], d, q, replace, seen);
      if (op(n)->operand[0] == nullptr) return nullptr;
      for (auto* l = reinterpret_cast<ListCell*>(op(n)->operand[1]); l != nullptr; l = l->next) {
        l->element = visit_derived_columns(c, static_cast<ParseNode*>(l->element), d, q, replace, seen);
        if (l->element == nullptr) return nullptr;
      }
      return n;
    }
    case PNC_CALL:
      for (ListCell* l = reinterpret_cast<FunctionCallNode*>(n)->arguments; l != nullptr; l = l->next) {
        l->element = visit_derived_columns(c, static_cast<ParseNode*>(l->element), d, q, replace, seen);
        if (l->element == nullptr) return nullptr;
      }
      for (ListCell* l = bind_call_window_ordering(reinterpret_cast<FunctionCallNode*>(n)); l != nullptr; l = l->next) {
        l->element = visit_derived_columns(c, static_cast<ParseNode*>(l->element), d, q, replace, seen);
        if (l->element == nullptr) return nullptr;
      }
      return n;
    default:
      return n;
  }
}

// Every expression list of a block without grouping whose FROM holds only comma joins.
void block_lists(QuerySpecNode* b, ParseNode* from, std::vector<ListCell*>* out) {
  if (from == b->common.inner) {
    out->push_back(b->select_list);
    out->push_back(b->common.conditions);
    out->push_back(b->common.ordering);
  }
  if (from == nullptr) return;
  out->push_back(qc(from)->conditions);
  if (is_join(from->kind)) {
    block_lists(b, qc(from)->inner, out);
    block_lists(b, right_of(from), out);
  }
}

bool visit_block(BindContext* c, QuerySpecNode* b, TableRefNode* d, QuerySpecNode* q, bool replace,
                 std::vector<const NameNode*>* seen) {
  std::vector<ListCell*> lists;
  block_lists(b, b->common.inner, &lists);
  for (ListCell* list : lists) {
    for (ListCell* l = list; l != nullptr; l = l->next) {
      l->element = visit_derived_columns(c, static_cast<ParseNode*>(l->element), d, q, replace, seen);
      if (l->element == nullptr) return false;
    }
  }
  return true;
}

bool replace_item(ParseNode** link, const TableRefNode* ref, ParseNode* replacement) {
  ParseNode* node = *link;
  if (node == nullptr || stack_low()) return false;
  if (node->kind == PN_FROM_ITEM) {
    if (reinterpret_cast<FromItemNode*>(node)->table != ref) return false;
    qc(replacement)->right = qc(node)->right;
    *link = replacement;
    return true;
  }
  if (!is_join(node->kind)) return false;
  ParseNode* left = qc(node)->inner;
  ParseNode* right = right_of(node);
  if (replace_item(&left, ref, replacement)) {
    qc(node)->inner = left;
    qc(left)->right = right;
    return true;
  }
  if (replace_item(&right, ref, replacement)) {
    qc(left)->right = right;
    qc(right)->right = nullptr;
    return true;
  }
  return false;
}

// A derived table (or view) whose query is a plain block of comma joins, in a block of
// comma joins, becomes part of the block: its tables join the FROM, its condition the
// WHERE, and its columns the expressions they stand for.
bool merge_derived_tables(BindContext* c, QuerySpecNode* b, const Ancestors& ancestors) {
  if (b->common.inner == nullptr || b->common.inner->kind == PN_GROUPING || !inner_only(b->common.inner)) return false;
  std::vector<TableRefNode*> refs;
  collect_refs(b->common.inner, &refs);
  for (TableRefNode* d : refs) {
    // What a change writes stays the table it names.
    if (written(d)) continue;
    ParseNode* query = d->bound.view_query != nullptr ? d->bound.view_query : static_cast<ParseNode*>(d->derived_query);
    if (query == nullptr || query->kind != PN_QUERY_SPEC) continue;
    auto* q = reinterpret_cast<QuerySpecNode*>(query);
    if ((q->body.body_flags & 0x1) != 0 || q->body.value != nullptr || q->second_flags != 0 || q->common.ordering != nullptr ||
        q->into_list != nullptr || q->common.inner == nullptr || q->common.inner->kind == PN_GROUPING ||
        !inner_only(q->common.inner) || q->common.paren_count > 1) {
      continue;
    }
    bool plain = true;
    for (ListCell* l = q->select_list; l != nullptr && plain; l = l->next) {
      plain = l->element != nullptr && !holds_call_or_query(static_cast<ParseNode*>(l->element));
    }
    if (!plain) continue;
    // Names: the derived query's tables must not read as tables the block already sees.
    std::vector<TableRefNode*> inner_refs;
    collect_refs(q->common.inner, &inner_refs);
    std::vector<TableRefNode*> visible;
    for (TableRefNode* r : refs) {
      if (r != d) visible.push_back(r);
    }
    for (ParseNode* f : ancestors) collect_refs(f, &visible);
    // A subquery of the block may read a column of D, which will name an inner table: its
    // own tables must not share that name.
    for (ListCell* l = b->body.subqueries; l != nullptr; l = l->next) {
      if (l->element != q) collect_nested_refs(static_cast<ParseNode*>(l->element), &visible);
    }
    bool clash = false;
    for (TableRefNode* x : inner_refs) {
      for (TableRefNode* y : visible) {
        const char* nx = bind_exposed_name(x);
        const char* ny = bind_exposed_name(y);
        clash = clash || nx == nullptr || ny == nullptr || bind_names_equal(c, nx, ny);
      }
    }
    if (clash) continue;
    // Every column of D standing for an expression must be one the block's own lists read.
    std::vector<const NameNode*> seen;
    if (!visit_block(c, b, d, q, false, &seen)) continue;
    bool reachable = true;
    for (ListCell* l = d->bound.columns; l != nullptr && reachable; l = l->next) {
      auto* name = static_cast<const NameNode*>(l->element);
      if (name->bound_table != d || plain_select_column(derived_select(q, name->column_handle)) != nullptr) continue;
      bool found = false;
      for (const NameNode* s : seen) found = found || s == name;
      reachable = found;
    }
    if (!reachable) continue;
    seen.clear();
    SelectNames names;
    record_select_names(b, &names);
    if (!visit_block(c, b, d, q, true, &seen)) return false;  // only an allocation fails here
    for (ListCell* l = d->bound.columns; l != nullptr; l = l->next) {
      auto* name = static_cast<NameNode*>(l->element);
      const NameNode* column = plain_select_column(derived_select(q, name->column_handle));
      if (column == nullptr || name->bound_table != d) continue;
      auto* target = static_cast<TableRefNode*>(column->bound_table);
      name->bound_table = target;
      name->range_number = column->range_number;
      name->column_handle = column->column_handle;
      name->name = column->name;
      name->qualifier = column->qualifier != nullptr ? column->qualifier : bind_exposed_name(target);
      name->header.type_word = column->header.type_word;
      name->header.type_param = column->header.type_param;
      target->bound.columns = bind_list_append(c, target->bound.columns, name);
    }
    ParseNode* replacement = q->common.inner;
    if (is_join(replacement->kind) && qc(replacement)->paren_count == 0) qc(replacement)->paren_count = 1;
    ParseNode* from = b->common.inner;
    // D's FROM item, whose conditions join the block's.
    ParseNode* item = nullptr;
    std::vector<ParseNode*> stack{from};
    while (!stack.empty() && item == nullptr) {
      ParseNode* n = stack.back();
      stack.pop_back();
      if (n == nullptr) continue;
      if (n->kind == PN_FROM_ITEM && reinterpret_cast<FromItemNode*>(n)->table == d) item = n;
      if (is_join(n->kind)) {
        stack.push_back(qc(n)->inner);
        stack.push_back(right_of(n));
      }
    }
    if (item == nullptr || !replace_item(&from, d, replacement)) return false;
    b->common.inner = from;
    qc(from)->right = nullptr;
    b->common.conditions = list_concat(b->common.conditions, qc(item)->conditions);
    b->common.conditions = list_concat(b->common.conditions, q->common.conditions);
    q->common.conditions = nullptr;
    b->body.tables = bind_list_remove(b->body.tables, d);
    for (ListCell* l = q->body.tables; l != nullptr; l = l->next) {
      static_cast<TableRefNode*>(l->element)->bound.marks |= TREF_MARK_MERGED;
    }
    b->body.tables = list_concat(b->body.tables, q->body.tables);
    b->body.subqueries = bind_list_remove(b->body.subqueries, q);
    b->body.subqueries = list_concat(b->body.subqueries, q->body.subqueries);
    q->body.tables = nullptr;
    q->body.subqueries = nullptr;
    // EXISTS's lone all-columns item, left as written, may be qualified by D's name, which
    // names no table now: EXISTS reads no column, so it becomes the plain form.
    if (b->select_list != nullptr && b->select_list->next == nullptr) {
      auto* star = static_cast<NameNode*>(b->select_list->element);
      const char* exposed = bind_exposed_name(d);
      if (star != nullptr && star->header.kind == PN_NAME &&
          (star->name == nullptr || std::strcmp(star->name, "*") == 0) && (star->name_flags & 0x4) != 0 && star->qualifier != nullptr &&
          exposed != nullptr && bind_names_equal(c, star->qualifier, exposed)) {
        star->qualifier = nullptr;
      }
    }
    return restore_select_names(c, names) && !bind_error_pending();
  }
  return false;
}

// ---- one table under one exposed name --------------------------------------------------------

bool on_comma_path(ParseNode* from, const TableRefNode* ref) {
  if (from == nullptr || stack_low()) return false;
  if (from->kind == PN_FROM_ITEM) return reinterpret_cast<FromItemNode*>(from)->table == ref;
  if (from->kind != JOIN_COMMA && from->kind != JOIN_CROSS) return false;
  return on_comma_path(qc(from)->inner, ref) || on_comma_path(right_of(from), ref);
}

bool in_ring(const TableRefNode* a, const TableRefNode* b) {
  int guard = 0;
  for (const TableRefNode* r = a->bound.ring; r != nullptr && r != a && guard < 100000; r = r->bound.ring, ++guard) {
    if (r == b) return true;
  }
  return false;
}

// References of one table under one exposed name are one reference: the later ones go,
// when every one of them is joined by commas only (anything else is error 410).
bool merge_rings_block(BindContext* c, QuerySpecNode* b) {
  ParseNode** link = &b->common.inner;
  if (*link != nullptr && (*link)->kind == PN_GROUPING) link = &qc(*link)->inner;
  std::vector<TableRefNode*> refs;
  collect_refs(*link, &refs);
  for (size_t i = 0; i < refs.size(); ++i) {
    for (size_t j = i + 1; j < refs.size(); ++j) {
      if (!in_ring(refs[i], refs[j])) continue;
      if (!on_comma_path(*link, refs[i]) || !on_comma_path(*link, refs[j])) {
        bind_error_text(c, ERR_TABLE_NOT_REACHABLE, bind_exposed_name(refs[j]));
        return false;
      }
      ListCell* lost = nullptr;
      ParseNode* from = *link;
      if (!remove_item(&from, refs[j], &lost)) {
        bind_error_text(c, ERR_TABLE_NOT_REACHABLE, bind_exposed_name(refs[j]));
        return false;
      }
      *link = from;
      qc(from)->right = nullptr;
      ListCell** conditions = link == &b->common.inner ? &b->common.conditions : &qc(b->common.inner)->conditions;
      *conditions = list_concat(*conditions, lost);
      for (ListCell* l = refs[j]->bound.columns; l != nullptr; l = l->next) {
        static_cast<NameNode*>(l->element)->bound_table = refs[i];
      }
      refs[i]->bound.columns = list_concat(refs[i]->bound.columns, refs[j]->bound.columns);
      refs[j]->bound.columns = nullptr;
      b->body.tables = bind_list_remove(b->body.tables, refs[j]);
      refs.erase(refs.begin() + std::ptrdiff_t(j));
      --j;
    }
  }
  return true;
}

bool merge_rings_tree(BindContext* c, ParseNode* node) {
  if (node == nullptr || stack_low()) return !bind_error_pending();
  if (node->kind == PN_SET_OPERATION) {
    return merge_rings_tree(c, qc(node)->inner) && (qc(node)->inner == nullptr || merge_rings_tree(c, qc(qc(node)->inner)->right));
  }
  if (node->kind != PN_QUERY_SPEC) return true;
  auto* q = reinterpret_cast<QuerySpecNode*>(node);
  for (ListCell* l = q->body.subqueries; l != nullptr; l = l->next) {
    if (!merge_rings_tree(c, static_cast<ParseNode*>(l->element))) return false;
  }
  return merge_rings_block(c, q);
}

}  // namespace

bool bind_merge_table_rings(BindContext* c, ParseNode* node) { return merge_rings_tree(c, node); }

bool bind_reshape_blocks(BindContext* c, ParseNode* node, bool top_may_update, ParseNode* enclosing_from) {
  Ancestors ancestors;
  if (enclosing_from != nullptr) ancestors.push_back(enclosing_from);
  return reshape_tree(c, node, top_may_update, &ancestors);
}

bool bind_reduce_change(BindContext* c, ParseNode* body) {
  if (body == nullptr || stack_low() || bind_error_pending()) return false;
  QueryCommon* common = nullptr;
  BodyBlock* block = nullptr;
  const bool is_delete = body->kind == PN_DELETE_BODY;
  if (body->kind == PN_UPDATE_BODY) {
    auto* u = reinterpret_cast<UpdateBodyNode*>(body);
    if (u->cursor != nullptr) return false;
    common = &u->common;
    block = &u->body;
  } else if (is_delete) {
    auto* d = reinterpret_cast<DeleteBodyNode*>(body);
    if (d->cursor != nullptr) return false;
    common = &d->common;
    block = &d->body;
  } else {
    return false;
  }
  if (common->inner == nullptr) return false;
  // A change's ordering names its FROM tree's tables as written: with one, no table of the
  // tree goes (no merge, no removal); flattening only adds tables that match each row at
  // most once, and placing conditions moves no table, so the ordering stays exact.
  const bool ordered = common->ordering != nullptr;
  // The passes read a block's FROM tree, conditions, tables and subqueries (and a select
  // list, which a change has not): the body lends them to a block for the passes' time.
  QuerySpecNode view{};
  view.common.header.kind = PN_QUERY_SPEC;
  view.common.inner = common->inner;
  view.common.conditions = common->conditions;
  view.body.tables = block->tables;
  view.body.subqueries = block->subqueries;
  // An UPDATE's SET values read the merged columns as a select list does:
  // the values are lent as one, and taken back as values (never as named select items).
  std::vector<ListCell> values;
  if (body->kind == PN_UPDATE_BODY) {
    for (ListCell* l = reinterpret_cast<UpdateBodyNode*>(body)->assignments; l != nullptr; l = l->next) {
      auto* pair = static_cast<ParseNode*>(l->element);
      if (pair != nullptr && pair->kind == PN_ASSIGN_TARGET && op(pair)->operand[1] != nullptr) {
        values.push_back(ListCell{nullptr, op(pair)->operand[1], 0});
      }
    }
    for (size_t i = 0; i + 1 < values.size(); ++i) values[i].next = &values[i + 1];
    view.select_list = values.empty() ? nullptr : values.data();
  }
  const Ancestors none;
  bool changed = false;
  for (int round = 0; !ordered && round < 32 && !bind_error_pending() && merge_derived_tables(c, &view, none); ++round) {
    changed = true;
  }
  if (body->kind == PN_UPDATE_BODY) {
    size_t i = 0;
    for (ListCell* l = reinterpret_cast<UpdateBodyNode*>(body)->assignments; l != nullptr; l = l->next) {
      auto* pair = static_cast<ParseNode*>(l->element);
      if (pair == nullptr || pair->kind != PN_ASSIGN_TARGET || op(pair)->operand[1] == nullptr) continue;
      auto* value = static_cast<ParseNode*>(values[i++].element);
      if (value != nullptr && value->kind == PN_SELECT_ITEM) value = op(value)->operand[0];
      op(pair)->operand[1] = value;
    }
  }
  if (flatten_block(c, &view, none)) {
    changed = true;
    if (!bind_error_pending()) transitive_block(c, &view);
  }
  for (int round = 0; !ordered && round < 32 && !bind_error_pending() && eliminate_key_joins(c, &view, false); ++round) {
    changed = true;
  }
  for (int round = 0; !ordered && is_delete && round < 32 && !bind_error_pending() && eliminate_self_joins(c, &view, false, true);
       ++round) {
    changed = true;
  }
  // A WHERE condition naming one derived table or view left in the FROM tree is copied
  // into it (it stays in the WHERE list too), as in a query block.
  if (!bind_error_pending() && oj_push_into_derived_block(c, &view.common.header)) changed = true;
  // Then, as in a query block, a WHERE condition naming one table expression that no outer
  // join null-extends moves to it, and a join's conditions move down to the operand where
  // they can be tested (never into a null-supplying side): the same rows are changed.
  if (!bind_error_pending() && bind_place_conditions_at_tables(&view.common.header)) changed = true;
  common->inner = view.common.inner;
  common->conditions = view.common.conditions;
  block->tables = view.body.tables;
  block->subqueries = view.body.subqueries;
  return changed && !bind_error_pending();
}
