// Test double for the database field that database-field expression nodes read, until the
// catalog module is merged.
#include <cstdint>

#include "values_test_services.h"
#include "catalog/database.h"

namespace {
uint32_t g_field_node_value = 0;
}

void test_db_set_field_node_value(uint32_t value) { g_field_node_value = value; }
uint32_t ValuesTestDatabase::field_node_value(const Database*) { return g_field_node_value; }
