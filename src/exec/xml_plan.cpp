// The XML plan (see xml_plan.h).
#include "exec/xml_plan.h"

#include <cstdio>
#include <string_view>

#include "access/btree_page.h"
#include "access/index_flags.h"
#include "catalog/column_def.h"
#include "catalog/index_def.h"
#include "catalog/option_descriptors.h"
#include "catalog/table_def.h"
#include "catalog/table_interface.h"
#include "exec/plan_text.h"
#include "exec/plan_texts.h"
#include "exec/statement_context.h"
#include "exec/statement_plan.h"
#include "exec/table_instance.h"
#include "exec/table_scan_iterator.h"
#include "exec/text_sink.h"
#include "exec/const_row_set.h"
#include "exec/distinct_iterators.h"
#include "exec/filter_iterators.h"
#include "exec/join_iterators.h"
#include "exec/limit_iterator.h"
#include "exec/grouping_iterators.h"
#include "exec/sort_iterator.h"
#include "values/node_vector.h"
#include "exec/xml_writer.h"
#include "optimizer/predicate.h"
#include "optimizer/stats_estimates.h"
#include "runtime/connection_services.h"
#include "runtime/names.h"
#include "runtime/option_services.h"
#include "values/conversion.h"
#include "values/expr_node.h"

namespace {

// A scanned table is described when its instance carries its names (the table definition's
// own test belongs to the catalog).
const TableInstance* described_table(PlanElement* p) {
  const int kind = p->kind();
  if (kind != PLAN_KIND_TABLE_SCAN && kind != PLAN_KIND_INDEX_SCAN) return nullptr;
  const TableInstance* inst = static_cast<TableAccessIterator*>(p)->instance();
  if (inst == nullptr || inst->name_ref == nullptr || inst->name_ref->text == nullptr) return nullptr;
  return inst;
}

// The instance must have passed described_table: the fallback reads name_ref without testing it.
const char* correlation_of(const TableInstance* inst) {
  if (inst->correlation != nullptr && inst->correlation->text != nullptr) return inst->correlation->text;
  return inst->name_ref->text;
}

// The cast is valid for an index scan only, so callers test the kind first. A missing or unnamed
// index yields the unknown text rather than null.
const char* index_name_of(PlanElement* p) {
  const BtreeIndex* index = static_cast<IndexScanIterator*>(p)->index();
  return index != nullptr && index->name != nullptr ? index->name : PLAN_TEXT_UNKNOWN;
}

const char* display_name(PlanElement* p) {
  const PlanClassDescriptor* d = plan_class_descriptor(p);
  return d != nullptr ? d->display_name : PLAN_TEXT_UNKNOWN;
}

bool is_join(PlanElement* p) { return p->is_kind(PLAN_KIND_TWO_INPUT) != 0; }

// The text of a join's variant (empty for a variant without one).
const char* join_variant_text(PlanElement* p) {
  const int variant = static_cast<TwoInputIterator*>(p)->outer_kind();
  // The range test guards the table lookup: variants 0 to 3 have a text, while 4 or a negative
  // value gives an empty string, leaving the fixed texts around it with nothing between them.
  return variant >= 0 && variant < 4 ? XML_PLAN_JOIN_VARIANTS[variant] : "";
}

// A join's variant between its fixed texts.
void write_join_variant(XmlWriter* writer, PlanElement* p) {
  txt_write(writer, XML_PLAN_JOIN_VARIANT_OPEN);
  txt_write(writer, join_variant_text(p));
  txt_write(writer, XML_PLAN_JOIN_VARIANT_CLOSE);
}

}  // namespace

// Adds attributes to the element that is currently open, so write_node sends this visitor right
// after opening "node" and before the "summary" element begins. A scan is labelled with its
// correlation name instead of its class texts; a scan whose instance carries no name gets the
// "text" attribute alone.
intptr_t XmlPlanAttributeVisitor::visit_iterator(PlanElement* p) {
  const PlanClassDescriptor* d = plan_class_descriptor(p);
  if (d == nullptr) return 0;
  const int kind = p->kind();
  if (kind == PLAN_KIND_TABLE_SCAN || kind == PLAN_KIND_INDEX_SCAN) {
    xml_attribute(writer_, "text", d->second_text);
    if (const TableInstance* inst = described_table(p)) {
      xml_attribute(writer_, "name", correlation_of(inst));
      xml_attribute(writer_, "label", correlation_of(inst));
    }
    return 0;
  }
  xml_attribute(writer_, "text", d->second_text);
  xml_attribute(writer_, "label", d->first_text);
  xml_attribute(writer_, "name", d->display_name);
  return 0;
}

// Adds cost figures 0 to 2. Figures 3 and 4 are left out of the sum; write_estimates lists those
// two separately.
static double summary_cost_components(const MeasureBlock* m) {
  const MeasureCostRecord& c = m->cost();
  return measure_cost_figure(c, 0) + measure_cost_figure(c, 1) + measure_cost_figure(c, 2);
}

// The sum of the three cost components of a root's cost record (its estimated cost).
double root_cost_of(const StatementPlan* plan) {
  MeasureCostRecord record;
  // Three words are enough here because just figures 0 to 2 are summed. visit_statement copies all
  // five when it needs a complete record.
  for (int i = 0; i < 3; ++i) record.words[i] = plan->cost_record_words()[i];
  return measure_cost_figure(record, 0) + measure_cost_figure(record, 1) + measure_cost_figure(record, 2);
}

