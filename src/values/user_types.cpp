// User types: creation and registration of domains and Java class types, their hash
// keys, and the lookups by name and id.
#include "values/user_types.h"

#include <cctype>
#include <cstring>
#include <new>

#include "values/java_class_services.h"
#include "runtime/database_services.h"
#include "runtime/engine_heap.h"
#include "runtime/heap_tags.h"
#include "runtime/memory.h"
#include "runtime/names.h"
#include "runtime/ordered_map.h"
#include "values/collation.h"
#include "values/conversion.h"
#include "values/function_support.h"
#include "values/expr_node.h"
#include "values/operator_routines.h"
#include "values/table_cursor_services.h"

// Turns system table rows into UserType objects and keeps them findable in the current database. A
// load function opens a cursor, a build function reads the columns, and utype_create interns the
// name, fills the object and files it in a hash by name and in an ordered map by id. Each object
// is itself a descriptor: it copies the header fields of its base type and keeps a pointer to that
// base. The lookups and utype_destroy share both indexes, and an object has to leave them before
// its memory goes.
UserType::UserType(const TypeDescriptor* base)
    : TypeDescriptor(base->name(), base->type_code(), base->base_code(), base->promoted_code(),
                     base->class_flags(), base->value_item(), base->describe_item(),
                     base->describe_layout(), base->describe_payload()),
      base_descriptor(base) {}

const char* UserType::name_text() const {
  // The leading :: picks the global function; unqualified, the name would find this method
  // instead.
  return name != nullptr ? ::name_text(name) : base_descriptor->name_text();
}

// Hashes the address of the interned name, not its text. The remainder by 101 fills the low half
// and the quotient's upper 16 bits the high half. For address 40400088, a is 10100022, the
// quotient 100000 (0x186A0) and the remainder 22 (0x16), so the result is 0x10016.
uint32_t UserTypeKey::utype_key_hash32() const {
  const uintptr_t a = reinterpret_cast<uintptr_t>(name) / 4;
  const uint32_t quotient = static_cast<uint32_t>(a / 101);
  return (quotient & 0xFFFF0000u) | static_cast<uint32_t>(a % 101);
}

// Comparing pointers is enough because both names were interned: equal text yields the same
// InternedName.
bool UserTypeHash::keys_equal(const HashKey* stored, const HashKey* probe) const {
  return static_cast<const UserTypeKey*>(stored)->name ==
         static_cast<const UserTypeKey*>(probe)->name;
}

namespace {

// Below this many bytes a name is folded on the stack; longer ones in a block.
constexpr size_t kStackName = 101;

// Interns a name, folded through the database's case map unless it names a Java class
// (class names keep their exact case).
InternedName* intern_name(Database* db, const char* text, size_t length, bool java_class) {
  char stack[kStackName];
  // A name of 100 bytes still fits on the stack with its terminator; one of 101 bytes takes a
  // block, which is freed after interning.
  char* buffer = length + 1 <= sizeof stack ? stack : static_cast<char*>(mem_alloc(length + 1));
  if (buffer == nullptr) return nullptr;
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  if (!java_class) {
    const Collation* coll = db_collation(db);
    for (size_t i = 0; i < length; ++i) {
      const auto c = static_cast<uint8_t>(buffer[i]);
      buffer[i] = static_cast<char>(coll != nullptr ? coll->upper_map[c] : std::toupper(c));
    }
  }
  InternedName* name = name_intern(buffer, length);
  if (buffer != stack) mem_free(buffer);
  return name;
}

// The key object a type was inserted with (the hash keeps the inserter's object).
UserTypeKey* new_key(InternedName* name) {
  void* block = heap_alloc(nullptr, HEAP_TAG_USER_TYPE, sizeof(UserTypeKey));
  return block == nullptr ? nullptr : new (block) UserTypeKey(name);
}

void free_key(HashKey* key) {
  if (key == nullptr) return;
  static_cast<UserTypeKey*>(key)->~UserTypeKey();
  heap_free(key);
}

// Releases memory only. A type still held by the hash or the id map must be taken out of them
// first, as utype_destroy does.
void free_type(UserType* t) {
  if (t->check_text != nullptr) heap_free(t->check_text);
  if (t->default_text != nullptr) heap_free(t->default_text);
  name_release(t->name);
  t->~UserType();
  heap_free(t);
}

}  // namespace

