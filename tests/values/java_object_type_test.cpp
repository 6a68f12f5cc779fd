// The Java object type without a hosted Java VM: values read from rows and streams are
// stored again byte for byte without the VM; every operation that needs a live object
// fails with error 203 and leaves NULL or answers "not equal", never a made-up result;
// the JNI signature, keys, user-type registration of Java classes and the stream
// forwarders behave as documented.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "byte_frames.h"
#include "java/java_services.h"
#include "operator_test_support.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/task.h"
#include "test_java_classes.h"
#include "test_string_services.h"
#include "values/byte_stream.h"
#include "values/collation.h"
#include "values/conversion.h"
#include "values/java_object_type.h"
#include "values/row_frame.h"
#include "values/string_types.h"
#include "values/user_types.h"
#include "values/value_buffer.h"
#include "values/value_stream.h"
#include "values_test_support.h"

void test_java_class_row(int32_t class_id, int32_t flags, int32_t creator, int32_t id3,
                         int32_t type_id, const char* name, const char* mark, int32_t id7,
                         const char* bytes);
void test_java_class_rows_clear();

namespace {

using ShortFrame = ShortRowFrame;

const TypeDescriptor* java_type() { return type_descriptor_for(TYPE_JAVA_OBJECT); }

ExprNode* java_node(int16_t class_type_id = 40) {
  ExprNode* n = expr_new_null_detached(nullptr, TYPE_JAVA_OBJECT);
  n->type.user_type_id = class_type_id;
  n->flags |= EXPR_NULL;
  return n;
}

void free_node(ExprNode* n) {
  n->type.descriptor->release_value(n);
  expr_free(n);
}

// A stored serialized value: length byte and bytes, as a short type-26 row value.
std::vector<uint8_t> stored(const std::string& bytes) {
  std::vector<uint8_t> row(bytes.size() + 1);
  row[0] = uint8_t(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) row[i + 1] = uint8_t(bytes[i]);
  return row;
}

class JavaObjectTypeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    type_register_builtins();
    test_strings_set_database(test_ascii_collation(), false);
    test_db_set_block_limit(heap_oversize_limit());
    test_jcls_clear();
    live_before_ = test_heap_live_blocks();
  }
  void TearDown() override {
    EXPECT_EQ(test_heap_live_blocks(), live_before_) << "blocks leaked";
    test_jcls_clear();
    test_java_class_rows_clear();
    test_db_set_block_limit(0);
    test_strings_set_database(nullptr, false);
  }
  long live_before_ = 0;
};

// Rows and log streams carry the serialized form; a value read and stored again needs no
// VM, raises nothing and writes the same bytes; the object stays unbuilt.
TEST_F(JavaObjectTypeTest, StoredFormsRoundTripWithoutTheVm) {
  optest::run_as_task([] {
    const std::string serialized("\xAC\xED\x00\x05sr\x00\x0Bjava.Point", 19);
    std::vector<uint8_t> row = stored(serialized);
    ExprNode* n = java_node();
    ShortFrame in(row.data());
    EXPECT_EQ(java_type()->read_row(n, &in), row.size());
    EXPECT_EQ(n->flags & EXPR_NULL, 0u);
    EXPECT_EQ(n->type.param, JAVA_TYPE_PARAM);
    JavaValueRecord* r = java_value_record(n);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->flags, JAVA_VALUE_STALE | JAVA_VALUE_SERIALIZED);
    EXPECT_EQ(r->object, nullptr);

    EXPECT_EQ(java_type()->stored_size(n), row.size());
    std::vector<uint8_t> out(row.size() + 8, 0xEE);
    ShortFrame target(out.data());
    EXPECT_EQ(java_type()->write_row(n, &target), row.size());
    EXPECT_EQ(std::memcmp(out.data(), row.data(), row.size()), 0);
    ShortFrame skip(row.data());
    EXPECT_EQ(java_type()->skip_row(&skip, 0), row.size());

    VectorStream s;
    EXPECT_EQ(java_type()->write_stream(n, &s), 1);
    EXPECT_EQ(java_type()->stream_size(n), s.bytes.size());
    ExprNode* m = java_node();
    EXPECT_NE(java_type()->read_stream(m, &s), 0);
    std::vector<uint8_t> out2(row.size(), 0);
    ShortFrame target2(out2.data());
    java_type()->write_row(m, &target2);
    EXPECT_EQ(out2, row);

    // Assigning a value that was never rebuilt copies its serialized bytes.
    ExprNode* copy = java_node();
    java_type()->assign(copy, n);
    EXPECT_EQ(copy->flags & EXPR_NULL, 0u);
    std::vector<uint8_t> out3(row.size(), 0);
    ShortFrame target3(out3.data());
    java_type()->write_row(copy, &target3);
    EXPECT_EQ(out3, row);

    EXPECT_EQ(err_current_number(), uint32_t(ERR_SUCCESS));
    free_node(n);
    free_node(m);
    free_node(copy);
  });
}

