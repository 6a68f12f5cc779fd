// User types: a domain behaves exactly as its base type, names are folded (domains) or
// kept (Java classes), one folded name is one key, and the registries answer by name and
// by id.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "operator_test_support.h"
#include "test_string_services.h"
#include "values/collation.h"
#include "values/numeric_types.h"
#include "values/user_types.h"
#include "values_test_support.h"

namespace {

class UserTypesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    type_register_builtins();
    test_strings_set_database(test_ascii_collation(), false);
    test_db_set_block_limit(heap_oversize_limit());
    live_before_ = test_heap_live_blocks();
  }
  void TearDown() override {
    EXPECT_EQ(test_heap_live_blocks(), live_before_) << "blocks leaked";
    test_db_set_block_limit(0);
    test_strings_set_database(nullptr, false);
  }
  long live_before_ = 0;
};

UserType* domain(int16_t id, const char* name, int base, int width = 0, int scale = 0) {
  return utype_create(id, -1, base, 7, width, scale, nullptr, 0, nullptr, 0, name,
                      std::strlen(name), 'Y', false);
}

}  // namespace

// A domain over int compares, hashes, keys and reads values exactly as int does, and
// answers its own id and folded name.
TEST_F(UserTypesTest, DomainBehavesAsItsBaseType) {
  optest::run_as_task([] {
    UserType* t = domain(12, "Money", TYPE_INT);
    ASSERT_NE(t, nullptr);
    const TypeDescriptor* base = type_descriptor_for(TYPE_INT);
    EXPECT_EQ(t->type_code(), TYPE_INT);
    EXPECT_EQ(t->base_code(), TYPE_INT);
    EXPECT_EQ(t->promoted_code(), base->promoted_code());
    EXPECT_EQ(t->class_flags(), base->class_flags());
    EXPECT_EQ(t->user_type_id(), 12);
    EXPECT_STREQ(t->name_text(), "MONEY");
    EXPECT_EQ(t->flags & UTYPE_MARKED, UTYPE_MARKED);
    EXPECT_EQ(type_of_user_type(12), base);
    EXPECT_EQ(type_of_user_type(13), nullptr);

    const int32_t values[] = {-2147483647 - 1, -5, 0, 7, 2147483647};
    for (int32_t a : values) {
      ExprNode na{}, ia{};
      na.type.descriptor = t;
      ia.type.descriptor = base;
      t->init_params(&na.type);
      base->init_params(&ia.type);
      EXPECT_EQ(na.type.param, ia.type.param);
      t->set_int(&na, a);
      base->set_int(&ia, a);
      EXPECT_EQ(t->hash(&na), base->hash(&ia));
      EXPECT_EQ(t->as_double(&na), base->as_double(&ia));
      uint8_t k1[8] = {}, k2[8] = {};
      EXPECT_EQ(t->key_encode(k1, 8, &na), base->key_encode(k2, 8, &ia));
      EXPECT_EQ(std::memcmp(k1, k2, 8), 0);
      uint8_t b1[8], b2[8];
      uint32_t l1 = 0, l2 = 0;
      t->get_bytes(&na, b1, &l1);
      base->get_bytes(&ia, b2, &l2);
      ASSERT_EQ(l1, l2);
      EXPECT_EQ(std::memcmp(b1, b2, l1), 0);
      for (int32_t b : values) {
        ExprNode nb{}, ib{};
        nb.type.descriptor = t;
        ib.type.descriptor = base;
        t->set_int(&nb, b);
        base->set_int(&ib, b);
        EXPECT_EQ(t->compare(&na.value, &nb.value), base->compare(&ia.value, &ib.value));
        EXPECT_EQ(t->equal(&na.value, &nb.value), base->equal(&ia.value, &ib.value));
      }
    }
    utype_destroy(t);
    EXPECT_EQ(type_of_user_type(12), nullptr);
  });
}

// Two domains whose names differ only in case are one key: the second replaces the first
// in the type hash; each stays reachable by its id.
TEST_F(UserTypesTest, FoldedNamesShareOneKey) {
  optest::run_as_task([] {
    UserType* first = domain(20, "postal_code", TYPE_VARCHAR, 10);
    UserType* second = domain(21, "Postal_Code", TYPE_VARCHAR, 12);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->name, second->name);  // one interned object
    EXPECT_EQ(utype_find("POSTAL_CODE", 11, false), second);
    EXPECT_EQ(utype_find("postal_code", 11, false), second);
    EXPECT_EQ(type_of_user_type(20), type_descriptor_for(TYPE_VARCHAR));
    EXPECT_EQ(second->width, 12);
    utype_destroy(second);
    EXPECT_EQ(utype_find("postal_code", 11, false), nullptr);
    utype_destroy(first);
  });
}

