// The description of a join order for optimizer capture (see optimizer_describe.h).
#include "exec/optimizer_describe.h"

#include <cstdio>
#include <cstring>

#include "catalog/column_def.h"
#include "catalog/index_def.h"
#include "catalog/table_def.h"
#include "exec/expr_printer.h"
#include "exec/plan_text.h"
#include "exec/plan_texts.h"
#include "exec/statement_plan.h"
#include "exec/text_sink.h"
#include "exec/xml_plan.h"
#include "exec/xml_writer.h"
#include "optimizer/access_path.h"
#include "optimizer/join_methods.h"
#include "optimizer/join_table.h"
#include "optimizer/optimizer.h"
#include "optimizer/optimizer_capture.h"
#include "optimizer/ordering.h"
#include "optimizer/planner.h"
#include "optimizer/predicate.h"
#include "runtime/names.h"
#include "runtime/stream_frame.h"
#include "values/expr_node.h"

namespace {

// A writer frame that appends to a std::string (its window flushed into the string).
struct CaptureStringFrame : StreamFrame {
  std::string* target;
  uint8_t window[256];

  explicit CaptureStringFrame(std::string* out) : StreamFrame{}, target(out) {
    routine = &CaptureStringFrame::service;
    owner = nullptr;
    current = window;
    end = window + sizeof window;
  }
  void flush() {
    target->append(reinterpret_cast<const char*>(window), size_t(current - window));
    current = window;
  }
  static void service(StreamFrame* frame) { static_cast<CaptureStringFrame*>(frame)->flush(); }
};

void write_number(TextSink* sink, double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.6g", value);
  sink->write(text, -1);
}

void open_node(OptcapDescribeVisitor* v, const char* kind, const char* label, const char* value1,
               const char* value2, const char* description) {
  XmlWriter* w = v->writer;
  xml_open_element(w, OPTCAP_XML_NODE);
  const char* values[5] = {kind, label, value1, value2, description};
  for (int i = 0; i < 5; ++i) xml_attribute(w, OPTCAP_XML_NODE_ATTRIBUTES[i], values[i] != nullptr ? values[i] : "");
}

void close_node(OptcapDescribeVisitor* v) { xml_close_element(v->writer, OPTCAP_XML_NODE); }

// Estimates text: the opening, the rows, then the cost components and their sum.
void write_estimates(OptcapDescribeVisitor* v, double rows, double cost_microseconds) {
  TextSink* w = v->writer;
  w->write(OPTCAP_ESTIMATES_OPENING, -1);
  write_number(w, rows);
  w->write(OPTCAP_SEPARATOR, -1);
  // The search keeps one running cost per member: it is the read component here.
  const double parts[4] = {cost_microseconds / OPTCAP_TIME_SCALE, 0.0, 0.0, cost_microseconds / OPTCAP_TIME_SCALE};
  for (int i = 0; i < 4; ++i) {
    write_number(w, parts[i]);
    w->write(OPTCAP_COST_LABELS[i], -1);
    if (i < 3) w->write(OPTCAP_SEPARATOR, -1);
  }
}

// Calls `each` for the predicates of `set` (over the member's group list) not in `without`.
template <typename Each>
void for_each_predicate(JoinMember* m, const OptBitSet* set, const OptBitSet* without, Each each) {
  if (set == nullptr || m->enclosing == nullptr) return;
  OptBitIter it;
  optbits_iter_start(&it, set);
  for (int32_t i; (i = optbits_iter_next(&it)) >= 0;) {
    if (without != nullptr && optbits_contains(without, uint32_t(i))) continue;
    auto* p = static_cast<PredicateNode*>(optlist_get(m->enclosing->predicates, uint32_t(i)));
    if (p != nullptr) each(p);
  }
}

TableDef* table_def_of(JoinTable* t) {
  if (t->table_planner == nullptr || t->table_planner->planner_kind() != PLANNER_KIND_TABLE) return nullptr;
  return static_cast<TablePlanner*>(t->table_planner)->table;
}

// The name of a base-table column the search reads before plan construction links it to a
// table instance: the JoinTable delivering the node (in any block of the statement, since a
// sub-query's predicate may read a column of an outer block) gives the correlation name, and
// the node's place in its delivered vector (the column's position, as the binder numbers a
// table's columns) the column of the table definition. A derived table's or view's column is
// left unnamed: its delivered vector is indexed by the derived block's outputs (a grouped
// block's grouping values and aggregates in the order the block adds them), not by its
// select list, and a set operation's columns are not delivered through it at all. 0 when
// the node is not named here (the printer then writes its unknown-column text).
int name_unlinked_column(const void* context, TextSink* sink, const ExprNode* node) {
  auto* o = static_cast<const QueryOptimizer*>(context);
  if (o == nullptr || node == nullptr) return 0;
  OptListIter blocks;
  optlist_iter_start(&blocks, o->other_elements);
  while (OptElement* e = optlist_iter_next(&blocks)) {
    OptListIter members;
    optlist_iter_start(&members, static_cast<BasePlanner*>(e)->member_list());
    while (OptElement* el = optlist_iter_next(&members)) {
      auto* t = static_cast<JoinTable*>(el);
      if (t->delivered == nullptr) continue;
      uint32_t position = 0;
      while (position < t->delivered->count && *expr_vector_at(t->delivered, position) != node) ++position;
      if (position == t->delivered->count) continue;
      const TableDef* def = table_def_of(t);
      if (def == nullptr) return 0;
      const char* column = nullptr;
      for (const ColumnDef* c = def->columns; c != nullptr && column == nullptr; c = c->next) {
        if (c->position == position && c->name != nullptr) column = c->name->text;
      }
      if (column == nullptr) return 0;
      const char* owner = t->correlation != nullptr ? t->correlation : def->name_text();
      if (owner != nullptr) sink->write(owner, -1);
      sink->write(PLAN_TEXT_COLUMN_SEPARATOR, -1);
      sink->write(column, -1);
      return 1;
    }
  }
  return 0;
}

// The predicates of `set`, each as SQL text with its estimate (ExprPrinter) followed by the
// separator. They are written through the XML writer, which escapes whatever the names and
// literals hold; columns not yet linked to a table instance are named by the search's tables.
void write_predicates(OptcapDescribeVisitor* v, JoinMember* m, const OptBitSet* set, const OptBitSet* without) {
  ExprPrinter printer(v->writer);
  if (m->owner != nullptr) expr_printer_set_column_namer(&printer, name_unlinked_column, m->owner->optimizer);
  for_each_predicate(m, set, without, [&](PredicateNode* p) {
    expr_printer_reset(&printer, nullptr);
    printer.print_predicate(p);
    v->writer->write(OPTCAP_PREDICATE_SEPARATOR, -1);
  });
}

uint32_t predicate_count(JoinMember* m, const OptBitSet* set) {
  uint32_t n = 0;
  for_each_predicate(m, set, nullptr, [&](PredicateNode*) { ++n; });
  return n;
}

const char* capture_index_name(const AccessPath* path) {
  if (path == nullptr || path->index == nullptr || path->index->name == nullptr) return nullptr;
  return path->index->name->text;
}

void describe_member(OptcapDescribeVisitor* v, JoinMember* m);

// Ordering i (0 the member's input, 1 the other input) of the member's current method, when
// the method is ordered and the ordering is not empty.
bool method_sorts(JoinMember* m, int i) {
  const JoinMethodInfo* info = join_method_info(m->method);
  if (info == nullptr || !info->ordered || m->method_set == nullptr) return false;
  const JoinMethod* method = static_cast<JoinMethodSet*>(m->method_set)->current.method;
  return method != nullptr && method->orderings[i] != nullptr && method->orderings[i]->count > 0;
}

void open_sort_node(OptcapDescribeVisitor* v) {
  open_node(v, OPTCAP_KIND_SORT, OPTCAP_LABEL_SORT, "", "", OPTCAP_LABEL_SORT);
}

// A member placed in the order: join step, predecessor, the member itself.
void describe_placed(OptcapDescribeVisitor* v, JoinMember* m) {
  const int32_t code = m->method;
  if (code == JOIN_METHOD_UNSET) return;  // never placed: nothing
  const uint32_t saved_parent = v->parent;
  const bool table = m->node_kind() == JOIN_MEMBER_KIND_TABLE;
  auto* t = table ? static_cast<JoinTable*>(m) : nullptr;
  int open = 0;
  if (code >= 1 && code <= 11) {
    const uint32_t row = opt_capture_row(v, true, m);
    if (row != 0) v->parent = row;
  }
  if (v->xml && code < JOIN_METHOD_NONE) {
    const JoinMethodInfo* info = join_method_info(code);
    char rows[40];
    char cost[40];
    std::snprintf(rows, sizeof rows, "%.6g", m->running_rows);
    std::snprintf(cost, sizeof cost, "%.6g", m->running_cost / OPTCAP_TIME_SCALE);
    open_node(v, OPTCAP_KIND_JOIN, info != nullptr ? info->name : "", rows, cost, OPTCAP_JOIN_DESCRIPTION);
    ++open;
    xml_open_element(v->writer, OPTCAP_XML_DETAILS);
    xml_begin_text(v->writer);
    write_estimates(v, m->running_rows, m->running_cost);
    v->writer->write(OPTCAP_PREDICATE_SEPARATOR, -1);
    write_predicates(v, m, m->join_predicates, nullptr);
    xml_end_text(v->writer);
    xml_close_element(v->writer, OPTCAP_XML_DETAILS);
  }
  const bool sort_first = v->xml && open > 0 && method_sorts(m, 0);
  if (sort_first) open_sort_node(v);
  if (m->predecessor != nullptr) describe_member(v, m->predecessor);
  if (sort_first) close_node(v);
  (void)opt_capture_row(v, false, m);
  if (v->xml) {
    const bool sort_second = open > 0 && method_sorts(m, 1);
    if (sort_second) open_sort_node(v);
    // The table's estimate predicates (those its estimated rows are computed from): a
    // filter node listing them, around the table's node.
    const uint32_t filters = table ? predicate_count(m, t->strategy_applied) : 0;
    if (filters > 0) {
      char count[16];
      std::snprintf(count, sizeof count, "%u", filters);
      open_node(v, OPTCAP_KIND_PREDICATES, OPTCAP_LABEL_PREDICATES, count, count, OPTCAP_PREDICATES_DESCRIPTION);
      xml_open_element(v->writer, OPTCAP_XML_DETAILS);
      xml_begin_text(v->writer);
      write_predicates(v, m, t->strategy_applied, nullptr);
      xml_end_text(v->writer);
      xml_close_element(v->writer, OPTCAP_XML_DETAILS);
    }
    if (table) {
      TableDef* def = table_def_of(t);
      const char* index = capture_index_name(t->current_path);
      open_node(v, OPTCAP_KIND_TABLE, index != nullptr ? OPTCAP_LABEL_INDEX : OPTCAP_LABEL_SCAN,
                def != nullptr ? def->name_text() : "", t->correlation != nullptr ? t->correlation : "",
                index != nullptr ? index : OPTCAP_SCAN_TEXT);
      xml_open_element(v->writer, OPTCAP_XML_DETAILS);
      xml_begin_text(v->writer);
      v->writer->write(index != nullptr ? index : OPTCAP_SCAN_TEXT, -1);
      v->writer->write(OPTCAP_PREDICATE_SEPARATOR, -1);
      write_estimates(v, t->strategy_rows > 0.0 ? t->strategy_rows : m->running_rows, m->running_cost);
      v->writer->write(OPTCAP_PREDICATE_SEPARATOR, -1);
      write_predicates(v, m, m->applied, m->join_predicates);
      xml_end_text(v->writer);
      xml_close_element(v->writer, OPTCAP_XML_DETAILS);
      close_node(v);
    } else {
      char number[16];
      std::snprintf(number, sizeof number, "%d", m->member_number());
      open_node(v, OPTCAP_KIND_GROUP, OPTCAP_LABEL_GROUP, number, number, OPTCAP_LABEL_GROUP);
      close_node(v);
    }
    if (filters > 0) close_node(v);
    if (sort_second) close_node(v);
    while (open-- > 0) close_node(v);
  }
  v->parent = saved_parent;
}

void describe_member(OptcapDescribeVisitor* v, JoinMember* m) {
  if (m->node_kind() == JOIN_MEMBER_KIND_GROUP) {
    auto* g = static_cast<JoinGroup*>(m);
    if ((g->group_flags & JOIN_GROUP_SEARCHED) == 0) {
      // Not searched yet: the last member of its best order stands for it.
      JoinMember* last = nullptr;
      for (JoinMember* x = g->best[0].first; x != nullptr; x = x->slots[0].successor) last = x;
      if (last != nullptr) describe_member(v, last);
      return;
    }
  }
  describe_placed(v, m);
}

class CaptureTextServices final : public OptcapTextServices {
 public:
  bool statement_text(StatementRecord* tree, std::string* out) override {
    if (tree == nullptr) return false;
    CaptureStringFrame frame(out);
    StringSink sink(&frame);
    const int printed = sink.write_sql(nullptr, tree);
    frame.flush();
    return printed != 0;
  }
  void describe_order(JoinGroup* group, JoinMember* last, OptcapStatement* record) override {
    opt_describe_order(group, last, record);
  }
};

CaptureTextServices g_capture_text_services;

}  // namespace