// Writes the short run of figures after a node's name. A node without measurements, or whose cost
// sum equals the threshold exactly, gets none. Figures per call need at least one first fetch, so
// for a plan that was not run they are dropped and the estimates remain.
void XmlPlanSummaryVisitor::figures() {
  const MeasureBlock* m = measurements_;
  if (m == nullptr || summary_cost_components(m) == XML_PLAN_COST_THRESHOLD) return;
  const uint32_t calls = m->first_fetches();
  auto figure = [this](const char* label, double value) {
    xml_write_markup(writer_, XML_PLAN_SEPARATOR, -1);
    xml_write_markup(writer_, XML_PLAN_LABEL_START, -1);
    txt_write(writer_, label);
    xml_write_markup(writer_, XML_PLAN_LABEL_END, -1);
    txt_write_double(writer_, value);
  };
  if (statement_cost_ > XML_PLAN_COST_THRESHOLD) {
    xml_write_markup(writer_, XML_PLAN_SEPARATOR, -1);
    xml_write_markup(writer_, XML_PLAN_LABEL_START, -1);
    txt_write(writer_, XML_PLAN_LABEL_SHARE);
    xml_write_markup(writer_, XML_PLAN_LABEL_END, -1);
    // The node's part of the whole statement's cost, cut to an integer. A node costing 2 in a
    // statement costing 8 gives 0.25 times the share scale before the cut. The divisor is the top
    // root's cost, also for nodes inside sub-plans, because xml_plan_write sets it once.
    txt_write_i64(writer_, plan_truncated_figure(summary_cost_components(m) / statement_cost_ * XML_PLAN_SHARE_SCALE));
  }
  figure(XML_PLAN_LABEL_ROWS, m->row_estimate());
  // The cast keeps the fraction: 5 rows over 2 calls give 2.5 and not 2. The test on calls keeps
  // the division away from zero.
  if (calls > 0) figure(XML_PLAN_LABEL_ROWS_PER_CALL, static_cast<double>(m->rows()) / calls);
  figure(XML_PLAN_LABEL_COST, summary_cost_components(m) * XML_PLAN_COST_SCALE);
  if (calls > 0) figure(XML_PLAN_LABEL_TIME_PER_CALL, m->elapsed_seconds() / calls);
}

// Picks one of three forms: a scan shows its correlation name and perhaps its index, a join shows
// its variant, and any other node shows its display name. The figures come last in each form.
intptr_t XmlPlanSummaryVisitor::visit_iterator(PlanElement* p) {
  const int kind = p->kind();
  if (kind == PLAN_KIND_TABLE_SCAN || kind == PLAN_KIND_INDEX_SCAN) {
    const TableInstance* inst = described_table(p);
    // A scan without a name leaves the summary element empty, figures included.
    if (inst == nullptr) return 0;
    xml_write_markup(writer_, XML_PLAN_NAME_START, -1);
    txt_write(writer_, display_name(p));
    xml_write_markup(writer_, XML_PLAN_NAME_END, -1);
    xml_write_markup(writer_, XML_PLAN_SEPARATOR, -1);
    txt_write(writer_, correlation_of(inst));
    if (kind == PLAN_KIND_INDEX_SCAN) {
      xml_write_markup(writer_, XML_PLAN_SEPARATOR, -1);
      txt_write(writer_, index_name_of(p));
      auto* scan = static_cast<IndexScanIterator*>(p);
      // The full-scan note needs both bounds to be absent; a scan limited on one side alone does
      // not get it.
      if (scan->lower_bound() == nullptr && scan->upper_bound() == nullptr) txt_write(writer_, PLAN_TEXT_FULL_SCAN);
    }
    figures();
    return 0;
  }
  if (is_join(p)) {
    xml_write_markup(writer_, XML_PLAN_NAME_START, -1);
    txt_write(writer_, display_name(p));
    xml_write_markup(writer_, XML_PLAN_NAME_END, -1);
    write_join_variant(writer_, p);
    figures();
    return 0;
  }
  // Without measurements no figures follow, so the name is written without the markup that would
  // set it apart from them.
  if (measurements_ == nullptr) {
    txt_write(writer_, display_name(p));
    return 0;
  }
  xml_write_markup(writer_, XML_PLAN_NAME_START, -1);
  txt_write(writer_, display_name(p));
  xml_write_markup(writer_, XML_PLAN_NAME_END, -1);
  figures();
  return 0;
}

// The expression printer is built on the same writer, so printed expressions land in the output
// exactly where the surrounding text stands. The SQL text may be null; visit_statement tests it
// before use.
XmlPlanWriter::XmlPlanWriter(XmlWriter* writer, ValueBufferCore* sql_text)
    : writer_(writer), sql_text_(sql_text), expressions_(writer) {}

void XmlPlanWriter::heading(const char* text) {
  xml_write_markup(writer_, XML_PLAN_HEADING_START, -1);
  txt_write(writer_, text);
  xml_write_markup(writer_, XML_PLAN_HEADING_END, -1);
}

void XmlPlanWriter::item() { xml_write_markup(writer_, XML_PLAN_ITEM_START, -1); }

// Starts a new item and leaves it waiting for its value: the caller must write that value next,
// before any other item or heading.
void XmlPlanWriter::label(const char* text) {
  item();
  xml_write_markup(writer_, XML_PLAN_LABEL_START, -1);
  txt_write(writer_, text);
  xml_write_markup(writer_, XML_PLAN_LABEL_END, -1);
}

void XmlPlanWriter::labelled_double(const char* text, double value) {
  label(text);
  txt_write_double(writer_, value);
}