// Builds the type, then files it by name and by id; a missing database, an unknown base code or a
// failed registration gives null. The name is interned and the default and check texts are copied,
// so the caller keeps its own buffers.
UserType* utype_create(int16_t type_id, int16_t second_id, int base_code, uint32_t creator,
                       int width, int scale, const char* default_text, size_t default_length,
                       const char* check_text, size_t check_length, const char* name,
                       size_t name_length, char nullability, bool java_registration) {
  Database* db = db_current();
  HashTable* hash = db == nullptr ? nullptr : db_type_hash(db);
  const TypeDescriptor* base = type_descriptor_for(base_code);
  if (hash == nullptr || base == nullptr) return nullptr;

  void* block = heap_alloc(nullptr, HEAP_TAG_USER_TYPE, sizeof(UserType));
  if (block == nullptr) return nullptr;
  auto* t = new (block) UserType(base);
  const bool java_class = base_code == TYPE_JAVA_OBJECT;
  t->name = intern_name(db, name, name_length, java_class);
  if (t->name == nullptr) {
    free_type(t);
    return nullptr;
  }
  if (default_text != nullptr) t->default_text = str_dup_len(default_text, ptrdiff_t(default_length));
  if (check_text != nullptr) t->check_text = str_dup_len(check_text, ptrdiff_t(check_length));
  t->id = type_id;
  t->second_id = second_id;
  t->creator = creator;
  t->base_type = static_cast<int16_t>(base_code);
  t->width = static_cast<int16_t>(width);
  t->scale = scale;
  t->nullability = nullability;
  t->flags = UTYPE_MARKED | (java_class ? UTYPE_JAVA_CLASS : 0);
  // A Java class type registers under its class's name (kept in its case); with the
  // registration flag it also links the registry's class node of that name.
  if (java_class && java_registration) {
    void* class_key = nullptr;
    JavaClassNode* node = jcls_lookup_with_key(t->name_text(), &class_key);
    if (node != nullptr) {
      t->java_class_node = node;
      jcls_mark_linked(node);
    }
  }

  UserTypeKey* key = new_key(t->name);
  if (key == nullptr) {
    free_type(t);
    return nullptr;
  }
  // An equal name replaces the registered type's entry; the hash keeps the first key
  // object and this one goes.
  HashKey* stored = nullptr;
  // Has to be read before the put overwrites the entry: a nonzero previous value tells that the
  // hash kept its older key object and the new one is surplus. The displaced UserType is not freed
  // here.
  const uintptr_t previous = hash_table_get_entry(hash, key, &stored);
  if (!hash_table_put(hash, key, reinterpret_cast<uintptr_t>(t))) {
    free_key(key);
    free_type(t);
    return nullptr;
  }
  if (previous != 0) free_key(key);
  OrderedMap* tree = db_user_type_tree(db);
  // The cast to uint16_t stops a negative id from being sign-extended: -2 becomes key 65534. An id
  // of -1 means none, so such a type can be found by name alone.
  if (tree != nullptr && t->id != -1) tree->insert_or_replace(uintptr_t(uint16_t(t->id)), reinterpret_cast<uintptr_t>(t));
  return t;
}

// java_class has to match the way the type was created, since it decides whether the name is
// folded; a class name folded by mistake could intern to a different name and miss.
UserType* utype_find(const char* name, size_t length, bool java_class) {
  Database* db = db_current();
  HashTable* hash = db == nullptr ? nullptr : db_type_hash(db);
  if (hash == nullptr) return nullptr;
  InternedName* interned = intern_name(db, name, length, java_class);
  if (interned == nullptr) return nullptr;
  UserTypeKey probe(interned);
  auto* t = reinterpret_cast<UserType*>(hash_table_get(hash, &probe));
  // Released only after the lookup, because the probe still points at the name.
  name_release(interned);
  return t;
}

