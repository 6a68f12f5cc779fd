// Predicates in plan text read back: conditions are parsed, bound and translated into
// predicates, printed by the plan output's expression printer (estimates included, as SQL
// comments), and the printed text is parsed and bound again; its bound tree, printed back
// as SQL, must equal the bound tree of the condition it stands for.
#include <deque>
#include <memory>

#include "xlate_test_support.h"

#include "catalog/column_def.h"
#include "catalog/table_def.h"
#include "exec/expr_printer.h"
#include "exec/table_instance.h"
#include "exec/text_sink.h"
#include "optimizer/predicate_classes.h"
#include "runtime/names.h"

namespace plan_text_readback_test {

using namespace xlate_test;

class Out final : public TextSink {
 public:
  void write(const char* text, ptrdiff_t length) override {
    out.append(text, length < 0 ? std::strlen(text) : static_cast<size_t>(length));
  }
  void put_char(char c) override { out.push_back(c); }
  std::string out;
};

InternedName* loose_name(const std::string& text) {
  const auto n = static_cast<uint32_t>(text.size());
  return InternedName::create(text.c_str(), n, n);
}

class PlanTextReadbackTest : public XlateSqlTest {
 protected:
  void SetUp() override {
    XlateSqlTest::SetUp();
    def_.name = loose_name("tx");
    def_.flags.store(TDEF_LOADED);
    inst_.table = &def_;
    inst_.name_ref = def_.name;
  }
  void TearDown() override {
    for (auto& [name, col] : columns_) {
      col.node->flags &= ~EXPR_HAS_SOURCE;
      col.node->source = nullptr;
    }
    for (ColumnDef* c : defs_) {
      std::free(c->name);
      c->name = nullptr;
      delete c;
    }
    std::free(def_.name);
    def_.name = nullptr;
    inst_.name_ref = nullptr;
    inst_.table = nullptr;
    XlateSqlTest::TearDown();
  }
  // After translation: the column nodes name their columns, as a scan's delivered columns do.
  void name_columns() {
    for (auto& [name, col] : columns_) {
      auto* c = new ColumnDef();
      c->name = loose_name(name);
      defs_.push_back(c);
      links_.push_back(TinstColumnLink{defs_.size() - 1, &inst_, c});
      col.node->source = &links_.back();
      col.node->flags |= EXPR_HAS_SOURCE;
    }
  }
  std::string printed(PredicateNode* p) {
    Out out;
    ExprPrinter printer(&out);
    expr_printer_reset(&printer, nullptr);
    printer.print_predicate(p);
    return out.out;
  }
  std::string bound(const std::string& condition) {
    BindOutcome o = bind("select 1 from tx where " + condition);
    EXPECT_EQ(o.row, uint32_t(ERR_SUCCESS)) << condition << ": " << o.text1;
    // The comments (the estimates) are kept with the statement, not in its tree: the
    // statement printer puts them after it.
    std::string tree = o.printed;
    for (size_t at; (at = tree.find(" /* ")) != std::string::npos;) {
      const size_t end = tree.find(" */", at);
      if (end == std::string::npos) break;
      tree.erase(at, end + 3 - at);
    }
    return tree;
  }

  TableDef def_;
  TableInstance inst_;
  std::vector<ColumnDef*> defs_;
  std::deque<TinstColumnLink> links_;
};

TEST_F(PlanTextReadbackTest, PrintedPredicatesReadBackToTheSameTree) {
  struct Case {
    const char* condition;  // as written
    const char* text;       // as plan text prints the translated predicate
    const char* meaning;    // the condition the text stands for
  };
  const Case cases[] = {
      {"c > 5", "tx.c >  5 /* 25% default */", "tx.c > 5"},
      {"5 < c", "tx.c >  5 /* 25% default */", "tx.c > 5"},
      {"b between 1 and 9", "(tx.b <=  9 /* 25% default */) AND (tx.b >=  1 /* 25% default */)",
       "(tx.b <= 9) and (tx.b >= 1)"},
      {"b not between 1 and 9", "NOT ((tx.b <=  9 /* 25% default */) AND (tx.b >=  1 /* 25% default */))",
       "not ((tx.b <= 9) and (tx.b >= 1))"},
      {"c in (3, 1, 2)", "tx.c IN ( 1,  2,  3) /* 15% default */", "tx.c in (1, 2, 3)"},
      {"c not in (8, 7)", "tx.c NOT IN ( 7,  8) /* 90% default */", "tx.c not in (7, 8)"},
      {"s like 'x%'",
       "(tx.s <  0x79 /* 25% default */) AND (tx.s >=  0x78 /* 25% default */) AND "
       "(tx.s LIKE  'x%' /* 100% default of a truth test */)",
       "(tx.s < 0x79) and (tx.s >= 0x78) and (tx.s like 'x%')"},
      {"s not like 'it''s%'",
       "NOT ((tx.s <  0x69742774 /* 25% default */) AND (tx.s >=  0x69742773 /* 25% default */) AND "
       "(tx.s LIKE  'it''s%' /* 100% default of a truth test */))",
       "not ((tx.s < 0x69742774) and (tx.s >= 0x69742773) and (tx.s like 'it''s%'))"},
      {"s is null", "tx.s IS NULL /* 6% default */", "tx.s is null"},
      {"s is not null", "tx.s IS NOT NULL /* 94% default */", "tx.s is not null"},
      {"b = 1 or c = 2", "(tx.c =  2 /* 5% default */) OR (tx.b =  1 /* 5% default */) /* 10% default */",
       "(tx.c = 2) or (tx.b = 1)"},
      {"not (b = 1 or c = 2)",
       "NOT ((tx.c =  2 /* 5% default */) OR (tx.b =  1 /* 5% default */) /* 10% default */)",
       "not ((tx.c = 2) or (tx.b = 1))"},
      {"b = 1 and c > 2", "(tx.b =  1 /* 5% default */) AND (tx.c >  2 /* 25% default */)",
       "(tx.b = 1) and (tx.c > 2)"},
      {"a < 100", "tx.a <  100 /* 25% default */", "tx.a < 100"},
      {"s = 'a''b'", "tx.s =  'a''b' /* 5% default */", "tx.s = 'a''b'"},
      // The escape character is printed: without it the pattern reads back as another one.
      {"s like 'a!_c' escape '!'",
       "(tx.s <  0x62 /* 25% default */) AND (tx.s >=  0x61 /* 25% default */) AND "
       "(tx.s LIKE  'a!_c' ESCAPE  '!' /* 100% default of a truth test */)",
       "(tx.s < 0x62) and (tx.s >= 0x61) and (tx.s like 'a!_c' escape '!')"},
      {"s like '!%%' escape '!'", "tx.s LIKE  '!%%' ESCAPE  '!' /* 50% default */", "tx.s like '!%%' escape '!'"},
      {"s not like '%!_' escape '!'", "tx.s NOT LIKE  '%!_' ESCAPE  '!' /* 50% default */",
       "tx.s not like '%!_' escape '!'"},
  };
  std::vector<PredicateNode*> predicates;
  for (const Case& k : cases) predicates.push_back(condition(k.condition));
  name_columns();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& k = cases[i];
    ASSERT_NE(predicates[i], nullptr) << k.condition;
    const std::string text = printed(predicates[i]);
    EXPECT_EQ(text, k.text) << k.condition;
    EXPECT_EQ(bound(text), bound(k.meaning)) << k.condition << " printed as " << text;
  }
}

}  // namespace plan_text_readback_test