// Reads measurements_ without a test. write_node calls it only when a block is set, the block came
// from a measure node and counters were asked for.
void XmlPlanWriter::write_counters() {
  const MeasureBlock* m = measurements_;
  heading(XML_PLAN_HEADING_MEASURED);
  label(XML_PLAN_LABEL_INVOCATIONS);
  txt_write_i64(writer_, m->first_fetches());
  label(XML_PLAN_LABEL_ROWS);
  txt_write_i64(writer_, m->rows());
  labelled_double(XML_PLAN_LABEL_SECONDS, m->elapsed_seconds());
  for (uint32_t i = 0; i < MEASURE_COUNTER_COUNT; ++i) {
    const char* name = MeasureBlock::counter_name(i);
    // A counter without a name is still listed, under the unknown text, so its value is not lost.
    label(name != nullptr ? name : PLAN_TEXT_UNKNOWN);
    txt_write_i64(writer_, m->counter_value(i));
  }
}

void XmlPlanWriter::write_estimates() {
  const MeasureBlock* m = measurements_;
  const MeasureCostRecord& c = m->cost();
  const double components = summary_cost_components(m);
  // An exact match with the threshold means there is no estimate to show. The return comes before
  // the heading, so no empty section is left behind.
  if (components == XML_PLAN_COST_THRESHOLD) return;
  const uint32_t calls = m->first_fetches();
  // Must be called only when calls is above zero, which each use tests first. With 4 calls, a
  // total of 6 becomes 1.5.
  auto per_call = [calls](double total) { return total / static_cast<double>(calls); };
  heading(XML_PLAN_HEADING_ESTIMATES);
  labelled_double(XML_PLAN_LABEL_ROWS, m->row_estimate());
  if (calls > 0) labelled_double(XML_PLAN_LABEL_ROWS_PER_CALL, per_call(m->rows()));
  labelled_double(XML_PLAN_LABEL_COST, components * XML_PLAN_COST_SCALE);
  if (calls > 0) labelled_double(XML_PLAN_LABEL_TIME_PER_CALL, per_call(m->elapsed_seconds()));
  // Pairs each remaining cost figure with the measured counter it is compared to, so the loop can
  // print the estimate and then the measured value per call.
  const struct {
    const char* text;
    double estimate;
    uint32_t counter;
  } further[] = {{XML_PLAN_LABEL_FOURTH, measure_cost_figure(c, 3), XML_PLAN_FOURTH_COUNTER},
                 {XML_PLAN_LABEL_FIFTH, measure_cost_figure(c, 4), XML_PLAN_FIFTH_COUNTER}};
  for (const auto& f : further) {
    labelled_double(f.text, f.estimate);
    // Skips just the measured half of the pair: the estimate above has already been written and
    // stays in the output of a plan that was not run.
    if (calls == 0) continue;
    item();
    xml_write_markup(writer_, XML_PLAN_LABEL_START, -1);
    const char* name = MeasureBlock::counter_name(f.counter);
    txt_write(writer_, name != nullptr ? name : PLAN_TEXT_UNKNOWN);
    txt_write(writer_, XML_PLAN_LABEL_PER_CALL);
    xml_write_markup(writer_, XML_PLAN_LABEL_END, -1);
    txt_write_double(writer_, per_call(m->counter_value(f.counter)));
  }
  for (int i = 0; i < 3; ++i) labelled_double(XML_PLAN_LABEL_COMPONENT[i], measure_cost_figure(c, i) * XML_PLAN_COST_SCALE);
}

// One item per conjunct: an AND is a conjunction of its operands, anything else one item.
void XmlPlanWriter::write_predicates(PlanIterator* node) {
  // The node may have no predicate; returning here keeps the heading out of its details.
  auto* predicate = static_cast<PredicateNode*>(node->predicate());
  if (predicate == nullptr) return;
  heading(XML_PLAN_HEADING_PREDICATES);
  auto conjunct = [this](PredicateNode* p) {
    item();
    // The printer is set up again for each conjunct with the current context, so no conjunct
    // depends on the state an earlier one left in the printer.
    expr_printer_reset(&expressions_, &context_);
    expressions_.print_predicate(p);
  };
  if (predicate->kind() != PRED_KIND_AND) {
    conjunct(predicate);
    return;
  }
  // Just the top AND is taken apart. For "a AND (b OR c)" the operand chain has two links and
  // gives two items, the second holding the whole OR. An AND nested inside an operand stays within
  // that operand's item.
  for (PredicateNode* p = predicate->first_operand(); p != nullptr; p = p->operand_link) conjunct(p);
}

void XmlPlanWriter::write_sort_keys(PlanIterator* node) {
  if (node->kind() != PLAN_KIND_SORT) return;
  auto* sort = static_cast<SortIterator*>(node);
  NodeVector* keys = sort->key_expressions();
  if (keys == nullptr || keys->count == 0) return;
  expr_printer_reset(&expressions_, &context_);
  heading(XML_PLAN_HEADING_SORT_KEYS);
  for (uint32_t i = 0; i < keys->count; ++i) {
    item();
    expressions_.print_expression(expr_vector_node(keys, i));
    // The direction comes from a separate key array, which may be absent or shorter than the
    // expression list. An expression with no matching key is printed without a direction.
    if (sort->keys() != nullptr && i < sort->key_count()) {
      txt_put_char(writer_, ' ');
      txt_write(writer_, sort->keys()[i].ascending != 0 ? XML_PLAN_ASCENDING : XML_PLAN_DESCENDING);
    }
  }
}

// Prints the entries from "from" up to but not including "to". The caller must keep "to" within
// the vector's count, since the entries are read without a further test.
void XmlPlanWriter::write_items(const char* heading_text, NodeVector* vector, uint32_t from, uint32_t to) {
  // An empty range writes nothing, not even the heading, so callers can pass one freely. A
  // grouping without aggregates, for example, passes 3 to 3 for its second list.
  if (from >= to) return;
  expr_printer_reset(&expressions_, &context_);
  heading(heading_text);
  for (uint32_t i = from; i < to; ++i) {
    item();
    expressions_.print_expression(expr_vector_node(vector, i));
  }
}

