// Normal forms of search conditions: a condition whose branches repeat a predicate, as in
// (a = 1 AND b = 2) OR (a = 1 AND c = 3), is converted between disjunctive and conjunctive
// form so that the shared predicate stands as a conjunct of its own. Candidates are found
// cheaply with bitmap signatures of the (table, column) pairs and tables the leaves name;
// a measure bounds clauses x distinct terms before anything is distributed.
//
// Kleene's three-valued logic is a distributive lattice, so distribution, absorption of
// subsumed clauses, duplicate terms and the merging of IN lists of one disjunction keep the
// truth value of the condition on every row. A distribution that would outgrow its budget
// is abandoned, never truncated: a normal form with clauses dropped is another condition.
#include <set>
#include <vector>

#include "runtime/task.h"
#include "sql/bind_node_access.h"
#include "sql/bind_rewrite.h"

namespace {

using bind_nodes::op;

using bind_nodes::strip_parens;

constexpr uint64_t kGolden = 0x9E3779B9u;
constexpr uint32_t NF_UNSUITABLE = 0x1;
constexpr int32_t NF_CONJUNCTIVE = 64;
constexpr int32_t NF_DISJUNCTIVE = 128;

// 256-bit signature with its collision count.
struct Signature {
  uint8_t bytes[32] = {};
  uint16_t collisions = 0;
  void set(uint32_t position) {
    position %= 256;
    uint32_t index = position < 16 ? 0 : position / 8 - 1;
    uint8_t bit = uint8_t(1u << (position % 8));
    if ((bytes[index] & bit) != 0) ++collisions;
    bytes[index] |= bit;
  }
};

struct Signatures {
  Signature pairs;
  Signature tables;
  uint32_t flags = 0;
};

bool opaque_leaf(const ParseNode* n);

void signature_walk(const ParseNode* n, Signatures* s) {
  if (n == nullptr || thr_stack_remaining() < BIND_STACK_RESERVE) {
    s->flags |= NF_UNSUITABLE;
    return;
  }
  ParseNode* column = bind_strip_wrappers(const_cast<ParseNode*>(n));
  if (column != nullptr && (column->kind == PN_NAME || column->kind == PN_COLUMN_WRAPPER || column->kind == PN_NAME_BOUND)) {
    auto* name = reinterpret_cast<const NameNode*>(column);
    if (name->bound_table != nullptr) {
      uint64_t t = uint32_t(name->range_number);
      uint64_t sum = t + uint32_t(name->column_handle);  // the carry stays in the high word
      s->pairs.set(uint32_t(((sum * kGolden) >> 8) % 256));
      if (t != 0) s->tables.set(uint32_t(((t * kGolden) >> 8) % 256));
    } else if ((name->name_flags & 0x4) != 0 && name->name != nullptr) {
      uint32_t h = 0;
      for (const char* p = name->name; *p != '\0'; ++p) h = (h & ~0x3FFu) ^ (h << 6) ^ uint32_t(int32_t(int8_t(*p)));
      s->pairs.set(h % 256);
    }
    return;
  }
  switch (parse_node_class(n->kind)) {
    case PNC_UNARY:
      signature_walk(reinterpret_cast<const OperatorNode*>(n)->operand[0], s);
      return;
    case PNC_BINARY:
      for (int i = 0; i < 2; ++i) {
        const ParseNode* o = reinterpret_cast<const OperatorNode*>(n)->operand[i];
        if (o != nullptr) signature_walk(o, s);
      }
      return;
    case PNC_TERNARY:
      for (int i = 0; i < 3; ++i) {
        const ParseNode* o = reinterpret_cast<const OperatorNode*>(n)->operand[i];
        if (o != nullptr) signature_walk(o, s);
      }
      return;
    case PNC_OPERAND_LIST: {
      signature_walk(reinterpret_cast<const OperatorNode*>(n)->operand[0], s);
      auto* l = reinterpret_cast<const ListCell*>(reinterpret_cast<const OperatorNode*>(n)->operand[1]);
      for (; l != nullptr; l = l->next) signature_walk(static_cast<const ParseNode*>(l->element), s);
      return;
    }
    default:
      return;
  }
}

// Subqueries, routine calls and anything we do not know stay out of conversion: their terms
// would be copied, and a copy is a second evaluation.
bool opaque_leaf(const ParseNode* n) {
  if (n == nullptr) return true;
  switch (parse_node_class(n->kind)) {
    case PNC_QUERY: case PNC_JOIN: case PNC_CALL: case PNC_OTHER:
      return true;
    case PNC_UNARY:
      return n->kind == PN_EXISTS || n->kind == PN_SOME || n->kind == PN_ALL ||
             opaque_leaf(reinterpret_cast<const OperatorNode*>(n)->operand[0]);
    case PNC_BINARY: {
      auto* o = reinterpret_cast<const OperatorNode*>(n);
      return (o->operand[0] != nullptr && opaque_leaf(o->operand[0])) ||
             (o->operand[1] != nullptr && opaque_leaf(o->operand[1]));
    }
    case PNC_TERNARY: {
      auto* o = reinterpret_cast<const OperatorNode*>(n);
      for (int i = 0; i < 3; ++i) {
        if (o->operand[i] != nullptr && opaque_leaf(o->operand[i])) return true;
      }
      return false;
    }
    case PNC_OPERAND_LIST: {
      auto* o = reinterpret_cast<const OperatorNode*>(n);
      if (opaque_leaf(o->operand[0])) return true;
      for (auto* l = reinterpret_cast<const ListCell*>(o->operand[1]); l != nullptr; l = l->next) {
        if (opaque_leaf(static_cast<const ParseNode*>(l->element))) return true;
      }
      return false;
    }
    case PNC_WRAPPER:
      return n->kind != PN_QUALIFIED_NAME;
    default:
      return false;
  }
}

// Signatures of the leaves of a logical tree (through AND, OR and parentheses).
void logic_leaves(ParseNode* n, Signatures* s) {
  n = strip_parens(n);
  if (n == nullptr) return;
  if ((n->kind == PN_AND || n->kind == PN_OR) && thr_stack_remaining() >= BIND_STACK_RESERVE) {
    logic_leaves(op(n)->operand[0], s);
    logic_leaves(op(n)->operand[1], s);
    return;
  }
  if (opaque_leaf(n)) s->flags |= NF_UNSUITABLE;
  signature_walk(n, s);
}

bool signature_qualifies(const Signatures& s, int table_threshold) {
  return (s.flags & NF_UNSUITABLE) == 0 && (s.pairs.collisions > 0 || s.tables.collisions >= table_threshold);
}

void split(ParseNode* n, int32_t kind, std::vector<ParseNode*>* out) {
  n = strip_parens(n);
  if (n == nullptr) return;
  if (n->kind == kind && thr_stack_remaining() >= BIND_STACK_RESERVE) {
    split(op(n)->operand[0], kind, out);
    split(op(n)->operand[1], kind, out);
    return;
  }
  out->push_back(n);
}

using Clause = std::vector<ParseNode*>;

struct Conversion {
  BindContext* c;
  int32_t mode;
  std::vector<Clause> clauses;
};

int32_t clause_kind(int32_t mode) { return mode == NF_CONJUNCTIVE ? PN_OR : PN_AND; }
int32_t join_kind(int32_t mode) { return mode == NF_CONJUNCTIVE ? PN_AND : PN_OR; }

bool same_term(BindContext* c, ParseNode* a, ParseNode* b) { return bind_expressions_equal(c, a, b, true); }

void flatten(Conversion* v, ParseNode* predicate) {
  std::vector<ParseNode*> parts;
  split(predicate, join_kind(v->mode), &parts);
  v->clauses.clear();
  for (ParseNode* p : parts) {
    Clause clause;
    std::vector<ParseNode*> terms;
    split(p, clause_kind(v->mode), &terms);
    for (ParseNode* t : terms) {
      bool seen = false;
      for (ParseNode* u : clause) seen = seen || same_term(v->c, u, t);
      if (!seen) clause.push_back(t);
    }
    v->clauses.push_back(clause);
  }
}

bool measure(Conversion* v) {
  std::vector<ParseNode*> distinct;
  int shared = 0;
  int total = 0;
  for (const Clause& clause : v->clauses) {
    for (ParseNode* t : clause) {
      bool present = false;
      for (ParseNode* d : distinct) present = present || same_term(v->c, d, t);
      if (present) ++shared;
      else distinct.push_back(t);
    }
  }
  int count = 0;
  for (const Clause& clause : v->clauses) {
    ++count;
    if (int64_t(count) * int64_t(distinct.size()) > 1000) return false;
    total += int(clause.size());
  }
  if (total > 8) return shared >= 2;
  return v->mode == NF_DISJUNCTIVE || shared >= 1;
}

bool clause_contains(BindContext* c, const Clause& clause, ParseNode* t) {
  for (ParseNode* u : clause) {
    if (same_term(c, u, t)) return true;
  }
  return false;
}

bool subset(BindContext* c, const Clause& a, const Clause& b) {
  for (ParseNode* t : a) {
    if (!clause_contains(c, b, t)) return false;
  }
  return true;
}

void remove_subsumed(BindContext* c, std::vector<Clause>* clauses) {
  std::vector<bool> removed(clauses->size(), false);
  for (size_t i = 0; i < clauses->size(); ++i) {
    if (removed[i]) continue;
    for (size_t j = 0; j < clauses->size(); ++j) {
      if (i == j || removed[j]) continue;
      // j is a superset of i (or equal to it and later): j adds nothing.
      if (subset(c, (*clauses)[i], (*clauses)[j]) && (!subset(c, (*clauses)[j], (*clauses)[i]) || j > i)) removed[j] = true;
    }
  }
  std::vector<Clause> kept;
  for (size_t i = 0; i < clauses->size(); ++i) {
    if (!removed[i]) kept.push_back((*clauses)[i]);
  }
  *clauses = kept;
}

bool combine_clauses(Conversion* v, size_t position, Clause* chosen, std::vector<Clause>* out, int32_t* terms) {
  if (position == v->clauses.size()) {
    out->push_back(*chosen);
    *terms += int32_t(chosen->size());
    return int32_t(out->size()) <= NF_CLAUSE_BUDGET && *terms <= NF_TERM_BUDGET;
  }
  for (ParseNode* t : v->clauses[position]) {
    bool repeated = clause_contains(v->c, *chosen, t);
    if (!repeated) chosen->push_back(t);
    bool ok = combine_clauses(v, position + 1, chosen, out, terms);
    if (!repeated) chosen->pop_back();
    if (!ok) return false;
  }
  return true;
}

// Into the other form; false when the budget would be exceeded (nothing changed).
bool distribute(Conversion* v) {
  std::vector<Clause> out;
  Clause chosen;
  int32_t terms = 0;
  if (!combine_clauses(v, 0, &chosen, &out, &terms)) return false;
  remove_subsumed(v->c, &out);
  v->clauses = out;
  v->mode = v->mode == NF_CONJUNCTIVE ? NF_DISJUNCTIVE : NF_CONJUNCTIVE;
  return true;
}

// x IN (l1) OR x IN (l2) is x IN (l1, l2): only within a disjunction.
bool merge_in_lists(Conversion* v) {
  if (v->mode != NF_CONJUNCTIVE) return true;
  for (Clause& clause : v->clauses) {
    for (size_t i = 0; i < clause.size(); ++i) {
      if (clause[i]->kind != PN_IN_LIST) continue;
      for (size_t j = i + 1; j < clause.size();) {
        if (clause[j]->kind != PN_IN_LIST || !same_term(v->c, op(clause[i])->operand[0], op(clause[j])->operand[0])) {
          ++j;
          continue;
        }
        ParseNode* operand = bind_copy_bound_expression(v->c, op(clause[i])->operand[0]);
        if (operand == nullptr) return false;
        ListCell* list = nullptr;
        for (size_t k : {i, j}) {
          for (auto* l = reinterpret_cast<ListCell*>(op(clause[k])->operand[1]); l != nullptr; l = l->next) {
            ParseNode* e = bind_copy_bound_expression(v->c, static_cast<ParseNode*>(l->element));
            if (e == nullptr) return false;
            list = bind_list_append(v->c, list, e);
          }
        }
        ParseNode* merged = bind_make_binary(v->c, PN_IN_LIST, operand, reinterpret_cast<ParseNode*>(list));
        if (merged == nullptr) return false;
        clause[i] = merged;
        clause.erase(clause.begin() + std::ptrdiff_t(j));
      }
    }
  }
  return !bind_error_pending();
}

// Joins the clauses; a term node used a second time is copied so every node keeps one parent.
ParseNode* rebuild(Conversion* v) {
  std::set<ParseNode*> used;
  ParseNode* whole = nullptr;
  for (const Clause& clause : v->clauses) {
    ParseNode* joined = nullptr;
    for (ParseNode* t : clause) {
      ParseNode* term = t;
      if (!used.insert(t).second) {
        term = bind_copy_bound_expression(v->c, t);
        if (term == nullptr) return nullptr;
      }
      joined = joined == nullptr ? term : pred_make_logic(v->c, clause_kind(v->mode), joined, term);
    }
    if (joined == nullptr) return nullptr;
    whole = whole == nullptr ? joined : pred_make_logic(v->c, join_kind(v->mode), whole, joined);
  }
  return bind_error_pending() ? nullptr : whole;
}

// Converts one candidate; answers the replacement or the predicate itself.
ParseNode* convert(BindContext* c, ParseNode* predicate, int32_t mode) {
  Conversion v{c, mode, {}};
  flatten(&v, predicate);
  bool merged = false;
  if (v.mode == NF_CONJUNCTIVE) {
    size_t before = 0;
    for (const Clause& clause : v.clauses) before += clause.size();
    if (!merge_in_lists(&v)) return predicate;
    size_t after = 0;
    for (const Clause& clause : v.clauses) after += clause.size();
    merged = after != before;
    if (!measure(&v)) {
      ParseNode* r = merged ? rebuild(&v) : predicate;
      return r != nullptr ? r : predicate;
    }
    if (!distribute(&v)) return predicate;
  }
  if (!measure(&v)) {
    ParseNode* r = rebuild(&v);
    return r != nullptr ? r : predicate;
  }
  if (!distribute(&v)) return predicate;
  if (!merge_in_lists(&v)) return predicate;
  ParseNode* r = rebuild(&v);
  return r != nullptr ? r : predicate;
}

}  // namespace