// Whatever needs a live object reports 203 and yields NULL, 0 or "not equal".
TEST_F(JavaObjectTypeTest, OperationsNeedingTheVmReportItsAbsence) {
  std::vector<uint8_t> row = stored("serialized-bytes");
  struct Case {
    const char* what;
    std::function<void(ExprNode*, ExprNode*)> run;
  };
  std::vector<Case> cases = {
      {"equal", [](ExprNode* a, ExprNode* b) { EXPECT_EQ(java_type()->equal(&a->value, &b->value), 0); }},
      {"identical", [](ExprNode* a, ExprNode* b) { EXPECT_EQ(java_type()->identical(&a->value, &b->value), 0); }},
      {"compare", [](ExprNode* a, ExprNode* b) { java_type()->compare(&a->value, &b->value); }},
      {"get_host", [](ExprNode* a, ExprNode*) {
         JavaRef ref = reinterpret_cast<JavaRef>(1);
         EXPECT_EQ(java_type()->get_host(a, &ref, sizeof ref, TYPE_JAVA_OBJECT), 0);
       }},
      {"set_literal", [](ExprNode* a, ExprNode*) {
         JavaRef ref = reinterpret_cast<JavaRef>(0x1000);
         java_type()->set_literal(a, reinterpret_cast<const uint8_t*>(&ref), sizeof ref);
         EXPECT_NE(a->flags & EXPR_NULL, 0u);
       }},
      {"java_refresh", [](ExprNode* a, ExprNode*) { java_type()->java_refresh(a); }},
      {"send_value", [](ExprNode* a, ExprNode*) {
         EXPECT_EQ(java_type()->send_value(test_strings_connection(), a, 100, TYPE_JAVA_OBJECT), 0);
       }},
      {"convert to another class", [](ExprNode* a, ExprNode* b) {
         b->type.user_type_id = 41;
         java_type()->convert(b, a);
         EXPECT_NE(b->flags & EXPR_NULL, 0u);
       }},
  };
  for (const Case& c : cases) {
    optest::run_as_task([&] {
      ExprNode* a = java_node();
      ExprNode* b = java_node();
      ShortFrame fa(row.data()), fb(row.data());
      java_type()->read_row(a, &fa);
      java_type()->read_row(b, &fb);
      c.run(a, b);
      EXPECT_EQ(err_current_number(), uint32_t(ERR_JAVA_VM_UNAVAILABLE)) << c.what;
      free_node(a);
      free_node(b);
    });
  }
}

// A stored comparison without the VM reports "less" without raising a new error (the VM
// error stands), and a host value of serialized bytes is not accepted unverified.
TEST_F(JavaObjectTypeTest, StoredComparisonAndHostBytesNeedTheVm) {
  optest::run_as_task([] {
    std::vector<uint8_t> row = stored("abc");
    ExprNode* a = java_node();
    ShortFrame fa(row.data());
    java_type()->read_row(a, &fa);
    ShortFrame other(row.data());
    EXPECT_EQ(java_type()->compare_stored(&a->value, &other), TYPE_CMP_LESS);
    EXPECT_EQ(err_current_number(), uint32_t(ERR_JAVA_VM_UNAVAILABLE));
    err_clear();

    // Serialized bytes from a client must be rebuilt (checked by the VM) before they are
    // a value: without the VM the node stays NULL.
    const char bytes[] = "\xAC\xED\x00\x05";
    HostValueRecord host{bytes, 4, TYPE_JAVA_OBJECT};
    ExprNode* b = java_node();
    // Reading client bytes looks at the connection's channel: a test connection.
    TestConnectionState state;
    TaskContext* task = thr_current_task();
    Connection* before = task->connection;
    task->connection = reinterpret_cast<Connection*>(&state);
    EXPECT_EQ(java_type()->bind_host(b, reinterpret_cast<void**>(&host)), 0);
    task->connection = before;
    EXPECT_NE(b->flags & EXPR_NULL, 0u);
    EXPECT_EQ(err_current_number(), uint32_t(ERR_JAVA_VM_UNAVAILABLE));
    free_node(a);
    free_node(b);
  });
}