// The first group_keys entries of the row vector are the grouping keys, the rest the
// aggregates.
void XmlPlanWriter::write_grouping(PlanIterator* node) {
  if (node->is_kind(PLAN_KIND_GROUPING) == 0) return;
  auto* group = static_cast<GroupingIterator*>(node);
  NodeVector* row = group->row_vector();
  if (row == nullptr) return;
  // The key count is capped at the vector's size. With 5 keys reported and 3 entries, keys becomes
  // 3: the first list shows all three entries and the second is empty, and neither reads past the
  // end.
  const uint32_t keys = group->group_keys() < row->count ? group->group_keys() : row->count;
  write_items(XML_PLAN_HEADING_GROUP_KEYS, row, 0, keys);
  write_items(XML_PLAN_HEADING_AGGREGATES, row, keys, row->count);
}

void XmlPlanWriter::write_expression_list(PlanIterator* node) {
  // A distinct node is described by its row vector alone; it returns here even when that vector is
  // null and never reaches the general expression list below.
  if (node->is_kind(PLAN_KIND_DISTINCT) != 0) {
    NodeVector* row = static_cast<DistinctIterator*>(node)->row_vector();
    if (row != nullptr) write_items(XML_PLAN_HEADING_EXPRESSIONS, row, 0, row->count);
    return;
  }
  // Any other node: the expressions it evaluates on every call, when it has some.
  const NodeList* list = node->expressions();
  if (list == nullptr || list->count == 0 || list->first == nullptr) return;
  expr_printer_reset(&expressions_, &context_);
  heading(XML_PLAN_HEADING_EXPRESSIONS);
  for (const NodeListLink* link = list->first; link != nullptr; link = link->next) {
    item();
    expressions_.print_expression(link->item);
  }
}

void XmlPlanWriter::write_const_rows(PlanIterator* node) {
  // Exact kind test: the cast to ConstRowsIterator below depends on it.
  if (node->kind() != PLAN_KIND_CONST_ROWS) return;
  NodeVector* out = node->output_row();
  // At most one entry of the output row is listed. The minimum turns an output row with no columns
  // into the empty range 0 to 0, which write_items ignores.
  if (out != nullptr) write_items(XML_PLAN_HEADING_ROW, out, 0, out->count < 1 ? out->count : 1);
  const ConstRowSet* set = static_cast<ConstRowsIterator*>(node)->rows();
  if (set == nullptr || set->row_count() == 0) return;
  expr_printer_reset(&expressions_, &context_);
  heading(XML_PLAN_HEADING_ROWS);
  for (uint32_t r = 0; r < set->row_count(); ++r) {
    // A row dropped and not yet compacted away has no first entry.
    ExprNode** first = set->column_count() > 0 ? set->at(r, 0) : nullptr;
    if (first != nullptr && *first == nullptr) continue;
    item();
    // One item holds a whole row. The separator is written before every column but the first, so a
    // row of three values has two separators.
    for (uint32_t c = 0; c < set->column_count(); ++c) {
      if (c > 0) txt_write(writer_, PLAN_TEXT_LIST_SEPARATOR);
      ExprNode** value = set->at(r, c);
      expressions_.print_expression(value != nullptr ? *value : nullptr);
    }
  }
}

// Expects an instance accepted by described_table, since name_ref is read directly. The table's
// own name comes from its definition when that has one, and from the reference otherwise.
void XmlPlanWriter::write_table(const TableInstance* inst) {
  heading(XML_PLAN_HEADING_TABLE);
  const TableDef* def = inst->table;
  label(XML_PLAN_LABEL_TABLE_NAME);
  if (def != nullptr && def->name != nullptr && def->name->text != nullptr) {
    txt_write(writer_, def->name->text);
  } else {
    txt_write(writer_, inst->name_ref->text);
  }
  const char* correlation = correlation_of(inst);
  // Compares the characters and not the pointers, because equal names may be held in different
  // buffers. The correlation item appears only when it tells the reader something the table name
  // did not.
  if (std::string_view(correlation) != std::string_view(inst->name_ref->text)) {
    label(XML_PLAN_LABEL_CORRELATION);
    txt_write(writer_, correlation);
  }
  // The remaining items come from the definition; without one the section ends after the names.
  if (def == nullptr) return;
  label(XML_PLAN_LABEL_TABLE_ROWS);
  txt_write_i64(writer_, cat_table_row_count(def));
  labelled_double(XML_PLAN_LABEL_PAGES, cat_table_page_estimate(def));
  label(XML_PLAN_LABEL_ROW_WIDTH);
  txt_write_int(writer_, def->row_width);
  label(XML_PLAN_LABEL_LIFETIME);
  const bool temporary = def->kind == TABLE_KIND_TEMP_GLOBAL || def->kind == TABLE_KIND_TEMP_LOCAL;
  txt_write(writer_, temporary ? XML_PLAN_TEMPORARY : XML_PLAN_PERMANENT);
}

