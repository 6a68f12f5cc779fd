// Shared steps of the Java class registry and Java catalog row tests: installing a class the
// way the Java installation code does (its row, its type row, its registry version), reading
// a system table's rows, and a connection context key the tests set.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "catalog/catalog_interface.h"
#include "catalog/database_object.h"
#include "catalog/java_catalog_rows.h"
#include "catalog/java_class_registry.h"
#include "catalog/system_tables.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "values/type_codes.h"

namespace java_catalog_support {

// The context key of the (one) test connection; none: the database's current key.
inline uint32_t& connection_key() {
  static uint32_t key = 0;
  return key;
}
inline uint32_t test_connection_key(Database*) { return connection_key(); }

inline std::vector<CatalogRow> rows_of(Database* db, uint32_t table) {
  std::vector<CatalogRow> rows;
  CatalogRowCursor c(db, table, false);
  EXPECT_TRUE(c.usable());
  while (c.fetch() == 1) {
    CatalogRow row;
    c.row(&row);
    rows.push_back(row);
  }
  return rows;
}

inline std::string text_of(const CatalogRow& row, uint32_t column) {
  uint32_t length = 0;
  const char* text = row.text(column, &length);
  return text == nullptr ? std::string("<null>") : std::string(text, length);
}

inline void add_type_row(Database* db, int16_t type_id, const char* name, int base_code = TYPE_JAVA_OBJECT) {
  CatalogRowCursor c(db, SYSTAB_USER_TYPES, true);
  ASSERT_TRUE(c.usable());
  c.set_number(0, type_id);
  c.set_number(1, 1);
  c.set_number(2, base_code);
  c.set_text(3, "N", 1);
  c.set_number(4, 0);
  c.set_number(5, 0);
  c.set_text(6, name, static_cast<uint32_t>(std::strlen(name)));
  ASSERT_TRUE(c.write(true, type_id));
}

// Installs (or, with `replaces` non-zero, replaces) a class: its row and, with a type id,
// its type row; then its registry version. Answers the new class id.
inline int32_t install(Database* db, const char* name, int16_t type_id = JCLS_NO_TYPE_ID, int32_t archive = 0,
                       int32_t replaces = 0) {
  int32_t id = 0;
  EXPECT_EQ(jcat_put_class(db, name, type_id, 0, archive, 0, 1, 2, type_id != JCLS_NO_TYPE_ID, false, &id),
            uint32_t{ERR_SUCCESS});
  if (replaces != 0) {
    EXPECT_EQ(jcat_replace_class(db, name, replaces, id, 0), uint32_t{ERR_SUCCESS});
  } else if (type_id != JCLS_NO_TYPE_ID) {
    add_type_row(db, type_id, name);
  }
  JavaClassVersion v;
  v.name = name;
  v.name_length = std::strlen(name);
  v.class_id = id;
  v.archive_id = archive;
  v.type_id = type_id;
  v.usable = type_id != JCLS_NO_TYPE_ID;
  EXPECT_NE(jcls_add_version(db, v), nullptr);
  return id;
}

inline JavaClassNode* find(Database* db, const char* name) {
  return jcls_find_installed(db, name, std::strlen(name), false);
}

}  // namespace java_catalog_support