// The conversions to and from Java objects leave NULL and report 203; a NULL operand
// stays NULL without an error.
TEST_F(JavaObjectTypeTest, ConversionsWithoutTheVm) {
  struct Case {
    const char* what;
    void (*routine)(ExprNode*);
    int target;
    int source;
  };
  const Case cases[] = {
      {"java to text", conv_java_to_text, TYPE_VARCHAR, TYPE_JAVA_OBJECT},
      {"text to java", conv_text_to_java_checked, TYPE_JAVA_OBJECT, TYPE_VARCHAR},
      {"int to java", conv_to_java_of_class, TYPE_JAVA_OBJECT, TYPE_INT},
      {"form a", conv_to_java_form_a, TYPE_JAVA_OBJECT, TYPE_INT},
      {"form b", conv_to_java_form_b, TYPE_JAVA_OBJECT, TYPE_INT},
      {"cast", conv_java_cast, TYPE_JAVA_OBJECT, TYPE_JAVA_OBJECT},
      {"java to binary", conv_java_to_value, TYPE_LONG_BINARY_ALT, TYPE_JAVA_OBJECT},
      {"java to binary, NULL skipped", conv_java_to_value_nonnull, TYPE_LONG_BINARY_ALT,
       TYPE_JAVA_OBJECT},
      {"value through java", conv_java_convert, TYPE_LONG_BINARY_ALT, TYPE_INT},
      {"refresh", conv_java_refresh, TYPE_JAVA_OBJECT, TYPE_JAVA_OBJECT},
  };
  for (const Case& c : cases) {
    for (bool null_operand : {false, true}) {
      optest::run_as_task([&] {
        std::vector<uint8_t> row = stored("xyz");
        ExprNode* operand = expr_new_null_detached(nullptr, c.source);
        operand->type.user_type_id = c.source == TYPE_JAVA_OBJECT ? 40 : 0;
        if (!null_operand) {
          ShortFrame f(row.data());
          if (c.source == TYPE_INT) {
            operand->type.descriptor->set_int(operand, 7);
          } else if (c.source == TYPE_VARCHAR) {
            val_set_bytes(operand, "Point(1,2)", 10);
          } else {
            operand->type.descriptor->read_row(operand, &f);
          }
        }
        ExprNode* node = test_node_block(1);
        val_init_type(&node->type, c.target, 0);
        node->type.user_type_id = c.target == TYPE_JAVA_OBJECT ? 41 : 0;
        node->operand_count = 1;
        node->operands[0].operand = operand;
        c.routine(node);
        EXPECT_NE(node->flags & EXPR_NULL, 0u) << c.what;
        EXPECT_EQ(err_current_number(),
                  uint32_t(null_operand ? ERR_SUCCESS : ERR_JAVA_VM_UNAVAILABLE))
            << c.what << (null_operand ? " (NULL operand)" : "");
        node->type.descriptor->release_value(node);
        test_free_node(node);
        free_node(operand);
      });
    }
  }
}

// A text marked as already Java ("!") is not read as a Java value's record: refused.
TEST_F(JavaObjectTypeTest, MarkedTextIsNotTakenForAJavaValue) {
  optest::run_as_task([] {
    ExprNode* operand = expr_new_null_detached(nullptr, TYPE_VARCHAR);
    operand->type.param = 10;
    val_set_bytes(operand, "!\xAC\xED", 3);
    uint32_t length = 0;
    const uint8_t* bytes = conv_string_bytes(operand, &length);
    ASSERT_EQ(length, 3u);
    ASSERT_EQ(bytes[0], '!');
    ExprNode* node = test_node_block(1);
    val_init_type(&node->type, TYPE_JAVA_OBJECT, 0);
    node->operand_count = 1;
    node->operands[0].operand = operand;
    conv_text_to_java_checked(node);
    EXPECT_NE(node->flags & EXPR_NULL, 0u);
    EXPECT_NE(err_current_number(), uint32_t(ERR_JAVA_VM_UNAVAILABLE));
    node->type.descriptor->release_value(node);
    test_free_node(node);
    operand->type.descriptor->release_value(operand);
    expr_free(operand);
  });
}