namespace {

// The name of an index's key column (null: unnamed or not found).
const char* key_column_name(const TableInstance* inst, const BtreeIndex* index, uint32_t key) {
  if (inst->table == nullptr) return nullptr;
  // Finds the table column behind a key. When the entry holds the marker for "at the key's own
  // place", key 1 means column 1; otherwise row_column is the position, so key 1 with row_column 7
  // means column 7.
  const uint32_t position = index->columns[key].row_column == BTREE_ROW_COLUMN_AT_KEY ? key : index->columns[key].row_column;
  for (const ColumnDef* c = inst->table->columns; c != nullptr; c = c->next) {
    if (c->position == position) return c->name != nullptr ? c->name->text : nullptr;
  }
  return nullptr;
}

// The table's definition of the index a scan reads: by its id, else by its place among
// the instance's index trees (null when the table does not hold it).
const IndexDef* index_def_of(const TableInstance* inst, const BtreeIndex* index) {
  if (inst->table == nullptr) return nullptr;
  // The id decides first, so the order of the two lists matters only when no id matches.
  for (const IndexDef* d = inst->table->indexes; d != nullptr; d = d->next) {
    if (d->index_id == index->index_id) return d;
  }
  uint32_t position = 0;
  while (position < inst->stored.index_count && inst->stored.indexes[position] != index) ++position;
  if (position == inst->stored.index_count) return nullptr;
  const IndexDef* d = inst->table->indexes;
  // Steps to the same place in the definition list: a tree found at position 2 takes the third
  // definition. This relies on both lists having the same order. If the definition list is
  // shorter, the walk ends with null.
  for (uint32_t i = 0; d != nullptr && i < position; ++i) d = d->next;
  return d;
}

// Treats a missing vector and a vector shorter than the key alike: both return null, meaning that
// this column has no bound.
ExprNode* bound_value(NodeVector* bound, uint32_t i) {
  return bound != nullptr && i < bound->count ? expr_vector_node(bound, i) : nullptr;
}

}  // namespace

// The caller must have tested that the node is an index scan. The section runs from the index's
// name and kind through its statistics to the key itself, and stops early when there is no index
// or no key column.
void XmlPlanWriter::write_index(PlanIterator* node) {
  auto* scan = static_cast<IndexScanIterator*>(node);
  const BtreeIndex* index = scan->index();
  if (index == nullptr) return;
  heading(XML_PLAN_HEADING_INDEX);
  item();
  txt_write(writer_, index->name != nullptr ? index->name : PLAN_TEXT_UNKNOWN);
  const uint32_t flags = index->index_flags;
  // The first matching flag wins, so an index marked both primary key and unique is shown as
  // primary. An index that matches none of the tests gets no kind item at all.
  const char* kind = (flags & IDX_PRIMARY_KEY) != 0         ? XML_PLAN_INDEX_PRIMARY
                     : (flags & IDX_FOREIGN_KEY) != 0       ? XML_PLAN_INDEX_FOREIGN
                     : (flags & IDX_UNIQUE_CONSTRAINT) != 0 ? XML_PLAN_INDEX_UNIQUE_CONSTRAINT
                     : (flags & IDX_UNIQUE) != 0 || index->unique ? XML_PLAN_INDEX_UNIQUE
                                                                  : nullptr;
  if (kind != nullptr) {
    label(XML_PLAN_LABEL_INDEX_KIND);
    txt_write(writer_, kind);
  }
  // The statistics are shown only while current: plan output never has them computed.
  const TableInstance* inst = described_table(node);
  const IndexDef* def = inst != nullptr ? index_def_of(inst, index) : nullptr;
  // Needs a definition with the cached flag set. Both statistics items below hang on this value,
  // so they appear together or not at all.
  const bool statistics = def != nullptr && (def->flags & IDX_STATS_CACHED) != 0;
  if (statistics) labelled_double(XML_PLAN_LABEL_INDEX_ROWS, def->entry_estimate);
  // The cap keeps the loop over the key columns within the maximum number of entries, whatever
  // count the index reports.
  const uint32_t keys = index->key_columns < BTREE_MAX_KEY_COLUMNS ? index->key_columns : BTREE_MAX_KEY_COLUMNS;
  label(XML_PLAN_LABEL_KEY_COLUMNS);
  txt_write_int(writer_, static_cast<int32_t>(keys));
  if (statistics) labelled_double(XML_PLAN_LABEL_INDEX_GROWTH, def->growth_factor);
  if (keys == 0) return;

  // The key: the equality columns with their values, the range column with its bounds,
  // then the remaining columns; each with its order.
  NodeVector* lower = scan->lower_bound();
  NodeVector* upper = scan->upper_bound();
  // A negative prefix has to become 0 before the conversion: -1 as an unsigned number would be
  // 4294967295, and every key column would then be printed as an equality.
  const uint32_t equal = scan->equality_prefix() > 0 ? static_cast<uint32_t>(scan->equality_prefix()) : 0;
  expr_printer_reset(&expressions_, &context_);
  heading(XML_PLAN_HEADING_KEY);
  // The planner's selectivity of the key, from the measured node's estimate record.
  if (const MeasureBlock* m = measurements_) {
    const MeasureEstimateRecord& e = m->estimate();
    const double figures =
        measure_cost_figure(e.cost, 0) + measure_cost_figure(e.cost, 1) + measure_cost_figure(e.cost, 2);
    // An estimate record whose first three cost figures sum to the threshold counts as not filled
    // in, and the key estimate is left out.
    if (figures != XML_PLAN_COST_THRESHOLD) {
      label(XML_PLAN_LABEL_KEY_ESTIMATE);
      txt_write_double(writer_, e.factor * PLAN_ESTIMATE_DISPLAY_SCALE);
      txt_write(writer_, PLAN_TEXT_PERCENT);
      txt_put_char(writer_, ' ');
      // Here the record's count field serves as the code of the estimate's source: it is shown as
      // a text and then as the number itself.
      txt_write(writer_, stat_estimate_source_text(e.count));
      txt_write(writer_, XML_PLAN_SOURCE_CODE_OPEN);
      txt_write_i64(writer_, e.count);
      txt_write(writer_, XML_PLAN_SOURCE_CODE_CLOSE);
    }
  }
  label(XML_PLAN_LABEL_DIRECTION);
  txt_write(writer_, scan->descending() ? XML_PLAN_BACKWARD : XML_PLAN_FORWARD);
  for (uint32_t k = 0; k < keys; ++k) {
    item();
    const char* name = inst != nullptr ? key_column_name(inst, index, k) : nullptr;
    if (name != nullptr) txt_write(writer_, name);
    // With 4 key columns and an equality prefix of 2, columns 0 and 1 show their values, column 2
    // shows a range if either bound reaches it, and column 3 shows just its name and order.
    if (k < equal) {
      txt_write(writer_, XML_PLAN_KEY_EQUALS);
      // Equality values are taken from the lower bound vector alone; the upper one is consulted
      // for the range column only.
      expressions_.print_expression(bound_value(lower, k));
    } else if (k == equal && (bound_value(lower, k) != nullptr || bound_value(upper, k) != nullptr)) {
      ExprNode* low = bound_value(lower, k);
      ExprNode* high = bound_value(upper, k);
      txt_put_char(writer_, ' ');
      // The bracket follows the scan's state bits, even when that side has no bound. An inclusive
      // lower bound of 5 with an exclusive upper bound of 9 is opened with "[" and closed with
      // ")".
      txt_put_char(writer_, (scan->state_word() & IDX_LOWER_EXCLUSIVE) != 0 ? '(' : '[');
      if (low != nullptr) {
        expressions_.print_expression(low);
      } else {
        txt_write(writer_, XML_PLAN_KEY_NO_BOUND);
      }
      txt_write(writer_, PLAN_TEXT_LIST_SEPARATOR);
      if (high != nullptr) {
        expressions_.print_expression(high);
      } else {
        txt_write(writer_, XML_PLAN_KEY_NO_BOUND);
      }
      txt_put_char(writer_, (scan->state_word() & IDX_UPPER_EXCLUSIVE) != 0 ? ')' : ']');
    }
    txt_put_char(writer_, ' ');
    txt_write(writer_, index->columns[k].ascending ? XML_PLAN_ASCENDING : XML_PLAN_DESCENDING);
  }
}

