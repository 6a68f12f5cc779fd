#include "capture_checks.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "catalog/catalog_interface.h"
#include "catalog/system_tables.h"

namespace capture_checks {

std::vector<CatalogRow> rows_of(Database* db, uint32_t table, bool* usable) {
  std::vector<CatalogRow> out;
  CatalogRowCursor cursor(db, table, false);
  if (usable != nullptr) *usable = cursor.usable();
  if (!cursor.usable()) return out;
  for (int at; (at = cursor.fetch()) == 1;) {
    out.emplace_back();
    cursor.row(&out.back());
  }
  return out;
}

std::string text_of(const CatalogRow& row, uint32_t column) {
  if (row.is_null(column)) return {};
  const CatalogCell& cell = row.cells[column];
  return std::string(cell.text != nullptr ? cell.text : "", cell.length);
}

std::vector<std::string> plan_text_tables(const std::string& plan_text) {
  auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '#'; };
  std::vector<std::string> out;
  for (size_t at = 0; (at = plan_text.find('<', at)) != std::string::npos; ++at) {
    size_t start = at;
    while (start > 0 && name_char(plan_text[start - 1])) --start;
    if (start < at && !std::isdigit(static_cast<unsigned char>(plan_text[start]))) {
      out.push_back(plan_text.substr(start, at - start));
    }
  }
  return out;
}

namespace {

// A parsed decision document and XPath over it.
class XmlDoc {
 public:
  explicit XmlDoc(const std::string& text) {
    xmlInitParser();
    doc_ = xmlReadMemory(text.data(), int(text.size()), "order.xml", nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc_ == nullptr) {
      const xmlError* e = xmlGetLastError();
      error_ = e != nullptr && e->message != nullptr ? e->message : "not well formed";
      return;
    }
    context_ = xmlXPathNewContext(doc_);
  }
  ~XmlDoc() {
    if (context_ != nullptr) xmlXPathFreeContext(context_);
    if (doc_ != nullptr) xmlFreeDoc(doc_);
  }
  XmlDoc(const XmlDoc&) = delete;
  XmlDoc& operator=(const XmlDoc&) = delete;

  bool well_formed() const { return doc_ != nullptr && context_ != nullptr; }
  const std::string& error() const { return error_; }

  int count(const char* xpath) const {
    xmlXPathObjectPtr r = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath), context_);
    const int n = r != nullptr && r->type == XPATH_NODESET && r->nodesetval != nullptr ? r->nodesetval->nodeNr : -1;
    xmlXPathFreeObject(r);
    return n;
  }
  // An attribute of every node the expression selects, in document order.
  std::vector<std::string> attributes(const char* xpath, const char* attribute) const {
    std::vector<std::string> out;
    xmlXPathObjectPtr r = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath), context_);
    if (r != nullptr && r->type == XPATH_NODESET && r->nodesetval != nullptr) {
      for (int i = 0; i < r->nodesetval->nodeNr; ++i) {
        xmlChar* v = xmlGetProp(r->nodesetval->nodeTab[i], reinterpret_cast<const xmlChar*>(attribute));
        out.emplace_back(v != nullptr ? reinterpret_cast<const char*>(v) : "");
        xmlFree(v);
      }
    }
    xmlXPathFreeObject(r);
    return out;
  }

 private:
  xmlDocPtr doc_ = nullptr;
  xmlXPathContextPtr context_ = nullptr;
  std::string error_;
};

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += (s.empty() ? "" : " ") + n;
  return s;
}

bool names(const OrderTable& t, const std::string& name) {
  return name == t.table || (!t.correlation.empty() && name == t.correlation);
}

bool same_tables(const std::vector<OrderTable>& a, const std::vector<OrderTable>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const OrderTable& x, const OrderTable& y) {
    return x.table == y.table && x.correlation == y.correlation;
  });
}

