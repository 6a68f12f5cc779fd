// The registry of user types and Java classes over a real catalog: the versions a
// connection's context key sees, removed classes visible until the database's key moves on,
// the id trees' limit of 2^30, the registry rebuilt from the rows at open (type ids from 100
// on), names found through the collation's name map, and the value layer's lookups.
#include <gtest/gtest.h>

#include "catalog_open_test_support.h"
#include "java_catalog_test_support.h"
#include "values/java_class_services.h"
#include "values/value_buffer.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace catalog_open_support;
using namespace java_catalog_support;

namespace {

class JavaClassRegistryTest : public CatalogFileTest {
 protected:
  void TearDown() override {
    jcls_set_context_key_source(nullptr);
    jcls_set_services(nullptr);
    CatalogFileTest::TearDown();
  }
};

TEST(RadixIdTreeTest, IdsBelowTwoToThirtyOnly) {
  RadixIdTree tree;
  JavaClassNode a, b;
  struct Case {
    uint32_t id;
    bool stored;
  };
  const Case cases[] = {{1, true},           {63, true},          {64, true},          {4095, true},
                        {4096, true},        {(1u << 30) - 1, true}, {1u << 30, false}, {0x80000000u, false},
                        {0xFFFFFFFFu, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(tree.set(c.id, &a), c.stored) << c.id;
    EXPECT_EQ(tree.get(c.id), c.stored ? &a : nullptr) << c.id;
  }
  // Neighbours of a stored id stay empty; clearing keeps the arrays, counted once each.
  EXPECT_EQ(tree.get(2), nullptr);
  EXPECT_EQ(tree.get(65), nullptr);
  const uint32_t arrays = tree.array_count();
  EXPECT_TRUE(tree.set(64, &b));
  EXPECT_EQ(tree.get(64), &b);
  EXPECT_TRUE(tree.set(64, nullptr));
  EXPECT_EQ(tree.get(64), nullptr);
  EXPECT_EQ(tree.array_count(), arrays);
  // A clear on a path never made makes its arrays.
  EXPECT_TRUE(tree.set(5u << 24, nullptr));
  EXPECT_EQ(tree.array_count(), arrays + 4);
}

TEST_F(JavaClassRegistryTest, VersionsSeenPerContextKeyAndRemovedClasses) {
  in_new_catalog([&](OpenDb* o) {
    Database* db = o->db;
    ASSERT_TRUE(jcls_registry_load(db));
    jcls_set_context_key_source(test_connection_key);

    const int32_t v1 = install(db, "pkg.Shape", 120);
    // The connection sets up its Java context now.
    connection_key() = jcls_database_key(db);
    EXPECT_EQ(connection_key(), uint32_t(v1));
    const int32_t v2 = install(db, "pkg.Shape", 120, 0, v1);
    ASSERT_GT(v2, v1);
    EXPECT_EQ(jcls_database_key(db), uint32_t(v2));

    // The newer version is invisible to the older context, which sees the older one, by
    // name and by type id; a context set up now sees the newer one.
    JavaClassNode* seen = find(db, "pkg.Shape");
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->class_id, v1);
    JavaClassNode* by_type = jcls_by_type_id(db, 120, true);
    ASSERT_NE(by_type, nullptr);
    EXPECT_EQ(by_type->class_id, v1);
    EXPECT_EQ(jcls_by_id(db, v2, false)->class_id, v2);  // ids are not resolved
    // A class installed after the context was set up, with no older version: none.
    install(db, "pkg.Later");
    EXPECT_EQ(find(db, "pkg.Later"), nullptr);
    connection_key() = jcls_database_key(db);
    EXPECT_EQ(find(db, "pkg.Shape")->class_id, v2);
    EXPECT_NE(find(db, "pkg.Later"), nullptr);

    // A removed class (its contents held) stays visible until the database's key moves on.
    const int32_t gone = install(db, "pkg.Gone");
    const uint8_t bytes[] = {0xCA, 0xFE, 0x00, 0xBA, 0xBE};
    ASSERT_EQ(jcat_set_class_contents(db, gone, bytes, sizeof bytes), uint32_t{ERR_SUCCESS});
    connection_key() = jcls_database_key(db);
    ASSERT_TRUE(jcls_mark_removed(db, "pkg.Gone", 8));
    JavaClassNode* removed = find(db, "pkg.Gone");
    ASSERT_NE(removed, nullptr);
    EXPECT_NE(removed->flags() & JCLS_REMOVED, 0u);
    ASSERT_NE(removed->class_bytes, nullptr);
    EXPECT_EQ(*removed->class_bytes, std::vector<uint8_t>(bytes, bytes + sizeof bytes));
    EXPECT_FALSE(err_pending());
    install(db, "pkg.Next");  // the key moves on
    EXPECT_EQ(find(db, "pkg.Gone"), nullptr);
    EXPECT_FALSE(jcls_mark_removed(db, "pkg.Unknown", 11));

    // A removed name is gone from the hash and both trees.
    ASSERT_TRUE(jcls_remove(db, "pkg.Shape", 9));
    EXPECT_EQ(jcls_find_node(db, "pkg.Shape", 9), nullptr);
    EXPECT_EQ(jcls_by_id(db, v1, false), nullptr);
    EXPECT_EQ(jcls_by_id(db, v2, false), nullptr);
    EXPECT_EQ(jcls_by_type_id(db, 120, false), nullptr);
    EXPECT_FALSE(jcls_remove(db, "pkg.Shape", 9));
  });
}

TEST_F(JavaClassRegistryTest, IdLimitsAndUsableFlag) {
  in_new_catalog([&](OpenDb* o) {
    Database* db = o->db;
    ASSERT_TRUE(jcls_registry_load(db));
    JavaClassVersion v;
    v.name = "big.Id";
    v.name_length = 6;
    v.class_id = int32_t(1u << 30);
    JavaClassNode* node = jcls_add_version(db, v);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(jcls_by_id(db, int32_t(1u << 30), false), nullptr);
    jcls_set_node_class_id(db, node, int32_t((1u << 30) - 1));
    EXPECT_EQ(jcls_by_id(db, int32_t((1u << 30) - 1), false), node);
    EXPECT_EQ(jcls_by_id(db, int32_t((1u << 30) - 1), true), nullptr);  // not usable
    EXPECT_EQ(jcls_by_id(db, 0, false), nullptr);
    EXPECT_EQ(jcls_by_id(db, -5, false), nullptr);
    // Moving the node takes it from its old id.
    jcls_set_node_class_id(db, node, 7);
    EXPECT_EQ(jcls_by_id(db, int32_t((1u << 30) - 1), false), nullptr);
    EXPECT_EQ(jcls_by_id(db, 7, false), node);
    // Type id 0xFFFF is never stored.
    EXPECT_EQ(jcls_by_type_id(db, JCLS_NO_TYPE_ID, false), nullptr);
  });
}

TEST_F(JavaClassRegistryTest, LoadedFromRowsWithNameMapAndValueLayerLookups) {
  in_new_catalog([&](OpenDb* o) {
    Database* db = o->db;
    // An empty catalog: the highest Java type id is 100.
    ASSERT_TRUE(jcls_registry_load(db));
    EXPECT_EQ(db->next_ids->java_type, JCLS_MIN_JAVA_TYPE_ID);
    EXPECT_EQ(db->next_ids->java_archive, 0);

    const int32_t v1 = install(db, "org.Point", 150);
    const int32_t v2 = install(db, "org.Point", 150, 0, v1);
    add_type_row(db, 40, "MONEY", TYPE_INT);  // a domain (names of domains are kept upper case)
    int32_t archive = 0;
    ASSERT_EQ(jcat_add_archive(db, 1, "lib.jar", nullptr, 0, 0, &archive), uint32_t{ERR_SUCCESS});

    // The registry of the open, from the rows.
    jcls_registry_free(db);
    EXPECT_EQ(jcls_find_node(db, "org.Point", 9), nullptr);
    db->next_ids->java_type = 0;
    ASSERT_TRUE(jcls_registry_load(db));
    EXPECT_EQ(db->next_ids->java_type, 150);
    EXPECT_EQ(db->next_ids->java_class, v2);
    EXPECT_EQ(db->next_ids->java_archive, archive);
    JavaClassNode* newest = jcls_find_node(db, "org.Point", 9);
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(newest->class_id, v2);
    ASSERT_NE(newest->next_version, nullptr);
    EXPECT_EQ(newest->next_version->class_id, v1);
    EXPECT_EQ(jcls_by_type_id(db, 150, true), newest);
    EXPECT_NE(newest->flags() & JCLS_USABLE, 0u);

    // Names: a domain is found through the name map; a class name keeps its case.
    JavaClassNode* money = jcls_lookup(db, "money", 5, true);
    ASSERT_NE(money, nullptr);
    EXPECT_FALSE(money->is_java_class());
    EXPECT_EQ(money->type_id, 40);
    EXPECT_EQ(jcls_find_installed(db, "money", 5, false), nullptr);
    EXPECT_EQ(jcls_lookup(db, "ORG.POINT", 9, false), nullptr);

    // The value layer reaches the same registry through its services.
    jcls_set_services(jcls_registry_services());
    EXPECT_EQ(::jcls_find_installed("org.Point"), newest);
    EXPECT_EQ(::jcls_by_id(v1, 0), newest->next_version);
    EXPECT_STREQ(jcls_name_text(newest), "org.Point");
    void* key = nullptr;
    EXPECT_EQ(jcls_lookup_with_key("org.Point", &key), newest);
    EXPECT_NE(key, nullptr);

    // Without a hosted VM the VM cache answers none (and loads nothing).
    err_clear();
    EXPECT_EQ(jcls_vm_method(db, newest), nullptr);
    jcls_release_vm_refs(db, nullptr);
    EXPECT_EQ(newest->vm_class, nullptr);
    err_clear();
  });
}

}  // namespace

