#include "tree_dump.h"

// GCC 12 reports string concatenation of literals and temporaries as overlapping copies
// (a known false positive at -O3).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <cstdio>

#include "sql/parse_nodes.h"
#include "sql/query_nodes.h"

namespace {

const char* kind_name(int32_t kind) {
  return kind >= 0 && kind < PN_KIND_COUNT ? g_parse_node_kinds[kind].name : "?";
}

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

std::string dump_table(const TableRefNode* t) {
  std::string out = "(table ";
  if (t->derived_query != nullptr) {
    out += dump_node(static_cast<const ParseNode*>(t->derived_query));
  } else {
    if (t->owner != nullptr) out += std::string(t->owner) + ".";
    out += text_or_dash(t->table);
  }
  if (t->correlation != nullptr) out += std::string(" as ") + t->correlation;
  return out + ")";
}

std::string suffix(const QueryCommon* q) {
  std::string out;
  if (q->ordering != nullptr) out += " order:" + dump_list(q->ordering, true);
  if (q->paren_count != 0) out += " parens:" + std::to_string(q->paren_count);
  return out;
}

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
      const ParseNode* from = q->inner;
      if (s->second_flags & QSPEC_GROUPED) {
        auto* g = reinterpret_cast<const GroupingNode*>(from);
        from = g->common.inner;
        if (from != nullptr) out += " from:" + dump_node(from);
        if (g->common.conditions != nullptr) out += " where:" + dump_list(g->common.conditions);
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
      if (q->conditions != nullptr) out += " where:" + dump_list(q->conditions);
      return out + ")";
    }
    default: break;
  }
  if (n->kind >= PN_JOIN_COMMA && n->kind <= PN_JOIN_LAST) {
    auto* j = reinterpret_cast<const JoinNode*>(n);
    auto* left = reinterpret_cast<const QueryCommon*>(q->inner);
    std::string out = "(join" + std::to_string(n->kind) + " " + dump_node(q->inner) + " " + dump_node(left->right);
    if (j->on_list != nullptr) out += " on:" + dump_node(static_cast<const ParseNode*>(j->on_list->element));
    return out + suffix(q) + ")";
  }
  return "(query?" + std::to_string(n->kind) + ")";
}

}  // namespace

std::string dump_node(const ParseNode* n) {
  if (n == nullptr) return "-";
  switch (n->kind) {
    case PN_NAME: {
      auto* name = reinterpret_cast<const NameNode*>(n);
      std::string out;
      if (name->qualifier != nullptr) out += std::string(name->qualifier) + ".";
      if (name->owner != nullptr) out = std::string(name->owner) + "." + out;
      return out + text_or_dash(name->name);
    }
    case PN_INTEGER: return std::to_string(reinterpret_cast<const IntegerNode*>(n)->value);
    case PN_DECIMAL: return "dec" + std::to_string(reinterpret_cast<const DecimalNode*>(n)->digits_and_sign / 257);
    case PN_STRING_TEXT: return "'" + std::string(reinterpret_cast<const TextNode*>(n)->text) + "'";
    case PN_NAME_TEXT: case PN_HEX_TEXT: case PN_BINARY_TEXT: case PN_APPROX_TEXT:
      return reinterpret_cast<const TextNode*>(n)->text;
    case PN_PARAMETER: return "?" + std::to_string(reinterpret_cast<const ParameterNode*>(n)->number);
    case PN_BUILTIN_CALL: case PN_FUNCTION_CALL: {
      auto* call = reinterpret_cast<const FunctionCallNode*>(n);
      return std::string("(") + (n->kind == PN_BUILTIN_CALL ? "builtin " : "call ") + dump_node(call->function_name) +
             " " + dump_list(call->arguments) + ")";
    }
    case PN_IN_LIST: case PN_ANY_LIST: {
      auto* op = reinterpret_cast<const OperatorNode*>(n);
      return std::string("(") + kind_name(n->kind) + " " + dump_node(op->operand[0]) + " " +
             dump_list(reinterpret_cast<const ListCell*>(op->operand[1])) + ")";
    }
    case PN_SEARCHED_CASE: {
      auto* op = reinterpret_cast<const OperatorNode*>(n);
      std::string out = "(case";
      for (auto* w = reinterpret_cast<const OperatorNode*>(op->operand[0]); w != nullptr;
           w = reinterpret_cast<const OperatorNode*>(w->operand[2])) {
        out += " (when " + dump_node(w->operand[0]) + " " + dump_node(w->operand[1]) + ")";
      }
      return out + " else:" + dump_node(op->operand[1]) + ")";
    }
    case PN_CAST: {
      auto* op = reinterpret_cast<const OperatorNode*>(n);
      char type[48];
      std::snprintf(type, sizeof type, "type:%u/%u", unsigned(n->type_word), unsigned(n->type_param));
      return "(cast " + dump_node(op->operand[0]) + " " + type + ")";
    }
    case PN_SELECT_ITEM: {
      auto* op = reinterpret_cast<const OperatorNode*>(n);
      if (op->operand[1] == nullptr) return dump_node(op->operand[0]);
      return "(as " + dump_node(op->operand[0]) + " " + dump_node(op->operand[1]) + ")";
    }
    default: break;
  }
  ParseNodeClass c = parse_node_class(n->kind);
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
    default: return label;
  }
}

std::string dump_statement(const StatementRecord* s) {
  if (s == nullptr) return "<none>";
  std::string out = std::to_string(s->kind);
  if (s->kind == 7 || s->kind == 10 || s->kind == 11) {
    return out + " " + dump_table(static_cast<const TableRefNode*>(s->detail));
  }
  return out + " " + dump_node(static_cast<const ParseNode*>(s->detail));
}