uint32_t opt_capture_row(OptcapDescribeVisitor* v, bool join_step, JoinMember* m) {
  OptcapOrderRow row;
  row.parent = v->parent;
  if (join_step) {
    row.join_method = m->method;
  } else {
    ++v->member_rows;
    row.member_capture_id = m->capture_id;
    if (m->node_kind() == JOIN_MEMBER_KIND_TABLE) {
      auto* t = static_cast<JoinTable*>(m);
      TableDef* def = table_def_of(t);
      row.member_name = t->correlation != nullptr ? t->correlation : def != nullptr ? def->name_text() : nullptr;
      if (t->current_path != nullptr && t->current_path->index != nullptr) {
        row.has_index = true;
        row.index_id = t->current_path->index->index_id;
      }
    }
  }
  return optcap_write_order_row(v->record, row);
}

void opt_describe_order(JoinGroup* group, JoinMember* last, OptcapStatement* record) {
  if (group == nullptr || record == nullptr) return;
  OptcapDescribeVisitor v;
  v.record = record;
  v.connection = record->session != nullptr ? record->session->connection : nullptr;
  v.xml = record->session != nullptr && optcap_store_plans_on(record->session->connection);
  v.statement_number = record->statement_id;
  v.output = &record->decision_xml;
  record->decision_xml.clear();
  CaptureStringFrame frame(&record->decision_xml);
  StringSink sink(&frame);
  XmlWriter writer(&sink);
  v.sink = &sink;
  v.writer = &writer;
  int open = 0;
  if (v.xml) {
    char number[16];
    std::snprintf(number, sizeof number, "%u", v.statement_number);
    xml_write_declaration(&writer);
    xml_open_element(&writer, OPTCAP_XML_DOCUMENT);
    xml_attribute(&writer, OPTCAP_XML_VERSION_ATTRIBUTE, OPTCAP_XML_VERSION);
    xml_open_element(&writer, OPTCAP_XML_HEADER);
    xml_attribute(&writer, OPTCAP_XML_PRODUCER_ATTRIBUTE, OPTCAP_XML_PRODUCER);
    xml_attribute(&writer, OPTCAP_XML_SHAPE_ATTRIBUTE, OPTCAP_XML_SHAPE);
    xml_close_element(&writer, OPTCAP_XML_HEADER);
    open_node(&v, OPTCAP_KIND_STATEMENT, OPTCAP_LABEL_STATEMENT, number, number, OPTCAP_STATEMENT_DESCRIPTION);
    ++open;
  }
  describe_member(&v, last);
  if (v.xml) {
    while (open-- > 0) close_node(&v);
    xml_close_element(&writer, OPTCAP_XML_DOCUMENT);
  }
  frame.flush();
  if (!v.xml) record->decision_xml.clear();
  record->member_rows = v.member_rows;
}

void exec_capture_plan(OptcapStatement* record, StatementPlan* plan) {
  if (record == nullptr || plan == nullptr || record->session == nullptr ||
      !optcap_store_plans_on(record->session->connection)) {
    return;
  }
  std::string text;
  std::string xml;
  {
    CaptureStringFrame frame(&text);
    (void)plan_text_compact(plan, &frame);
    frame.flush();
  }
  {
    CaptureStringFrame frame(&xml);
    (void)xml_plan_write(nullptr, plan, &frame);
    frame.flush();
  }
  optcap_write_plan(record, text, xml);
}

void exec_install_optimizer_capture() { optcap_set_text_services(&g_capture_text_services); }
void exec_uninstall_optimizer_capture() { optcap_set_text_services(nullptr); }
