// User types: domains (a base type with a width, a scale, a default, a check and a
// nullability) and Java classes used as column types. A UserType is a TypeDescriptor
// whose header copies its base type's and whose value operations all forward to the base
// descriptor, so that values of a domain behave exactly like values of its base type; it
// answers its own id and name. User types are registered per database by name (the type
// hash, keyed by the interned name) and by id (the id tree).
//
// Thread-safety: a user type is built by the task that defines or loads it, while that
// task holds the database's exclusive section (catalog changes); afterwards it is only
// read. The registries belong to the database and follow its locking.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/lists.h"
#include "values/type_descriptor.h"

struct InternedName;
struct Database;

// Flags of a user type.
inline constexpr uint8_t UTYPE_JAVA_CLASS = 0x01;
inline constexpr uint8_t UTYPE_HAS_CLASS_BYTES = 0x08;
inline constexpr uint8_t UTYPE_MARKED = 0x10;   // every domain; a class row's 'Y' mark
inline constexpr uint8_t UTYPE_SPECIAL_CLASS = 0x80;

// Buckets of a database's type hash (the key hash is a remainder modulo 101).
inline constexpr uint16_t UTYPE_HASH_BUCKETS = 101;

class UserType final : public TypeDescriptor {
 public:
  explicit UserType(const TypeDescriptor* base);

  void init_params(TypeRef* type) const override { base_descriptor->init_params(type); }
  void set_params(ExprNode* node, int first, int second) const override {
    base_descriptor->set_params(node, first, second);
  }
  uint16_t max_stored_size(uint16_t param) const override {
    return base_descriptor->max_stored_size(param);
  }
  uint32_t read_row(ExprNode* node, RowFrame* frame) const override {
    return base_descriptor->read_row(node, frame);
  }
  uint32_t write_row(ExprNode* node, RowFrame* frame) const override {
    return base_descriptor->write_row(node, frame);
  }
  uint32_t skip_row(RowFrame* frame, uint16_t param) const override {
    return base_descriptor->skip_row(frame, param);
  }
  uint32_t stored_size(ExprNode* node) const override { return base_descriptor->stored_size(node); }
  int read_stream(ExprNode* node, ByteStream* stream) const override {
    return base_descriptor->read_stream(node, stream);
  }
  int write_stream(ExprNode* node, ByteStream* stream) const override {
    return base_descriptor->write_stream(node, stream);
  }
  uint32_t stream_size(ExprNode* node) const override { return base_descriptor->stream_size(node); }
  void set_int(ExprNode* node, int32_t value) const override { base_descriptor->set_int(node, value); }
  void set_literal(ExprNode* node, const uint8_t* bytes, uint32_t length) const override {
    base_descriptor->set_literal(node, bytes, length);
  }
  void set_bytes(ExprNode* node, const uint8_t* bytes, uint32_t length) const override {
    base_descriptor->set_bytes(node, bytes, length);
  }
  void get_bytes(ExprNode* node, uint8_t* out, uint32_t* out_length) const override {
    base_descriptor->get_bytes(node, out, out_length);
  }
  int get_host(ExprNode* node, void* buffer, uint32_t size, int host_type) const override {
    return base_descriptor->get_host(node, buffer, size, host_type);
  }
  void* writable_value(ExprNode* node) const override { return base_descriptor->writable_value(node); }
  void release_value(ExprNode* node) const override { base_descriptor->release_value(node); }
  void reset_value(ExprNode* node, int second) const override {
    base_descriptor->reset_value(node, second);
  }
  int equal(const ValueSlot* a, const ValueSlot* b) const override {
    return base_descriptor->equal(a, b);
  }
  int compare(const ValueSlot* a, const ValueSlot* b) const override {
    return base_descriptor->compare(a, b);
  }
  int identical(const ValueSlot* a, const ValueSlot* b) const override {
    return base_descriptor->identical(a, b);
  }
  int compare_exact(const ValueSlot* a, const ValueSlot* b) const override {
    return base_descriptor->compare_exact(a, b);
  }
  int compare_stored(const ValueSlot* a, RowFrame* frame) const override {
    return base_descriptor->compare_stored(a, frame);
  }
  uint32_t key_encode(uint8_t* buffer, uint32_t length, ExprNode* node) const override {
    return base_descriptor->key_encode(buffer, length, node);
  }
  uint32_t key_prefix(uint8_t* buffer, uint32_t length, ExprNode* node) const override {
    return base_descriptor->key_prefix(buffer, length, node);
  }
  uint32_t key_prefix_stored(uint8_t* buffer, uint32_t length, RowFrame* frame) const override {
    return base_descriptor->key_prefix_stored(buffer, length, frame);
  }
  uint32_t digest(ExprNode* node) const override { return base_descriptor->digest(node); }
  uint32_t hash(ExprNode* node) const override { return base_descriptor->hash(node); }
  void convert(ExprNode* node, ExprNode* operand) const override {
    base_descriptor->convert(node, operand);
  }
  void assign(ExprNode* node, ExprNode* source) const override { base_descriptor->assign(node, source); }
  void setup_promotion(ExprNode* node) const override { base_descriptor->setup_promotion(node); }
  void setup_demotion(ExprNode* node) const override { base_descriptor->setup_demotion(node); }
  int params_valid(int first, int second) const override {
    return base_descriptor->params_valid(first, second);
  }
  int has_numeric_form() const override { return base_descriptor->has_numeric_form(); }
  double as_double(ExprNode* node) const override { return base_descriptor->as_double(node); }
  void estimate_range(double x, double* low, double* high, double count) const override {
    base_descriptor->estimate_range(x, low, high, count);
  }
  double granularity(int scale) const override { return base_descriptor->granularity(scale); }
  char* jni_signature(const TypeRef* type, char* buffer, size_t size) const override {
    return base_descriptor->jni_signature(type, buffer, size);
  }
  int java_convert(ExprNode* node, ExprNode* target, int kind) const override {
    return base_descriptor->java_convert(node, target, kind);
  }
  int java_from_serialized(ExprNode* source, ExprNode* target) const override {
    return base_descriptor->java_from_serialized(source, target);
  }
  void java_refresh(ExprNode* node) const override { base_descriptor->java_refresh(node); }
  int16_t user_type_id() const override { return id; }
  const char* name_text() const override;
  int bind_host(ExprNode* node, void** value_address) const override {
    return base_descriptor->bind_host(node, value_address);
  }
  int send_value(Connection* connection, ExprNode* node, uint32_t count,
                 int host_type) const override {
    return base_descriptor->send_value(connection, node, count, host_type);
  }