// Whether `planned` is the blocks' table sequences interleaved (each name taken by one block,
// every block's tables taken in order). *forced: no name of the plan could be taken by two
// blocks one of which orders several tables (then every block of several tables has its
// places in the plan fixed, and blocks of one table have nothing to order). *known false: the
// search gave up (a bound on the states it visits; the names then repeat across many blocks).
bool interleaves(const std::vector<std::string>& planned, const std::vector<std::vector<OrderTable>>& blocks,
                 bool* forced, bool* known) {
  *forced = true;
  *known = true;
  for (const std::string& name : planned) {
    int takers = 0;
    bool ordering_taker = false;
    for (const std::vector<OrderTable>& b : blocks) {
      if (std::any_of(b.begin(), b.end(), [&](const OrderTable& t) { return names(t, name); })) {
        ++takers;
        ordering_taker = ordering_taker || b.size() > 1;
      }
    }
    if (takers > 1 && ordering_taker) *forced = false;
  }
  size_t total = 0;
  for (const std::vector<OrderTable>& b : blocks) total += b.size();
  if (total != planned.size()) return false;
  // Depth first over the positions reached in every block; a state that failed once fails
  // again (the plan position is the sum of the block positions).
  std::set<std::vector<size_t>> failed;
  std::vector<size_t> at(blocks.size(), 0);
  constexpr size_t kStateBound = 200000;
  auto search = [&](auto&& self, size_t position) -> bool {
    if (position == planned.size()) return true;
    if (failed.count(at) != 0) return false;
    if (failed.size() >= kStateBound) {
      *known = false;
      return false;
    }
    for (size_t b = 0; b < blocks.size(); ++b) {
      if (at[b] == blocks[b].size() || !names(blocks[b][at[b]], planned[position])) continue;
      ++at[b];
      const bool found = self(self, position + 1);
      --at[b];
      if (found) return true;
      if (!*known) return false;
    }
    failed.insert(at);
    return false;
  };
  const bool found = search(search, 0);
  if (!*known) return true;  // not decided: counted apart, not a fault
  return found;
}

}  // namespace

bool plan_interleaves_block_orders(const std::vector<std::string>& planned, const std::vector<BlockOrder>& blocks,
                                   bool* forced, bool* known) {
  std::vector<size_t> choice(blocks.size(), 0);
  for (;;) {
    std::vector<std::vector<OrderTable>> chosen;
    for (size_t b = 0; b < blocks.size(); ++b) chosen.push_back(blocks[b].searches[choice[b]]);
    if (interleaves(planned, chosen, forced, known)) return true;
    size_t b = 0;
    while (b < blocks.size() && ++choice[b] == blocks[b].searches.size()) choice[b++] = 0;
    if (b == blocks.size()) return false;
  }
}