namespace {

// The connection options the top root shows, with the codes a keyword option is shown for
// (a text option is shown when its text is not empty, an integer option always).
struct PlanOption {
  int index;
  uint32_t low_code;
  uint32_t high_code;
};
// The code range matters for options of a keyword type: 1 to 2 leaves code 0 out of the plan,
// while 0 to 2 shows it. Options of other types ignore the range.
constexpr PlanOption kPlanOptions[] = {
    {BOPT_DEFAULT_DBSPACE, 1, 2},
    {BOPT_CURSOR_UPDATE_MODE, 0, 2},
    {BOPT_OPTIMIZER_SWITCHES, 0, 0},
    {BOPT_RTRUNCATION_LEVEL, 0, 0},
};

bool is_integer_type(uint32_t type) {
  return type == OPTTYPE_INT || type == OPTTYPE_INT_B || type == OPTTYPE_INT_C || type == OPTTYPE_UNSIGNED;
}

}  // namespace

// Looks up each listed option in the connection's option set and writes those with a text to show.
// Each service or object on the way may be absent, and then the section is simply left out.
void XmlPlanWriter::write_connection_options(StatementPlan* plan) {
  // Plan output never fails a statement: without the services nothing is asked.
  if (!conn_services_installed() || !dbopt_services_installed()) return;
  StatementContext* context = plan->statement_context();
  Connection* connection = context != nullptr ? context->connection : nullptr;
  if (connection == nullptr || conn_database(connection) == nullptr) return;
  const OptionSet* set = conn_option_set(connection);
  if (set == nullptr) return;
  bool headed = false;
  for (const PlanOption& option : kPlanOptions) {
    const OptionDescriptor* d = dbopt_builtin_descriptor(option.index);
    if (d == nullptr) continue;
    const int number = bopt_number(option.index);
    const uint32_t word = dbopt_value_word(set, number);
    char text[256];
    // Cleared for each option: a keyword option whose code is outside its range fills in nothing,
    // and the empty text makes the test below skip it.
    text[0] = '\0';
    if (is_integer_type(d->type)) {
      std::snprintf(text, sizeof text, "%d", static_cast<int32_t>(word));
    } else if (opttype_holds_name(d->type) || dbopt_keyword_count(d->type) == 0 ||
               (word >= option.low_code && word <= option.high_code)) {
      // An option whose text cannot be obtained is passed over, and the loop goes on with the next
      // one.
      if (!dbopt_value_text(connection, number, text, sizeof text)) continue;
    }
    if (text[0] == '\0') continue;
    // The heading waits for the first option that has something to show, so a connection with none
    // leaves no empty section.
    if (!headed) {
      heading(XML_PLAN_HEADING_OPTIONS);
      headed = true;
    }
    label(d->name != nullptr ? d->name : PLAN_TEXT_UNKNOWN);
    txt_write(writer_, text);
  }
}