  // Fields after the copied header, in record order.
  uintptr_t catalog_link[2] = {0, 0};  // an entry of the database's class-id tree
  uint32_t java_class_ids[2] = {0, 0};
  uint32_t creator = 0;
  int16_t id = -1;
  int16_t second_id = -1;
  int16_t base_type = 0;
  int16_t width = 0;   // declared length or precision
  int32_t scale = 0;
  char* check_text = nullptr;    // a heap copy, or null
  char* default_text = nullptr;  // a heap copy, or null
  uint8_t flags = 0;
  char nullability = 'Y';        // 'Y', 'N', or 'U' (system-created, row says 'Y')
  InternedName* name = nullptr;
  const TypeDescriptor* base_descriptor;
  void* java_class_node = nullptr;
  uintptr_t cleared_words[2] = {0, 0};
  intptr_t unset_words[2] = {-1, -1};
};

// The key of a user type in the type hash: equal names are one interned object, so the
// key hashes and compares the object's address.
class UserTypeKey final : public HashKey {
 public:
  explicit UserTypeKey(InternedName* n) : name(n) {}
  uint16_t hash() const override { return static_cast<uint16_t>(utype_key_hash32() & 0xFFFF); }
  // a = address / 4: the quotient a / 101 with its low 16 bits replaced by a mod 101.
  uint32_t utype_key_hash32() const;
  InternedName* name;
};

// The type hash of a database.
class UserTypeHash final : public HashTable {
 public:
  UserTypeHash() : HashTable(UTYPE_HASH_BUCKETS) {}
  bool keys_equal(const HashKey* stored, const HashKey* probe) const override;
};

// Creates and registers a user type in the current database; null when the database has
// no type hash or the base code has no descriptor (no error is raised).
UserType* utype_create(int16_t type_id, int16_t second_id, int base_code, uint32_t creator,
                       int width, int scale, const char* default_text, size_t default_length,
                       const char* check_text, size_t check_length, const char* name,
                       size_t name_length, char nullability, bool java_registration);
class TableCursor;

// Loads the domain with that id from the user-types system table and registers it; null
// when there is no such row.
UserType* utype_load_domain(int16_t type_id);
// Builds the user type of the cursor's current row (columns: 0 id, 1 creator, 2 base
// type code, 3 nullability text, 4 width, 5 scale, 6 name, 7 default, 8 check); `out_id`
// receives its id. A row of the system (creator 0) that says 'Y' gives nullability 'U'.
UserType* utype_build_domain(TableCursor* cursor, int16_t* out_id, bool java_registration);
// Loads the Java class type of a class id from the Java-classes system table and
// registers it; null when there is no such row or the class is not usable as a type.
UserType* utype_load_java_class(int32_t class_id);
// Builds the Java class type of the cursor's current row (columns: 0 class id, 1 flags
// whose bit 0 marks a class usable as a type, 2 creator, 3 and 7 two further class ids,
// 4 type id or NULL, 5 class name, 6 a 'Y'/'y' mark, 10 the class bytes); null for a row
// that is not a type.
UserType* utype_build_java_class(TableCursor* cursor);
// Whether a class id is one of the database's special Java classes.
bool utype_is_special_java_class(Database* db, int32_t class_id);
// The registered user type of a name (folded like utype_create folds it), or null.
UserType* utype_find(const char* name, size_t length, bool java_class);
// The registered user type of an id in the current database, or null.
const UserType* utype_by_id(int16_t user_type_id);
// The base TypeDescriptor of a domain or Java class of the current database, or null.
const TypeDescriptor* type_of_user_type(int16_t user_type_id);
// The contiguous bytes of a string node's value; null with length 0 for a missing or
// NULL node.
const uint8_t* utype_value_bytes(const ExprNode* node, uint32_t* length);
// Unregisters and frees a user type (the database's close; tests).
void utype_destroy(UserType* type);