TEST_F(JavaObjectTypeTest, KeysAreZeroBytes) {
  uint8_t key[12];
  std::memset(key, 0x5A, sizeof key);
  ExprNode n{};
  EXPECT_EQ(java_type()->key_encode(key, 10, &n), 11u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(key[i], 0) << i;
  EXPECT_EQ(key[10], 0x5A);
}

TEST_F(JavaObjectTypeTest, JniSignatureOfTheClassName) {
  optest::run_as_task([] {
    const char* name = "com.example.geo.Point";
    UserType* t = utype_create(40, -1, TYPE_JAVA_OBJECT, 1, 0, 0, nullptr, 0, nullptr, 0, name,
                               std::strlen(name), 'N', false);
    ASSERT_NE(t, nullptr);
    TypeRef ref{t, 40, JAVA_TYPE_PARAM};
    char buffer[64];
    ASSERT_NE(t->jni_signature(&ref, buffer, sizeof buffer), nullptr);
    EXPECT_STREQ(buffer, "Lcom/example/geo/Point;");
    // Exactly fits (23 characters and the terminator), then one byte short.
    EXPECT_NE(java_type()->jni_signature(&ref, buffer, 24), nullptr);
    EXPECT_EQ(java_type()->jni_signature(&ref, buffer, 23), nullptr);
    // The bare descriptor names no class.
    TypeRef bare{java_type(), 0, JAVA_TYPE_PARAM};
    EXPECT_EQ(java_type()->jni_signature(&bare, buffer, sizeof buffer), nullptr);
    utype_destroy(t);
  });
}

// A Java-classes row usable as a type becomes a user type of base 25 that keeps its
// name's case, links the registry's class node and carries the row's marks; a row not
// usable as a type gives none.
TEST_F(JavaObjectTypeTest, JavaClassRowsBecomeUserTypes) {
  optest::run_as_task([] {
    TestJavaClassNode* node = test_jcls_add("org.Shapes.Circle", 700, 52);
    test_jcls_set_special_ids(true, 0, 700, 0, 0);
    test_java_class_row(700, 1, 3, 11, 52, "org.Shapes.Circle", "Y", 12, "\xCA\xFE");
    test_java_class_row(701, 0, 3, 0, 53, "org.Shapes.Helper", "N", 0, nullptr);
    test_java_class_row(702, 1, 3, 0, -1, "org.Shapes.Square", "N", 0, nullptr);

    UserType* t = utype_load_java_class(700);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->name_text(), "org.Shapes.Circle");
    EXPECT_EQ(t->base_type, TYPE_JAVA_OBJECT);
    EXPECT_EQ(t->nullability, 'N');
    EXPECT_EQ(t->id, 52);
    EXPECT_EQ(t->java_class_node, node);
    EXPECT_EQ(node->flags & 0x20, 0x20u);
    EXPECT_EQ(test_jcls_recorded_class_id(t), 700);
    EXPECT_EQ(t->java_class_ids[0], 11u);
    EXPECT_EQ(t->java_class_ids[1], 12u);
    EXPECT_EQ(t->flags & (UTYPE_JAVA_CLASS | UTYPE_MARKED | UTYPE_HAS_CLASS_BYTES | UTYPE_SPECIAL_CLASS),
              UTYPE_JAVA_CLASS | UTYPE_MARKED | UTYPE_HAS_CLASS_BYTES | UTYPE_SPECIAL_CLASS);
    EXPECT_EQ(utype_find("org.Shapes.Circle", 17, true), t);
    EXPECT_EQ(type_of_user_type(52), java_type());

    // Loading the same class again reuses the registered type.
    EXPECT_EQ(utype_load_java_class(700), t);

    EXPECT_EQ(utype_load_java_class(701), nullptr);  // not usable as a type
    EXPECT_EQ(utype_load_java_class(999), nullptr);  // no row

    UserType* square = utype_load_java_class(702);
    ASSERT_NE(square, nullptr);
    EXPECT_EQ(square->id, -1);
    EXPECT_EQ(square->java_class_node, nullptr);  // no class node of that name
    EXPECT_EQ(square->flags & (UTYPE_MARKED | UTYPE_HAS_CLASS_BYTES | UTYPE_SPECIAL_CLASS), 0);
    utype_destroy(square);
    utype_destroy(t);
  });
}