// Lists the tables of a row lock node, each with its name, its differing correlation name and its
// number in the plan. An entry without an instance still takes an item, under the unknown text.
void XmlPlanWriter::write_locked_tables(PlanIterator* node) {
  if (node->kind() != PLAN_KIND_ROW_LOCK) return;
  const RowLockEntry* first = static_cast<RowLockIterator*>(node)->locks();
  if (first == nullptr) return;
  heading(XML_PLAN_HEADING_TABLES);
  StatementPlan* plan = node->owning_plan();
  for (const RowLockEntry* e = first; e != nullptr; e = e->next) {
    const TableInstance* inst = e->instance;
    item();
    if (inst == nullptr) {
      txt_write(writer_, PLAN_TEXT_UNKNOWN);
      continue;
    }
    const char* name = inst->table != nullptr && inst->table->name != nullptr && inst->table->name->text != nullptr
                           ? inst->table->name->text
                           : inst->name_ref != nullptr && inst->name_ref->text != nullptr ? inst->name_ref->text
                                                                                          : PLAN_TEXT_UNKNOWN;
    txt_write(writer_, name);
    if (inst->correlation != nullptr && inst->correlation->text != nullptr &&
        std::string_view(inst->correlation->text) != std::string_view(name)) {
      xml_write_markup(writer_, XML_PLAN_SEPARATOR, -1);
      txt_write(writer_, inst->correlation->text);
    }
    // The number is the instance's place in the plan's list, counted from 1: the third instance
    // gets 3. It is found by comparing pointers. When there is no plan, or the instance is not in
    // its list, no number is written.
    uint32_t number = 1;
    const TableInstance* at = plan != nullptr ? plan->first_table_instance() : nullptr;
    while (at != nullptr && at != inst) {
      at = at->next;
      ++number;
    }
    if (at == nullptr) continue;
    txt_write(writer_, XML_PLAN_TABLE_NUMBER);
    txt_write_int(writer_, static_cast<int32_t>(number));
  }
}

// Lists the result columns in order, each expression followed by its formatted type. A column
// without an expression still takes an item, but has no type to show.
void XmlPlanWriter::write_output(StatementPlan* plan) {
  const ResultColumn* first = plan->result_columns();
  if (first == nullptr) return;
  expr_printer_reset(&expressions_, &context_);
  heading(XML_PLAN_HEADING_OUTPUT);
  for (const ResultColumn* c = first; c != nullptr; c = c->next) {
    item();
    expressions_.print_expression(c->expression);
    if (c->expression == nullptr) continue;
    char type[256];
    type_format_name(&c->expression->type, type, sizeof type, true);
    txt_put_char(writer_, ' ');
    txt_write(writer_, type);
  }
}

// Writes one "node" element: attributes, then "summary", then "details", then the child nodes
// nested inside it. The two text elements are closed before the children are visited, so a child's
// element never falls inside its parent's text.
void XmlPlanWriter::write_node(PlanIterator* node) {
  const PlanClassDescriptor* d = plan_class_descriptor(node);
  xml_open_element(writer_, "node");
  xml_attribute(writer_, "class", d != nullptr ? plan_category_text(d->category) : PLAN_TEXT_UNKNOWN);
  xml_attribute(writer_, "category", d != nullptr ? plan_combined_category_text(d->group) : PLAN_TEXT_UNKNOWN);
  XmlPlanAttributeVisitor attributes(writer_);
  node->accept(&attributes);

  xml_open_element(writer_, "summary");
  xml_begin_text(writer_);
  // Takes the measurements as they stand on entry. The children are visited at the end, and a
  // measure node among them replaces measurements_, so everything about this node has to be
  // written before that.
  XmlPlanSummaryVisitor summary(writer_, measurements_, statement_cost_);
  node->accept(&summary);
  xml_close_element(writer_, "summary");

  xml_open_element(writer_, "details");
  xml_begin_text(writer_);
  xml_write_markup(writer_, XML_PLAN_TITLE_START, -1);
  txt_write(writer_, display_name(node));
  const bool join = is_join(node);
  if (join) write_join_variant(writer_, node);
  xml_write_markup(writer_, XML_PLAN_TITLE_END, -1);
  // The top root's details repeat the statement's SQL text.
  if (root_sql_pending_) {
    // Cleared before the children are visited; otherwise the next node would repeat the SQL text.
    root_sql_pending_ = false;
    item();
    txt_write_value_text(writer_, sql_text_);
  }
  // The pointer comparison picks out the top root alone, and that makes the cast to StatementPlan
  // below valid.
  if (node == options_root_) {
    options_root_ = nullptr;
    write_connection_options(static_cast<StatementPlan*>(node));
  }
  if (node->is_kind(PLAN_KIND_STATEMENT) != 0) write_output(static_cast<StatementPlan*>(node));
  if (const TableInstance* inst = described_table(node)) {
    txt_write(writer_, inst->name_ref->text);
    if (inst->correlation != nullptr && inst->correlation->text != nullptr) {
      xml_write_markup(writer_, XML_PLAN_SEPARATOR, -1);
      txt_write(writer_, inst->correlation->text);
    }
    if (node->kind() == PLAN_KIND_INDEX_SCAN) {
      xml_write_markup(writer_, XML_PLAN_SEPARATOR, -1);
      txt_write(writer_, index_name_of(node));
    }
    write_table(inst);
    if (node->kind() == PLAN_KIND_INDEX_SCAN) write_index(node);
  }
  // These writers test the node's kind or contents themselves and return without output when they
  // do not apply, so they can be called for every node. Their order is the order of the sections
  // in the details.
  write_locked_tables(node);
  write_expression_list(node);
  write_sort_keys(node);
  write_grouping(node);
  write_const_rows(node);
  // A join lists its predicates before its measurements, every other node after them.
  if (join) write_predicates(node);
  if (measurements_ != nullptr) {
    // Counters need a real measure node. A statement root has a block with estimates only and
    // measured_ false, so it goes straight to write_estimates.
    if (show_counters_ && measured_) write_counters();
    write_estimates();
  }
  if (!join) write_predicates(node);
  xml_close_element(writer_, "details");

  // Statement roots of kinds 9 and 10 show only their input 1.
  const int kind = node->kind();
  if (kind == PLAN_KIND_STATIC_CURSOR || kind == PLAN_KIND_KEYSET_CURSOR) {
    if (node->child_count() > 1 && node->child(1) != nullptr) node->child(1)->accept(this);
  } else {
    node->visit_children(this);
  }
  xml_close_element(writer_, "node");
}

intptr_t XmlPlanWriter::visit_iterator(PlanElement* p) {
  write_node(static_cast<PlanIterator*>(p));
  return 0;
}