ParseNode* nf_rewrite(BindContext* c, ParseNode* predicate) {
  ParseNode* p = strip_parens(predicate);
  if (p == nullptr || (p->kind != PN_AND && p->kind != PN_OR)) return predicate;
  if (p->kind == PN_OR) {
    Signatures s;
    logic_leaves(p, &s);
    return signature_qualifies(s, 3) ? convert(c, p, NF_DISJUNCTIVE) : predicate;
  }
  std::vector<ParseNode*> conjuncts;
  split(p, PN_AND, &conjuncts);
  Signatures whole;
  bool changed = false;
  for (ParseNode*& conjunct : conjuncts) {
    if (conjunct->kind == PN_OR) {
      Signatures s;
      logic_leaves(conjunct, &s);
      if (signature_qualifies(s, 3)) {
        ParseNode* r = convert(c, conjunct, NF_DISJUNCTIVE);
        changed = changed || r != conjunct;
        conjunct = r;
        continue;
      }
    }
    logic_leaves(conjunct, &whole);
  }
  if (!changed) return signature_qualifies(whole, 3) ? convert(c, p, NF_CONJUNCTIVE) : predicate;
  ParseNode* rebuilt = nullptr;
  for (ParseNode* conjunct : conjuncts) {
    rebuilt = rebuilt == nullptr ? conjunct : pred_make_logic(c, PN_AND, rebuilt, conjunct);
  }
  return rebuilt != nullptr && !bind_error_pending() ? rebuilt : predicate;
}