// A class's stored bytes are read through a stream; a class without stored bytes needs the
// VM for them.
TEST_F(JavaObjectTypeTest, ClassBytesStreams) {
  optest::run_as_task([] {
    test_java_class_row(800, 1, 3, 0, -1, "pkg.Stored", "N", 0, "\xCA\xFE\xBA\xBE");
    test_java_class_row(801, 1, 3, 0, -1, "pkg.InVm", "N", 0, nullptr);
    test_jcls_add("pkg.InVm", 801, -1);
    IoStream* s = nullptr;
    ASSERT_TRUE(java_class_bytes_stream(800, &s));
    ASSERT_NE(s, nullptr);
    uint8_t out[8] = {};
    EXPECT_EQ(jstream_read(s, out, sizeof out), 4);
    EXPECT_EQ(out[0], 0xCA);
    EXPECT_EQ(out[3], 0xBE);
    EXPECT_EQ(jstream_close(s), 1);
    EXPECT_FALSE(java_class_bytes_stream(999, &s));  // no such row
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(err_current_number(), uint32_t(ERR_SUCCESS));
    EXPECT_FALSE(java_class_bytes_stream(801, &s));
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(err_current_number(), uint32_t(ERR_JAVA_VM_UNAVAILABLE));
    EXPECT_FALSE(java_class_bytes_stream(800, &s));  // nothing once an error is pending
  });
}

TEST_F(JavaObjectTypeTest, CallbacksNeedingTheVm) {
  struct Case {
    const char* what;
    std::function<void()> run;
  } cases[] = {
      {"class object", [] { EXPECT_EQ(java_class_object_by_id(900, nullptr), nullptr); }},
      {"value call a", [] { EXPECT_EQ(jnative_value_call_a(5), 0); }},
      {"value call b", [] { EXPECT_EQ(jnative_value_call_b(5), 0); }},
  };
  for (const Case& c : cases) {
    optest::run_as_task([&] {
      test_jcls_add("pkg.Known", 900, -1);
      c.run();
      EXPECT_EQ(err_current_number(), uint32_t(ERR_JAVA_VM_UNAVAILABLE)) << c.what;
    });
  }
  optest::run_as_task([] {
    EXPECT_EQ(java_class_object_by_id(901, nullptr), nullptr);  // no such class: no VM needed
    EXPECT_EQ(err_current_number(), uint32_t(ERR_SUCCESS));
  });
}

TEST_F(JavaObjectTypeTest, StreamForwarders) {
  EXPECT_EQ(jstream_read(nullptr, nullptr, 4), 0);
  EXPECT_EQ(jstream_seek(nullptr, 0, 0), 0);
  EXPECT_EQ(jstream_write(nullptr, "x", 1), 0);
  EXPECT_EQ(jstream_close(nullptr), 0);
  ValueBufferCore* buffer = vbuf_new_from_bytes("0123456789", 10, nullptr);
  IoStream* s = new ValueInputStream(buffer, nullptr);
  ref_release(buffer);  // the stream holds its own reference
  char out[4] = {};
  EXPECT_EQ(jstream_seek(s, 3, 0), 3);
  EXPECT_EQ(jstream_read(s, out, 4), 4);
  EXPECT_EQ(std::string(out, 4), "3456");
  EXPECT_EQ(jstream_seek(s, -2, 2), 8);
  EXPECT_EQ(jstream_seek(s, 0, 7), 5);  // an unknown whence answers whence - 2
  EXPECT_EQ(jstream_close(s), 1);
}

using JavaObjectTypeDeathTest = JavaObjectTypeTest;

TEST_F(JavaObjectTypeDeathTest, UnsupportedOperationsAreInternalErrors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ExprNode n{};
  n.type.descriptor = java_type();
  EXPECT_DEATH(java_type()->hash(&n), "102900.*hash");
  EXPECT_DEATH(java_type()->as_double(&n), "102900.*as_double");
}

}  // namespace