const UserType* utype_by_id(int16_t user_type_id) {
  Database* db = db_current();
  OrderedMap* tree = db == nullptr ? nullptr : db_user_type_tree(db);
  if (tree == nullptr) return nullptr;
  return reinterpret_cast<const UserType*>(tree->find(uintptr_t(uint16_t(user_type_id))));
}

const TypeDescriptor* type_of_user_type(int16_t user_type_id) {
  const UserType* t = utype_by_id(user_type_id);
  return t == nullptr ? nullptr : t->base_descriptor;
}

const uint8_t* utype_value_bytes(const ExprNode* node, uint32_t* length) {
  return conv_string_bytes(node, length);
}

// Each index entry is removed only if it still points at this object: a newer type with the same
// name or id may have taken its place and must stay registered.
void utype_destroy(UserType* type) {
  if (type == nullptr) return;
  Database* db = db_current();
  if (db != nullptr) {
    OrderedMap* tree = db_user_type_tree(db);
    if (tree != nullptr && type->id != -1 &&
        tree->find(uintptr_t(uint16_t(type->id))) == reinterpret_cast<uintptr_t>(type))
      tree->remove(uintptr_t(uint16_t(type->id)));
    HashTable* hash = db_type_hash(db);
    // The probe needs type->name to be held still, which is why free_type comes last.
    UserTypeKey probe(type->name);
    HashKey* stored = nullptr;
    if (hash != nullptr &&
        hash_table_get_entry(hash, &probe, &stored) == reinterpret_cast<uintptr_t>(type)) {
      hash_table_remove(hash, &probe);
      free_key(stored);
    }
  }
  free_type(type);
}

namespace {

// A missing or NULL column reads as 0, so a caller for whom the two differ must test the node
// itself, as utype_build_java_class does for the type id.
int64_t column_int(TableCursor* cursor, int column) {
  ExprNode* n = tcur_sys_column_node(cursor, column);
  if (n == nullptr || (n->flags & EXPR_NULL) != 0) return 0;
  return val_int_of(n);
}

const char* column_text(TableCursor* cursor, int column, uint32_t* length) {
  return reinterpret_cast<const char*>(conv_string_bytes(tcur_sys_column_node(cursor, column), length));
}

}  // namespace

// Expects the cursor to stand on a fetched row. out_id is set even when a missing name makes the
// result null.
UserType* utype_build_domain(TableCursor* cursor, int16_t* out_id, bool java_registration) {
  const auto id = static_cast<int16_t>(column_int(cursor, 0));
  const auto creator = static_cast<uint32_t>(column_int(cursor, 1));
  const int base_code = static_cast<int>(column_int(cursor, 2));
  uint32_t null_length = 0, name_length = 0, default_length = 0, check_length = 0;
  const char* null_text = column_text(cursor, 3, &null_length);
  char nullability = null_length > 0 ? null_text[0] : 'Y';
  // With creator 0 an empty flag column gives 'Y' and then 'U'; with creator 7 it stays 'Y'. An
  // 'N' in the column is kept for both.
  if (creator == 0 && nullability == 'Y') nullability = 'U';
  const char* name = column_text(cursor, 6, &name_length);
  const char* default_text = column_text(cursor, 7, &default_length);
  const char* check_text = column_text(cursor, 8, &check_length);
  if (out_id != nullptr) *out_id = id;
  if (name == nullptr) return nullptr;
  return utype_create(id, -1, base_code, creator, static_cast<int>(column_int(cursor, 4)),
                      static_cast<int>(column_int(cursor, 5)), default_text, default_length,
                      check_text, check_length, name, name_length, nullability,
                      java_registration);
}

// The type goes through utype_create and is registered there, so a later utype_by_id can find it
// without reading the table again.
UserType* utype_load_domain(int16_t type_id) {
  TableCursor* cursor = tcur_sys_open(nullptr, SYSTAB_USER_TYPES, nullptr, 0);
  if (cursor == nullptr) return nullptr;
  tcur_sys_key_int(cursor, 0, type_id);
  UserType* t = nullptr;
  if (tcur_sys_fetch(cursor, 1) != 0) {
    int16_t id = -1;
    t = utype_build_domain(cursor, &id, false);
  }
  // The row's texts are read through the cursor's nodes, so the cursor is released only after
  // utype_create has taken its copies.
  tcur_sys_release(cursor);
  return t;
}

