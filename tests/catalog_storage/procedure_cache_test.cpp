// The procedure cache over a real database file: lookups by id and by name across owners,
// 319 only after one load, parameter modes and the appended result parameter, stale objects
// (a changed definition is seen by id once the object is idle), and the slot table's 310.
#include <gtest/gtest.h>

#include "catalog/catalog_interface.h"
#include "catalog/database_object.h"
#include "catalog/procedure_cache.h"
#include "catalog_open_test_support.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"

using namespace catalog_open_support;

namespace {

class ProcedureCacheTest : public CatalogFileTest {
 protected:
  static void add_procedure(Database* db, uint32_t id, uint32_t owner, const char* name, const char* text) {
    CatalogRowCursor c(db, SYSTAB_PROCEDURES, true);
    ASSERT_TRUE(c.usable());
    c.set_number(0, id);
    c.set_number(1, owner);
    c.set_text(2, name, static_cast<uint32_t>(std::strlen(name)));
    c.set_text(3, text, static_cast<uint32_t>(std::strlen(text)));
    c.set_text(5, "Y", 1);
    ASSERT_TRUE(c.write(true, id));
  }
  static void add_param(Database* db, uint32_t id, int number, int kind, const char* in, const char* out,
                        const char* name) {
    CatalogRowCursor c(db, SYSTAB_PROCEDURE_PARAMS, true);
    ASSERT_TRUE(c.usable());
    c.set_number(0, id);
    c.set_number(1, number);
    c.set_number(2, kind);
    c.set_text(3, in, 1);
    c.set_text(4, out, 1);
    c.set_number(5, 1);
    c.set_number(6, 4);
    c.set_number(7, 0);
    c.set_text(8, name, static_cast<uint32_t>(std::strlen(name)));
    ASSERT_TRUE(c.write(true, id));
  }
  static void change_text(Database* db, uint32_t id, const char* text) {
    CatalogRowCursor c(db, SYSTAB_PROCEDURES, true);
    ASSERT_TRUE(c.key(0, id));
    ASSERT_EQ(c.fetch(), 1);
    c.set_text(3, text, static_cast<uint32_t>(std::strlen(text)));
    ASSERT_TRUE(c.write(false, id));
  }
};

TEST_F(ProcedureCacheTest, LookupsStaleObjectsAndParameters) {
  in_new_catalog([&](OpenDb* o) {
    Database* db = o->db;
    add_procedure(db, 10, 101, "p", "first text");
    add_procedure(db, 11, 102, "p", "other owner");
    add_param(db, 10, 1, 0, "Y", "N", "a");
    add_param(db, 10, 2, 0, "N", "Y", "b");
    add_param(db, 10, 3, 0, "Y", "Y", "c");
    add_param(db, 11, 1, 4, "N", "Y", "r");
    ASSERT_TRUE(txn_commit(&o->a->txn));

    // By id: parameters in row order with their modes, the result parameter appended.
    ProcedureObject* p = pcache_get_by_id(10);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->definition_text, "first text");
    EXPECT_NE(p->flags.load() & PROC_REPLICATED, 0u);
    uint32_t modes[4] = {};
    int count = 0;
    for (ProcParam* q = p->params; q != nullptr && count < 4; q = q->next) modes[count++] = q->mode;
    ASSERT_EQ(count, 4);
    EXPECT_EQ(modes[0], PROC_MODE_IN);
    EXPECT_EQ(modes[1], PROC_MODE_OUT);
    EXPECT_EQ(modes[2], PROC_MODE_INOUT);
    EXPECT_EQ(p->user_param_count, 3);
    ProcParam* result = p->params->next->next->next;
    EXPECT_EQ(result->kind, PROC_PARAM_RESULT);
    EXPECT_EQ(result->type_code, PROC_RESULT_TYPE_CODE);
    EXPECT_EQ(result->width, PROC_RESULT_WIDTH);
    EXPECT_EQ(result->mode, PROC_MODE_OUT);
    EXPECT_EQ(pcache_get_by_id(10), p);  // a hit
    // A procedure whose last parameter is the result gains none.
    ProcedureObject* q = pcache_get_by_id(11);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->params->next, nullptr);

    // By name across owners, in preference order.
    uint32_t status = 0;
    const int32_t prefer_102[] = {102, 101, -1};
    EXPECT_EQ(pcache_find_by_name(prefer_102, "P", &status), q);
    EXPECT_EQ(status, uint32_t{ERR_SUCCESS});
    const int32_t only_103[] = {103, -1};
    EXPECT_EQ(pcache_find_by_name(only_103, "p", &status), nullptr);
    EXPECT_EQ(status, uint32_t{ERR_PROCEDURE_NOT_FOUND});
    EXPECT_EQ(pcache_find_by_name(only_103, "missing", &status), nullptr);
    EXPECT_EQ(status, uint32_t{ERR_PROCEDURE_NOT_FOUND});

    // A changed definition: an active stale object is still answered; once idle it is
    // reloaded, by id as by name.
    change_text(db, 10, "second text");
    ASSERT_TRUE(txn_commit(&o->a->txn));
    p = pcache_get_by_id(10);
    pcache_activate(p);
    pcache_invalidate(db);
    EXPECT_EQ(pcache_get_by_id(10), p);
    EXPECT_STREQ(p->definition_text, "first text");
    pcache_deactivate(p);
    ProcedureObject* reloaded = pcache_get_by_id(10);
    ASSERT_NE(reloaded, nullptr);
    EXPECT_STREQ(reloaded->definition_text, "second text");
    EXPECT_EQ(reloaded->flags.load() & PROC_NEEDS_RELOAD, 0u);
    EXPECT_TRUE(pcache_drop_by_id(10));
    EXPECT_FALSE(pcache_drop_by_id(10));
    pcache_empty(db);

    // A name two procedures share is never marked as the only one: owner 102's procedure,
    // cached by id before owner 101's was loaded by name, is still found by name.
    ASSERT_NE(pcache_get_by_id(11), nullptr);
    const int32_t only_101[] = {101, -1};
    const int32_t only_102[] = {102, -1};
    ProcedureObject* first = pcache_find_by_name(only_101, "p", &status);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->proc_id, 10u);
    EXPECT_EQ(first->flags.load() & PROC_NAME_COMPLETE, 0u);
    ProcedureObject* second = pcache_find_by_name(only_102, "p", &status);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->proc_id, 11u);
    pcache_empty(db);
  });
}

TEST_F(ProcedureCacheTest, SlotTableGrowsOrRefusesWith310) {
  in_new_catalog([&](OpenDb* o) {
    ProcedureSlotTable table;
    ProcedureObject dummy;
    for (int i = 0; i < 7; ++i) EXPECT_EQ(pcache_reserve_slot(o->db, &table, &dummy), i);
    EXPECT_EQ(table.capacity, 10);
    pcache_release_slot(&table, 3);
    EXPECT_EQ(pcache_reserve_slot(o->db, &table, &dummy), 3);
    // A database whose blocks cannot hold a larger table refuses with 310.
    for (int i = 7; i < 10; ++i) EXPECT_EQ(pcache_reserve_slot(o->db, &table, &dummy), i);
    const uint32_t saved = o->db->max_block_size;
    o->db->max_block_size = 8;
    err_clear();
    EXPECT_EQ(pcache_reserve_slot(o->db, &table, &dummy), -1);
    EXPECT_EQ(err_current_number(), uint32_t{ERR_STACK_TOO_LOW});
    err_clear();
    o->db->max_block_size = saved;
    pcache_free_slots(&table);
  });
}

}  // namespace