namespace {

// A removed class's kept bytes come back as one value, longer than one heap block; the
// name as a value; a class with nothing kept gives none.
TEST_F(JavaClassRegistryTest, NamesAndKeptBytesAsValues) {
  in_new_catalog([&](OpenDb* o) {
    Database* db = o->db;
    ASSERT_TRUE(jcls_registry_load(db));
    jcls_set_context_key_source(test_connection_key);
    const int32_t big = install(db, "pkg.Big");
    std::vector<uint8_t> bytes(300000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
    ASSERT_EQ(jcat_set_class_contents(db, big, bytes.data(), static_cast<uint32_t>(bytes.size())), uint32_t{ERR_SUCCESS});
    connection_key() = jcls_database_key(db);
    JavaClassNode* node = find(db, "pkg.Big");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(jcls_bytes_value(node, nullptr), nullptr) << "nothing kept before the removal";
    EXPECT_FALSE(err_pending());

    ValueBuffer* name = jcls_name_value(node, nullptr);
    ASSERT_NE(name, nullptr);
    std::string name_back(vbuf_length(name), '\0');
    EXPECT_EQ(vbuf_copy_out_range(name, 0, name_back.data(), name_back.size()), name_back.size());
    EXPECT_EQ(name_back, "pkg.Big");
    vbuf_release(name);

    ASSERT_TRUE(jcls_mark_removed(db, "pkg.Big", 7));
    node = find(db, "pkg.Big");
    ASSERT_NE(node, nullptr);
    ValueBuffer* value = jcls_bytes_value(node, nullptr);
    ASSERT_NE(value, nullptr) << err_current_number();
    ASSERT_EQ(vbuf_length(value), bytes.size());
    std::vector<uint8_t> back(bytes.size());
    EXPECT_EQ(vbuf_copy_out_range(value, 0, back.data(), back.size()), back.size());
    EXPECT_TRUE(back == bytes);
    // A range from the middle reads the same bytes.
    uint8_t middle[16];
    ASSERT_EQ(vbuf_copy_out_range(value, 150001, middle, sizeof middle), sizeof middle);
    EXPECT_TRUE(std::equal(middle, middle + sizeof middle, bytes.begin() + 150001));
    vbuf_release(value);
  });
}

}  // namespace