std::vector<std::string> check_captured_orders(Database* db, OrderCheckCounts* counts, int64_t after, int64_t* last) {
  OrderCheckCounts local;
  OrderCheckCounts& c = counts != nullptr ? *counts : local;
  std::vector<std::string> faults;
  auto fault = [&faults](const std::string& text) { faults.push_back(text); };

  std::vector<CatalogRow> statements = rows_of(db, SYSTAB_CAPTURE_STATEMENTS);
  if (last != nullptr) *last = after;
  std::erase_if(statements, [&](const CatalogRow& r) {
    if (last != nullptr && r.number(0) > *last) *last = r.number(0);
    return r.number(0) <= after;
  });
  c.statements += int(statements.size());
  std::map<int64_t, int64_t> statement_of_block;
  for (const CatalogRow& r : rows_of(db, SYSTAB_CAPTURE_BLOCKS)) statement_of_block[r.number(0)] = r.number(1);
  std::vector<CatalogRow> estimates = rows_of(db, SYSTAB_CAPTURE_ESTIMATES);
  std::erase_if(estimates, [&](const CatalogRow& r) {
    const auto b = statement_of_block.find(r.number(1));
    return b != statement_of_block.end() && b->second <= after;
  });
  std::map<int64_t, std::set<int64_t>> ordered_blocks;  // statement -> its blocks with a reported order
  // Table-58 rows by estimate row, in row number order (the order they were written in; a
  // scan of the table need not give them so).
  std::map<int64_t, CatalogRow> by_id;
  for (const CatalogRow& r : rows_of(db, SYSTAB_CAPTURE_ORDERS)) {
    if (r.number(5) <= after) continue;
    if (!by_id.emplace(r.number(0), r).second) fault("table 58: row number " + std::to_string(r.number(0)) + " twice");
  }
  std::map<int64_t, std::vector<CatalogRow>> orders;
  for (const auto& [id, r] : by_id) orders[r.number(2)].push_back(r);

  // (block, search) -> the search's last accepted order; search 1 is an outer join group's
  // second search (no table outside the group available).
  std::map<std::pair<int64_t, int>, const CatalogRow*> best;
  for (const CatalogRow& est : estimates) {
    if (statement_of_block.count(est.number(1)) == 0) fault("order " + std::to_string(est.number(0)) + ": unknown block");
    const auto it = orders.find(est.number(0));
    if (it == orders.end()) continue;  // a block's estimate row without a reported order
    const std::string where = "order " + std::to_string(est.number(0)) + ": ";
    ++c.orders;
    ordered_blocks[statement_of_block[est.number(1)]].insert(est.number(1));
    // The rows: one tree.
    int roots = 0;
    int joins = 0;
    std::vector<std::string> members;  // member rows in row order: the first member first
    for (const CatalogRow& r : it->second) {
      if (r.is_null(4)) {
        ++roots;
      } else {
        const auto parent = by_id.find(r.number(4));
        if (parent == by_id.end()) {
          fault(where + "parent row " + std::to_string(r.number(4)) + " missing");
        } else {
          if (r.number(4) >= r.number(0)) fault(where + "a parent row comes after its child");
          if (parent->second.number(2) != est.number(0)) fault(where + "a parent row in another order");
          if (parent->second.is_null(8)) fault(where + "a member row is a parent");
        }
      }
      if (!r.is_null(8)) {
        ++joins;
        if (r.number(8) < 1 || r.number(8) > 11) fault(where + "join method " + std::to_string(r.number(8)));
      } else {
        members.push_back(text_of(r, 6));
      }
    }
    c.joins += joins;
    if (roots != 1) fault(where + std::to_string(roots) + " roots");
    if (joins + 1 != int(members.size())) {
      fault(where + std::to_string(joins) + " join rows for " + std::to_string(members.size()) + " members");
    }
    // The XML.
    const std::string xml = text_of(est, 8);
    XmlDoc doc(xml);
    if (!doc.well_formed()) {
      fault(where + "XML not well formed (" + doc.error() + "): " + xml);
      continue;
    }
    const int join_nodes = doc.count("//node[@kind='join']");
    if (join_nodes != joins) {
      fault(where + std::to_string(join_nodes) + " join nodes for " + std::to_string(joins) + " join rows: " + xml);
    }
    // Member nodes in document order: a table by its name (value2), a nested group as the
    // NULL name of its member row.
    const std::vector<std::string> kinds = doc.attributes("//node[@kind='table' or @kind='group']", "kind");
    std::vector<std::string> names = doc.attributes("//node[@kind='table' or @kind='group']", "value2");
    for (size_t i = 0; i < names.size(); ++i) {
      if (kinds[i] == "group") names[i].clear();
    }
    if (names != members) {
      fault(where + "member nodes [" + joined(names) + "], member rows [" + joined(members) + "]: " + xml);
    }
    const int64_t outcome = est.number(2);
    if (outcome < OPTCAP_ORDER_ACCEPTED || outcome > OPTCAP_ORDER_PRUNED_ALONE) {
      fault(where + "outcome " + std::to_string(outcome));
    }
    if (outcome == OPTCAP_ORDER_ACCEPTED || outcome == OPTCAP_ORDER_ACCEPTED_ALONE) {
      const std::pair<int64_t, int> key{est.number(1), outcome == OPTCAP_ORDER_ACCEPTED ? 0 : 1};
      if (best.count(key) == 0 || best[key]->number(0) < est.number(0)) best[key] = &est;
    }
  }

  // The plan's join order against each query block's best (last accepted) order. Every
  // block of a statement (a sub-query, a derived table, a union branch, an outer join's
  // nested group) searches orders of its own, and all their tables share one plan text, in
  // which each block's tables stand in the block's own order among the others'. So the plan's
  // table names must be the blocks' best orders interleaved: each name taken by exactly one
  // block, each block's tables all taken, in order. An outer join's group searched a second
  // time (outcomes 3 and 4) has a best order of each search; the plan takes one of them.
  // Where no plan name could belong to two blocks one of which orders several tables, each
  // block's order is compared exactly (`compared`); else an interleaving must exist
  // (`interleaved`), a weaker test. A member that is not a table (a nested group, a derived
  // table) has no name in the plan.
  for (const CatalogRow& stmt : statements) {
    std::vector<BlockOrder> blocks;
    for (const int64_t block : ordered_blocks[stmt.number(0)]) {
      BlockOrder order{block, {}};
      for (const int search : {0, 1}) {
        const auto b = best.find({block, search});
        if (b == best.end()) continue;
        XmlDoc doc(text_of(*b->second, 8));
        if (!doc.well_formed()) continue;  // reported above
        std::vector<OrderTable> sequence;
        const std::vector<std::string> tables = doc.attributes("//node[@kind='table']", "value1");
        const std::vector<std::string> correlations = doc.attributes("//node[@kind='table']", "value2");
        for (size_t i = 0; i < tables.size(); ++i) {
          if (!tables[i].empty()) sequence.push_back({tables[i], correlations[i]});
        }
        if (order.searches.empty() || !same_tables(order.searches[0], sequence)) order.searches.push_back(sequence);
      }
      if (!order.searches.empty()) blocks.push_back(std::move(order));
    }
    if (blocks.empty()) {
      ++c.no_accepted;
      continue;
    }
    const std::string plan = text_of(stmt, 7);
    if (plan.empty()) {
      ++c.no_plan_text;
      continue;
    }
    const std::vector<std::string> planned = plan_text_tables(plan);
    if (planned.empty() && std::all_of(blocks.begin(), blocks.end(), [](const BlockOrder& b) {
          return std::all_of(b.searches.begin(), b.searches.end(), [](const auto& s) { return s.empty(); });
        })) {
      ++c.no_tables;  // nothing to compare: no block's order holds a table
      continue;
    }
    bool forced = true;
    bool known = false;
    if (!plan_interleaves_block_orders(planned, blocks, &forced, &known)) {
      std::string orders;
      for (const BlockOrder& b : blocks) {
        orders += " block " + std::to_string(b.block);
        for (const std::vector<OrderTable>& search : b.searches) {
          orders += " [";
          for (size_t i = 0; i < search.size(); ++i) orders += (i == 0 ? "" : " ") + search[i].table;
          orders += "]";
        }
      }
      fault("statement " + std::to_string(stmt.number(0)) + ": plan [" + joined(planned) +
            "] is not the best orders of its blocks interleaved:" + orders + "; plan: " + plan);
      continue;
    }
    if (!known) {
      ++c.search_limit;
      continue;
    }
    if (forced) {
      ++c.compared;
      if (blocks.size() > 1) ++c.several_blocks;
    } else {
      ++c.interleaved;
    }
    if (std::any_of(blocks.begin(), blocks.end(), [](const BlockOrder& b) { return b.searches.size() > 1; })) {
      ++c.two_searches;
    }
  }
  return faults;
}

}  // namespace capture_checks