// ---- Java class types ------------------------------------------------------------------

bool utype_is_special_java_class(Database* db, int32_t class_id) {
  // Slots that are not filled stay 0 and are skipped below, so a class_id of 0 never matches.
  int32_t ids[4] = {0, 0, 0, 0};
  if (db == nullptr || !db_java_special_class_ids(db, ids)) return false;
  for (int32_t id : ids)
    if (id != 0 && id == class_id) return true;
  return false;
}

UserType* utype_build_java_class(TableCursor* cursor) {
  if ((column_int(cursor, 1) & 1) == 0) return nullptr;  // not usable as a type
  Database* db = db_current();
  // Older formats (before 38, and format 1000) keep the class ids as 16-bit values.
  const uint16_t format = db == nullptr ? 0 : db_format_version(db);
  const bool narrow = format < 38 || format == 1000;
  auto class_id_at = [&](int column) {
    int64_t v = column_int(cursor, column);
    // In a narrow format a stored 65535 becomes -1 and 40000 becomes -25536; otherwise both keep
    // their value. Without a database the format is 0, which counts as narrow.
    return narrow ? int32_t(int16_t(v)) : int32_t(v);
  };
  const int32_t class_id = class_id_at(0);
  const auto creator = static_cast<uint32_t>(column_int(cursor, 2));
  ExprNode* type_id_node = tcur_sys_column_node(cursor, 4);
  const bool has_type_id = type_id_node != nullptr && (type_id_node->flags & EXPR_NULL) == 0;
  const auto type_id = has_type_id ? static_cast<int16_t>(column_int(cursor, 4)) : int16_t(-1);
  uint32_t name_length = 0, mark_length = 0;
  const char* name = column_text(cursor, 5, &name_length);
  const char* mark = column_text(cursor, 6, &mark_length);
  const bool marked = mark_length > 0 && (mark[0] == 'Y' || mark[0] == 'y');
  if (name == nullptr) return nullptr;

  UserType* t = nullptr;
  if (marked && has_type_id) {
    // The row's type already has a user type: reuse it.
    if (jcls_by_type_id(type_id, 0) != nullptr)
      t = const_cast<UserType*>(utype_by_id(type_id));
  }
  if (t == nullptr) {
    t = utype_create(type_id, -1, TYPE_JAVA_OBJECT, creator, 0, 0, nullptr, 0, nullptr, 0, name,
                     name_length, 'N', true);
    if (t == nullptr) return nullptr;
  }
  // Runs for a reused type as well, so its class ids follow the row just read.
  jcls_set_class_id(t, class_id);
  t->java_class_ids[0] = uint32_t(class_id_at(3));
  t->java_class_ids[1] = uint32_t(class_id_at(7));
  if (utype_is_special_java_class(db, class_id)) t->flags |= UTYPE_SPECIAL_CLASS;
  // utype_create sets this flag on every new type, so an unmarked row has to clear it explicitly.
  if (marked) t->flags |= UTYPE_MARKED;
  else t->flags &= uint8_t(~UTYPE_MARKED);
  // Only the presence of a value in column 10 is noted; the bytes themselves are not read here.
  ExprNode* bytes = tcur_sys_column_node(cursor, 10);
  if (bytes != nullptr && (bytes->flags & EXPR_NULL) == 0) t->flags |= UTYPE_HAS_CLASS_BYTES;
  return t;
}

// Gives null when the row is absent or its usable bit is clear; an opened cursor is released
// either way.
UserType* utype_load_java_class(int32_t class_id) {
  TableCursor* cursor = tcur_sys_open(nullptr, SYSTAB_JAVA_CLASSES, nullptr, 0);
  if (cursor == nullptr) return nullptr;
  tcur_sys_key_int(cursor, 0, class_id);
  UserType* t = nullptr;
  if (tcur_sys_fetch(cursor, 1) != 0) t = utype_build_java_class(cursor);
  tcur_sys_release(cursor);
  return t;
}