// A Java class type keeps the exact case of its class name and is the Java object type.
TEST_F(UserTypesTest, JavaClassTypeKeepsItsCase) {
  optest::run_as_task([] {
    const char* cls = "com.example.GeoPoint";
    UserType* t = utype_create(-1, -1, TYPE_JAVA_OBJECT, 1, 0, 0, nullptr, 0, nullptr, 0, cls,
                               std::strlen(cls), 'N', true);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->name_text(), cls);
    EXPECT_EQ(t->flags & UTYPE_JAVA_CLASS, UTYPE_JAVA_CLASS);
    EXPECT_EQ(t->nullability, 'N');
    EXPECT_EQ(utype_find(cls, std::strlen(cls), true), t);
    EXPECT_EQ(utype_find("COM.EXAMPLE.GEOPOINT", std::strlen(cls), true), nullptr);
    utype_destroy(t);
  });
}

// Texts are copied; long names are folded through a block; a missing registry or base
// type creates nothing.
TEST_F(UserTypesTest, TextsLongNamesAndRefusals) {
  optest::run_as_task([] {
    const std::string dflt = "0.00";
    const std::string check = "value >= 0";
    UserType* t = utype_create(30, 5, TYPE_DECIMAL, 3, 10, 2, dflt.data(), dflt.size(), check.data(),
                               check.size(), "amount", 6, 'U', false);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->default_text, "0.00");
    EXPECT_STREQ(t->check_text, "value >= 0");
    EXPECT_EQ(t->second_id, 5);
    EXPECT_EQ(t->scale, 2);
    EXPECT_EQ(t->nullability, 'U');
    utype_destroy(t);

    const std::string long_name(120, 'x');
    UserType* l = domain(31, long_name.c_str(), TYPE_INT);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(std::string(l->name_text()), std::string(120, 'X'));
    utype_destroy(l);

    EXPECT_EQ(domain(32, "nothing", 16), nullptr);  // code 16 has no type
    test_db_set_block_limit(0);                     // no current database
    EXPECT_EQ(domain(33, "nowhere", TYPE_INT), nullptr);
    EXPECT_EQ(type_of_user_type(33), nullptr);
    test_db_set_block_limit(heap_oversize_limit());
  });
}

// The bytes of a string node's value; null and length 0 for NULL or absent nodes.
TEST_F(UserTypesTest, ValueBytes) {
  optest::run_as_task([] {
    ExprNode* s = optest::string_node("abc");
    uint32_t n = 99;
    const uint8_t* p = utype_value_bytes(s, &n);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(std::memcmp(p, "abc", 3), 0);
    s->flags |= EXPR_NULL;
    EXPECT_EQ(utype_value_bytes(s, &n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(utype_value_bytes(nullptr, &n), nullptr);
    s->flags &= ~EXPR_NULL;
    optest::free_tree(s);
  });
}

void test_user_type_row(int32_t id, int32_t creator, int32_t base, const char* nullable,
                        int32_t width, int32_t scale, const char* name, const char* dflt,
                        const char* check);
void test_user_type_rows_clear();

// A domain loaded from its catalog row: the row's values, 'U' for a system row that says
// 'Y', and nothing for a missing row.
TEST_F(UserTypesTest, LoadDomainFromCatalogRow) {
  optest::run_as_task([] {
    test_user_type_row(40, 5, TYPE_DECIMAL, "N", 12, 3, "Price", "0", "price >= 0");
    test_user_type_row(41, 0, TYPE_VARCHAR, "Y", 30, 0, "sysname", nullptr, nullptr);
    UserType* price = utype_load_domain(40);
    ASSERT_NE(price, nullptr);
    EXPECT_EQ(price->user_type_id(), 40);
    EXPECT_EQ(price->creator, 5u);
    EXPECT_EQ(price->base_type, TYPE_DECIMAL);
    EXPECT_EQ(price->width, 12);
    EXPECT_EQ(price->scale, 3);
    EXPECT_EQ(price->nullability, 'N');
    EXPECT_STREQ(price->name_text(), "PRICE");
    EXPECT_STREQ(price->default_text, "0");
    EXPECT_STREQ(price->check_text, "price >= 0");
    EXPECT_EQ(type_of_user_type(40), type_descriptor_for(TYPE_DECIMAL));
    UserType* sys = utype_load_domain(41);
    ASSERT_NE(sys, nullptr);
    EXPECT_EQ(sys->nullability, 'U');
    EXPECT_EQ(sys->default_text, nullptr);
    EXPECT_EQ(utype_load_domain(42), nullptr);
    utype_destroy(price);
    utype_destroy(sys);
    test_user_type_rows_clear();
  });
}
