// Binding of trigger procedures through the installed binder: every trigger row is bound
// once when its table's triggers load (the copies of a row for further events share the
// procedure), a text that does not bind stops the load with its error, and freeing the
// lists gives each procedure back once; a procedure still in use leaves its trigger marked
// for the cache, which frees it later.
#include "catalog_open_test_support.h"

#include <set>
#include <string>

#include "runtime/error_codes.h"

namespace trigger_binding_test {

using namespace catalog_open_support;
using TriggerBinding = CatalogFileTest;

struct Bound {
  std::string text;
  bool in_use = false;
};

int g_bound = 0;
int g_released = 0;
std::set<TriggerDef*> g_kept;

void* bind(Database*, const TriggerDef* t) {
  const std::string text = t->procedure_text != nullptr ? t->procedure_text : "";
  if (text == "does not bind") {
    err_set1(ERR_NOT_SUPPORTED, "the procedure does not bind");
    return nullptr;
  }
  ++g_bound;
  return new Bound{text, text == "busy"};
}

bool release(void* procedure, TriggerDef* t) {
  auto* b = static_cast<Bound*>(procedure);
  if (b->in_use) {
    g_kept.insert(t);
    return false;
  }
  ++g_released;
  delete b;
  return true;
}

const TriggerProcedureBinder kBinder{bind, release};

void add_trigger(Database* db, uint32_t table, uint32_t trigger, const char* event, const char* name,
                 const char* text) {
  CatalogRow row;
  row.set_number(0, trigger);
  row.set_number(1, table);
  row.set_text(2, event);
  row.set_text(3, "A");
  row.set_number(4, trigger);
  row.set_text(8, name);
  row.set_text(9, text);
  CatalogRowId at;
  EXPECT_EQ(cat_insert_system_row(db, &at, SYSTAB_TRIGGERS, row, true), 1);
}

TEST_F(TriggerBinding, EachRowIsBoundOnceAndItsProcedureGivenBackOnce) {
  g_bound = g_released = 0;
  g_kept.clear();
  cat_set_trigger_binder(&kBinder);
  in_new_catalog([&](OpenDb* o) {
    const uint32_t id = create_table(o->db, "watched", 5);
    add_trigger(o->db, id, 30, "M", "on_every_change", "begin end");  // insert, delete, update
    add_trigger(o->db, id, 31, "I", "on_insert", "begin select 1 end");
    add_trigger(o->db, id, 32, "D", "busy_delete", "busy");
    ASSERT_TRUE(txn_commit(&o->a->txn));
    uint32_t status = 0;
    TableDef* t = cat_get_table_status(&status, id, LK_MODE_SHARED);
    ASSERT_NE(t, nullptr);
    cat_table_ensure_indexes(t);
    EXPECT_FALSE(err_pending());
    EXPECT_EQ(g_bound, 3) << "one binding per trigger row";
    // The three records of the 'M' row (insert, delete and update lists, after timing)
    // share one procedure.
    TriggerDef* ins = cat_table_trigger_list(t, 2);
    TriggerDef* del = cat_table_trigger_list(t, 6);
    TriggerDef* upd = cat_table_trigger_list(t, 10);
    ASSERT_NE(ins, nullptr);
    ASSERT_NE(del, nullptr);
    ASSERT_NE(upd, nullptr);
    EXPECT_STREQ(name_text(ins->name), "on_every_change");
    ASSERT_NE(ins->procedure, nullptr);
    EXPECT_EQ(ins->procedure, del->procedure);
    EXPECT_EQ(ins->procedure, upd->procedure);
    EXPECT_EQ(static_cast<Bound*>(ins->procedure)->text, "begin end");
    ASSERT_NE(ins->next, nullptr);
    EXPECT_EQ(static_cast<Bound*>(ins->next->procedure)->text, "begin select 1 end");

    cat_table_free_triggers(t);
    EXPECT_EQ(g_released, 2) << "the shared procedure once, the insert trigger's once";
    ASSERT_EQ(g_kept.size(), 1u) << "the busy procedure's trigger stays with the cache";
    TriggerDef* kept = *g_kept.begin();
    EXPECT_NE(kept->flags & TRIG_FLAG_CACHE_RELEASE, 0u);
    delete static_cast<Bound*>(kept->procedure);
    cat_trigger_free(kept);
    for (uint32_t n = 0; n < TRIGGER_LIST_COUNT; ++n) EXPECT_EQ(cat_table_trigger_list(t, n), nullptr);
    t->release();
  });
  cat_set_trigger_binder(nullptr);
}

TEST_F(TriggerBinding, AProcedureThatDoesNotBindStopsTheLoadWithItsError) {
  g_bound = g_released = 0;
  g_kept.clear();
  cat_set_trigger_binder(&kBinder);
  in_new_catalog([&](OpenDb* o) {
    const uint32_t id = create_table(o->db, "broken", 5);
    add_trigger(o->db, id, 40, "I", "first", "begin end");
    add_trigger(o->db, id, 41, "I", "second", "does not bind");
    add_trigger(o->db, id, 42, "I", "third", "begin end");
    ASSERT_TRUE(txn_commit(&o->a->txn));
    uint32_t status = 0;
    TableDef* t = cat_get_table_status(&status, id, LK_MODE_SHARED);
    ASSERT_NE(t, nullptr);
    cat_table_load_triggers(t);
    EXPECT_TRUE(err_pending());
    EXPECT_EQ(err_current_number(), uint32_t{ERR_NOT_SUPPORTED});
    err_clear();
    // The rows before it are loaded, the failing one is freed, the rest are not read.
    std::string names;
    for (TriggerDef* g = cat_table_trigger_list(t, 2); g != nullptr; g = g->next) names += name_text(g->name);
    EXPECT_EQ(names, "first");
    EXPECT_EQ(g_bound, 1);
    cat_table_free_triggers(t);
    EXPECT_EQ(g_released, 1);
    t->release();
  });
  cat_set_trigger_binder(nullptr);
}

}  // namespace trigger_binding_test