// A measure node writes no element of its own. It makes its block the current one and passes on to
// its input, whose "node" element then shows the figures. The block stays current until another
// measure node or a statement root replaces it.
intptr_t XmlPlanWriter::visit_measure(PlanElement* p) {
  measurements_ = static_cast<MeasureIterator*>(p)->block();
  measured_ = true;
  PlanIterator* input = static_cast<PlanIterator*>(p)->child(0);
  if (input != nullptr) input->accept(this);
  return 0;
}

intptr_t XmlPlanWriter::visit_statement(PlanElement* p) {
  auto* plan = static_cast<StatementPlan*>(p);
  // Only the plan the context was set up for opens a "query" element. A statement met as a child
  // of another node, such as the query inside a cursor root, is written as an ordinary node.
  if (plan != context_.current) {
    write_node(plan);
    return 0;
  }
  // A statement root starts its own measurements: the planner's estimates of the whole
  // statement or sub-plan (its cost record and row estimate; a root counts nothing itself),
  // or none, so that nothing measured above a sub-plan carries into it.
  MeasureBlock root_block;
  const double root_cost = root_cost_of(plan);
  if (root_cost != XML_PLAN_COST_THRESHOLD) {
    MeasureCostRecord record;
    // Unlike root_cost_of, this copies all five words and the flags, because write_estimates also
    // reads figures 3 and 4.
    for (int i = 0; i < 5; ++i) record.words[i] = plan->cost_record_words()[i];
    record.flags = plan->cost_record_flags();
    const int32_t rows = plan->row_estimate();
    // A negative row estimate is passed on as 0.
    root_block.set_estimates(&record, nullptr, rows > 0 ? rows : 0);
  }
  const MeasureBlock* const outer_measurements = measurements_;
  const bool outer_measured = measured_;
  // Points at a local block, so the outer pointer has to be put back before this function returns.
  // Later code would otherwise read a block that no longer exists.
  measurements_ = root_cost != XML_PLAN_COST_THRESHOLD ? &root_block : nullptr;
  measured_ = false;
  // No parent context means the outermost statement. That decides on the separate "sql" element,
  // the query's name and type, the repeated SQL text and the connection options.
  const bool top = context_.parent == nullptr;
  if (top && sql_text_ != nullptr) {
    xml_open_element(writer_, "sql");
    xml_begin_text(writer_);
    txt_write_value_text(writer_, sql_text_);
    xml_close_element(writer_, "sql");
  }
  xml_open_element(writer_, "query");
  if (top) {
    xml_attribute(writer_, "name", XML_PLAN_QUERY_NAME);
    xml_attribute(writer_, "type", XML_PLAN_QUERY_TYPE);
  } else {
    xml_attribute(writer_, "name", XML_PLAN_SUBQUERY_NAME);
    txt_put_char(writer_, ' ');
    plan_write_path(plan, writer_);
    xml_attribute(writer_, "type", XML_PLAN_SUBQUERY_TYPE);
  }
  // Both fields are set just before write_node, which uses and clears them for the root itself;
  // for a sub-plan they are set to false and null.
  root_sql_pending_ = top && sql_text_ != nullptr;
  options_root_ = top ? plan : nullptr;
  write_node(plan);
  xml_close_element(writer_, "query");
  // A work-table cursor root shows the query it wraps, with that query's sub-plans.
  StatementPlan* holder = plan;
  // Sub-plans are taken from the wrapped query when there is one. The cast is guarded by the kind
  // test, and a cursor root with any other input keeps its own list of sub-plans.
  if (plan->kind() == PLAN_KIND_STATIC_CURSOR || plan->kind() == PLAN_KIND_KEYSET_CURSOR) {
    if (PlanIterator* wrapped = plan->child(1); wrapped != nullptr && wrapped->is_kind(PLAN_KIND_STATEMENT) != 0) {
      holder = static_cast<StatementPlan*>(wrapped);
    }
  }
  for (StatementPlan* sub = holder->first_sub_plan(); sub != nullptr; sub = sub->next_sub_plan()) {
    const Context saved = context_;
    // Makes the sub-plan current, so its visit takes the full path of this function, and gives it
    // a parent, so it is written as a sub-query. The parent link points at the local copy, so the
    // context must be restored before that copy goes out of scope.
    context_ = Context{&saved, sub};
    sub->accept(this);
    context_ = saved;
  }
  measurements_ = outer_measurements;
  measured_ = outer_measured;
  return 0;
}

// Builds the document: declaration, "plan" element with its version, then whatever the visitor
// writes for the root. The writer and sink are local, and the sink works on the caller's frame. A
// null plan still gives a complete document with an empty "plan" element and the result 0.
intptr_t xml_plan_write(ValueBufferCore* sql_text, StatementPlan* plan, StreamFrame* frame, bool show_counters) {
  StringSink sink(frame);
  XmlWriter writer(&sink);
  XmlPlanWriter visitor(&writer, sql_text);
  visitor.set_show_counters(show_counters);
  if (plan != nullptr) visitor.set_statement_cost(root_cost_of(plan));
  xml_write_declaration(&writer);
  xml_open_element(&writer, "plan");
  xml_attribute(&writer, "version", XML_PLAN_VERSION);
  intptr_t result = 0;
  if (plan != nullptr) {
    // Has to come before accept: visit_statement compares the plan with the context's current one,
    // and without this the root would be written as a plain node with no "query" element or
    // sub-plans.
    visitor.set_context(XmlPlanWriter::Context{nullptr, plan});
    result = plan->accept(&visitor);
    visitor.set_context(XmlPlanWriter::Context{});
  }
  xml_close_element(&writer, "plan");
  return result;
}
