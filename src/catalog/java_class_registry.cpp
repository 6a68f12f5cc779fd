// The registry of user types and installed Java classes (see java_class_registry.h).
#include "catalog/java_class_registry.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "catalog/catalog_interface.h"
#include "catalog/database_flags.h"
#include "catalog/database_object.h"
#include "catalog/java_catalog_rows.h"
#include "catalog/schema_upkeep.h"
#include "catalog/system_tables.h"
#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/lists.h"
#include "runtime/memory.h"
#include "runtime/names.h"
#include "runtime/task_wait.h"
#include "values/collation.h"
#include "values/operator_environment.h"
#include "values/type_codes.h"
#include "values/user_types.h"
#include "values/value_buffer.h"

namespace {

// ---- The tree -------------------------------------------------------------------------------

constexpr uint32_t kRadixDigits = 5;
// Five digits of six bits cover 30 bits of id, so a lookup passes through four levels of arrays
// and reads the node from the fifth. The fan-out must stay a power of two, because radix_digit
// masks with kRadixFanOut - 1.
constexpr uint32_t kRadixFanOut = 64;

// Level 0 takes the most significant digit: the shift runs 24, 18, 12, 6, 0. Id 4097 is 64 * 64 +
// 1, so its digits from level 0 to 4 are 0, 0, 1, 0, 1.
uint32_t radix_digit(uint32_t id, uint32_t level) { return (id >> (6 * (kRadixDigits - 1 - level))) & (kRadixFanOut - 1); }

// The zero fill matters: set and get read an untouched slot as null, meaning no array or node
// below it.
void** radix_new_array() { return static_cast<void**>(mem_alloc_zeroed(kRadixFanOut * sizeof(void*))); }

// Frees arrays only. Slots on levels 0 to 3 point to further arrays, while those on level 4 point
// to nodes, which belong to the version chains; recursing into them would free nodes as if they
// were arrays.
void radix_free_arrays(void** array, uint32_t level) {
  if (array == nullptr) return;
  if (level + 1 < kRadixDigits) {
    for (uint32_t i = 0; i < kRadixFanOut; ++i) radix_free_arrays(static_cast<void**>(array[i]), level + 1);
  }
  mem_free(array);
}

// ---- The name hash -------------------------------------------------------------------------

// A key is its interned name: equal names are one object.
class JavaNameKey final : public HashKey {
 public:
  explicit JavaNameKey(InternedName* n) : name(n) {}
  // Hashes the address, not the text, which works because equal names share one address. Dividing
  // by 8 drops the low three bits, so an address of 0x1000 gives 512 before the modulo.
  uint16_t hash() const override {
    return static_cast<uint16_t>((reinterpret_cast<uintptr_t>(name) / 8) % JCLS_NAME_BUCKETS);
  }
  // Borrowed: the key takes no reference of its own. The name stays alive through the references
  // held by the nodes chained under this entry.
  InternedName* name;
};

class JavaNameHash final : public HashTable {
 public:
  JavaNameHash() : HashTable(JCLS_NAME_BUCKETS) {}
  bool keys_equal(const HashKey* stored, const HashKey* probe) const override {
    // Pointer comparison, so the probe's name must come from the same name table as the stored
    // one; jcls_intern makes that choice for both adding and looking up.
    return static_cast<const JavaNameKey*>(stored)->name == static_cast<const JavaNameKey*>(probe)->name;
  }
};

JavaNameHash* jcls_names_of(Database* db) { return static_cast<JavaNameHash*>(db->java_class_names); }
RadixIdTree* jcls_class_ids_of(Database* db) { return static_cast<RadixIdTree*>(db->java_class_ids); }
RadixIdTree* jcls_type_ids_of(Database* db) { return static_cast<RadixIdTree*>(db->java_type_ids); }

// The result carries a reference that the caller must release or hand to a node. Null text gives
// null, which callers treat as not found or as a failed add.
InternedName* jcls_intern(Database* db, const char* text, size_t length) {
  if (text == nullptr) return nullptr;
  if (db->names_ready) return name_table_intern(&db->names, text, length);
  return name_intern(text, length);
}

std::atomic<JavaContextKeyFn> g_jcls_context_key_source{nullptr};

// The newest version entered under a name (the name's own reference stays the caller's).
JavaClassNode* jcls_newest_of(Database* db, InternedName* name) {
  JavaNameHash* hash = jcls_names_of(db);
  if (hash == nullptr || name == nullptr) return nullptr;
  JavaNameKey probe(name);
  return reinterpret_cast<JavaClassNode*>(hash_table_get(hash, &probe));
}

JavaClassNode* jcls_newest_of_text(Database* db, const char* text, size_t length) {
  InternedName* name = jcls_intern(db, text, length);
  if (name == nullptr) return nullptr;
  JavaClassNode* node = jcls_newest_of(db, name);
  // The reference was needed only for the probe; a node that was found holds its own on the same
  // name.
  name_release(name);
  return node;
}

// Gives back what the node owns: the global VM reference, the kept class bytes and its name
// reference. It does not touch the hash, the trees or the value-layer type, so the caller must
// deal with any pointers there to this node.
void jcls_destroy_node(JavaClassNode* node) {
  if (node->vm_class != nullptr) jvm_delete_global_ref(nullptr, node->vm_class);
  delete node->class_bytes;
  if (node->name != nullptr) name_release(node->name);
  delete node;
}

// Takes a whole chain out of the trees and destroys it.
void jcls_destroy_chain(Database* db, JavaClassNode* newest) {
  RadixIdTree* ids = jcls_class_ids_of(db);
  RadixIdTree* types = jcls_type_ids_of(db);
  for (JavaClassNode* v = newest; v != nullptr;) {
    // Read before the node is destroyed, since the link lives inside it.
    JavaClassNode* older = v->next_version;
    // A slot is cleared only if it still holds this node, because another version may have taken
    // the id over. Type ids are cast to unsigned 16 bits before use as an index, so -2 becomes
    // 65534 rather than a huge 32-bit number.
    if (ids != nullptr && v->class_id > 0 && ids->get(uint32_t(v->class_id)) == v) ids->set(uint32_t(v->class_id), nullptr);
    if (types != nullptr && v->type_id != JCLS_NO_TYPE_ID && types->get(uint16_t(v->type_id)) == v)
      types->set(uint16_t(v->type_id), nullptr);
    jcls_destroy_node(v);
    v = older;
  }
}

// Lets the database's context key reach a newly installed class id.
void jcls_raise_database_key(Database* db, int32_t class_id) {
  if (class_id <= 0) return;
  DatabaseJavaState* state = db_java_state(db);
  // The key only goes up here. With a key of 20, class id 25 raises it to 25, while class id 12
  // leaves it alone, so loading older versions cannot hide newer ones.
  if (state != nullptr && state->context_key < uint32_t(class_id)) state->context_key = uint32_t(class_id);
}

// Registers the rows of a catalog table through `add`; false when a row could not be added.
template <class Add>
bool jcls_read_rows(Database* db, uint32_t table, Add add) {
  return cat_visit_rows(db, table, -1, 0, add);
}

}  // namespace

// ---- RadixIdTree ------------------------------------------------------------------------------

RadixIdTree::~RadixIdTree() { radix_free_arrays(root_, 0); }

// Stores a node, or clears the slot when given null; arrays on the path are created as needed and
// stay until the tree is destroyed. False means an id at or above the limit or a failed
// allocation, after which the arrays already linked in remain usable by later calls.
bool RadixIdTree::set(uint32_t id, JavaClassNode* node) {
  if (root_ == nullptr) {
    root_ = radix_new_array();
    if (root_ == nullptr) return false;
    ++arrays_;
  }
  if (id >= JCLS_ID_LIMIT) return false;
  void** array = root_;
  for (uint32_t level = 0; level + 1 < kRadixDigits; ++level) {
    // A reference to the parent's slot, so assigning the new array also links it into the tree.
    void*& slot = array[radix_digit(id, level)];
    if (slot == nullptr) {
      slot = radix_new_array();
      if (slot == nullptr) return false;
      ++arrays_;
    }
    array = static_cast<void**>(slot);
  }
  array[radix_digit(id, kRadixDigits - 1)] = node;
  return true;
}

// Creates nothing: a missing array at any level ends the walk with null, the same answer as an
// empty slot or an id out of range.
JavaClassNode* RadixIdTree::get(uint32_t id) const {
  if (id >= JCLS_ID_LIMIT) return nullptr;
  void** array = root_;
  for (uint32_t level = 0; array != nullptr && level + 1 < kRadixDigits; ++level)
    array = static_cast<void**>(array[radix_digit(id, level)]);
  return array == nullptr ? nullptr : static_cast<JavaClassNode*>(array[radix_digit(id, kRadixDigits - 1)]);
}

// ---- Context keys ---------------------------------------------------------------------------

void jcls_set_context_key_source(JavaContextKeyFn routine) { g_jcls_context_key_source.store(routine); }

uint32_t jcls_database_key(Database* db) {
  DatabaseJavaState* state = db == nullptr ? nullptr : db_java_state(db);
  return state == nullptr ? 0 : state->context_key;
}

uint32_t jcls_connection_key(Database* db) {
  // Loaded once, so that the pointer tested is the pointer called even if the source is replaced
  // meanwhile. With no source set, every connection sees the database's own key.
  JavaContextKeyFn source = g_jcls_context_key_source.load();
  return source != nullptr ? source(db) : jcls_database_key(db);
}

// ---- Building and freeing -------------------------------------------------------------------

bool jcls_registry_load(Database* db) {
  if (db->java_class_names == nullptr) {
    auto* hash = new (std::nothrow) JavaNameHash();
    // The constructor has no return value, so a bucket count of zero is also taken as a failed
    // allocation.
    if (hash == nullptr || hash->bucket_count == 0) {
      delete hash;
      err_set(ERR_FATAL_OUT_OF_MEMORY);
      return false;
    }
    db->java_class_names = hash;
  }
  if (db->java_class_ids == nullptr) db->java_class_ids = new (std::nothrow) RadixIdTree();
  if (db->java_type_ids == nullptr) db->java_type_ids = new (std::nothrow) RadixIdTree();
  // On failure, whatever was built stays in the database's fields, where jcls_registry_free can
  // release it.
  if (db->java_class_ids == nullptr || db->java_type_ids == nullptr) {
    err_set(ERR_FATAL_OUT_OF_MEMORY);
    return false;
  }
  DatabaseNextIds* ids = db->next_ids;
  if (ids != nullptr && ids->java_type < JCLS_MIN_JAVA_TYPE_ID) ids->java_type = JCLS_MIN_JAVA_TYPE_ID;
  const uint16_t format = db->dictionary.format_version;
  bool ok = true;
  if (format >= 27 && (db->run_flags.load(std::memory_order_relaxed) & DBRUN_READONLY_MODE) == 0) {
    ok = jcls_read_rows(db, SYSTAB_USER_TYPES, [&](const CatalogRow& row) {
      uint32_t length = 0;
      const char* text = row.text(6, &length);
      // The counter is raised before the Java filter below, so type ids of Java classes count too.
      // Rows with ids 300 and then 290 leave a lower counter at 300; 0xFFFF is passed over so that
      // it cannot push the counter to the top of the range.
      const auto type_id = static_cast<int16_t>(row.number(0));
      if (ids != nullptr && uint16_t(type_id) != 0xFFFF && uint16_t(type_id) > ids->java_type)
        ids->java_type = uint16_t(type_id);
      // The type of a Java class is registered with the class's rows.
      if (text == nullptr || row.number(2) == TYPE_JAVA_OBJECT) return true;
      JavaClassVersion v;
      const std::string folded = [&] {
        std::string s(text, length);
        if (db->collation != nullptr) cpt_map_string(db->collation, reinterpret_cast<uint8_t*>(s.data()), db->collation->upper_map);
        return s;
      }();
      // Points into the folded string, which must live until jcls_add_version has interned the
      // text. Domain names are entered in upper case, which is what the second attempt in
      // jcls_find_node relies on.
      v.name = folded.c_str();
      v.name_length = folded.size();
      v.java_class = false;
      v.type_id = type_id;
      v.usable = true;
      return jcls_add_version(db, v) != nullptr;
    });
  }
  if (ok && format >= 37) {
    // Versions oldest first, so that each one added is the newest of its name.
    std::vector<CatalogRow> rows;
    ok = jcls_read_rows(db, SYSTAB_JAVA_CLASSES, [&](const CatalogRow& row) {
      rows.push_back(row);
      return true;
    });
    // Ids 12, 7 and 9 of one name are added as 7, 9, 12 and end up chained 12, 9, 7. jcls_resolve
    // walks from the head to the first id the connection may see, so another order would give it
    // the wrong version.
    std::sort(rows.begin(), rows.end(), [](const CatalogRow& a, const CatalogRow& b) { return a.number(0) < b.number(0); });
    for (const CatalogRow& row : rows) {
      if (!ok) break;
      uint32_t length = 0;
      const char* text = row.text(5, &length);
      // A row without a name has nothing to be entered under and is passed over without failing
      // the load.
      if (text == nullptr) continue;
      uint32_t usable_length = 0;
      const char* usable = row.text(6, &usable_length);
      JavaClassVersion v;
      v.name = text;
      v.name_length = length;
      v.class_id = static_cast<int32_t>(row.number(0));
      v.archive_id = static_cast<int32_t>(row.number(3));
      v.type_id = row.is_null(4) ? JCLS_NO_TYPE_ID : static_cast<int16_t>(row.number(4));
      v.row_id = static_cast<int32_t>(row.number(7));
      // Only the first character decides. The length is tested first, so an empty column means not
      // usable and its text is not read.
      v.usable = usable_length > 0 && usable[0] == JCAT_USABLE_TEXT[0];
      ok = jcls_add_version(db, v) != nullptr;
    }
  }
  if (ok) jcat_load_counters(db);
  return ok;
}

namespace {

// Frees the name hash and both id trees of the database's fields; the nodes of every version
// go with them when `destroy_nodes`, else they stay the caller's.
void jcls_free_fields(Database* db, bool destroy_nodes) {
  JavaNameHash* hash = jcls_names_of(db);
  if (hash != nullptr) {
    for (;;) {
      // The iterator is made afresh for each entry and destroyed before the removal, so none is
      // open while the table changes. The loop ends when the table has no first entry.
      HashIterator it;
      hash_iter_init(&it, hash);
      if (!hash_iter_first(&it)) {
        hash_iter_destroy(&it);
        break;
      }
      auto* key = static_cast<JavaNameKey*>(hash_iter_key(&it));
      auto* newest = reinterpret_cast<JavaClassNode*>(hash_iter_value(&it));
      hash_iter_destroy(&it);
      hash_table_remove(hash, key);
      // Has to run before the trees are deleted below, since the chain clears its own slots in
      // them.
      if (destroy_nodes) jcls_destroy_chain(db, newest);
      // Deleted last because the removal above still compares with it; by now its name may be
      // gone, but deleting the key does not look at the name.
      delete key;
    }
    delete hash;
  }
  delete jcls_class_ids_of(db);
  delete jcls_type_ids_of(db);
  db->java_class_names = nullptr;
  db->java_class_ids = nullptr;
  db->java_type_ids = nullptr;
}

}  // namespace

// Leaves the three fields null, so a second call finds nothing to free and jcls_registry_load can
// build again.
void jcls_registry_free(Database* db) { jcls_free_fields(db, true); }

namespace {

// The nodes of a registry's name hash, every version of every entry.
std::vector<JavaClassNode*> jcls_all_nodes(Database* db) {
  std::vector<JavaClassNode*> nodes;
  jcls_for_each(
      db,
      [](JavaClassNode* newest, void* context) {
        // The visitor is a plain function pointer, so the lambda cannot capture and the vector
        // travels through the context argument. Only heads are visited; the inner loop adds the
        // older versions.
        auto* out = static_cast<std::vector<JavaClassNode*>*>(context);
        for (JavaClassNode* v = newest; v != nullptr; v = v->next_version) out->push_back(v);
      },
      &nodes);
  return nodes;
}

// The three registry fields lifted out of a database. Ownership moves with the copy: after
// jcls_take_fields the database holds nulls, and the copy must be put back or the registry is
// lost.
struct JcatRegistryFields {
  void* names = nullptr;
  void* ids = nullptr;
  void* types = nullptr;
};

JcatRegistryFields jcls_take_fields(Database* db) {
  JcatRegistryFields f{db->java_class_names, db->java_class_ids, db->java_type_ids};
  db->java_class_names = nullptr;
  db->java_class_ids = nullptr;
  db->java_type_ids = nullptr;
  return f;
}

void jcls_put_fields(Database* db, const JcatRegistryFields& f) {
  db->java_class_names = f.names;
  db->java_class_ids = f.ids;
  db->java_type_ids = f.types;
}

// Whether an old node stands for the same version as a node read from the rows.
// A Java class version is its class id (its type id moves to the newest version); a domain
// is its type id.
bool jcls_same_version(const JavaClassNode* old_node, const JavaClassNode* read) {
  // The pointers can be compared because both nodes interned their names for the same database.
  if (old_node->name != read->name || old_node->is_java_class() != read->is_java_class()) return false;
  return read->is_java_class() ? old_node->class_id == read->class_id : old_node->type_id == read->type_id;
}

}  // namespace

// Rebuilds the registry from the rows while preserving node addresses. It sets the old registry
// aside, loads a new one, swaps old nodes in for matching new ones, destroys the old nodes left
// over, and frees the old tables. False means the load failed and the old registry is back in
// place.
bool jcls_registry_reload(Database* db) {
  if (db == nullptr || db->java_class_names == nullptr) return true;  // not built: the open reads the rows
  DatabaseNextIds* ids = db->next_ids;
  // A copy of the id counters, because the load may change them; it serves to undo that on failure
  // and to keep the higher values on success.
  DatabaseNextIds counters{};
  if (ids != nullptr) counters = *ids;
  // The registry as it stands is kept aside while one is read from the rows.
  const std::vector<JavaClassNode*> old_nodes = jcls_all_nodes(db);
  const JcatRegistryFields old_fields = jcls_take_fields(db);
  ErrorState saved;
  err_save_state(&saved);
  // Starts the load without the caller's pending error, which is put back on both paths below.
  err_clear();
  const bool loaded = jcls_registry_load(db);
  if (!loaded) {
    // What was read goes and the registry stays as it was; the caller's error state is kept
    // (a rollback has no way to report the failure).
    jcls_registry_free(db);
    jcls_put_fields(db, old_fields);
    err_restore_state(&saved);
    err_free_saved(&saved);
    if (ids != nullptr) *ids = counters;
    return false;
  }
  err_restore_state(&saved);
  err_free_saved(&saved);
  // Ids once handed out are not handed out again.
  if (ids != nullptr) {
    // If 41 had been handed out and the rows now reach only 38, the counter stays at 41.
    ids->java_archive = std::max(ids->java_archive, counters.java_archive);
    ids->java_class = std::max(ids->java_class, counters.java_class);
    ids->java_resource = std::max(ids->java_resource, counters.java_resource);
    ids->java_type = std::max(ids->java_type, counters.java_type);
  }
  // A version the rows still hold keeps its node (a task may hold it, with its VM handles and
  // its value-layer type); the node read for it goes in its place.
  std::vector<bool> kept(old_nodes.size(), false);
  JavaNameHash* hash = jcls_names_of(db);
  RadixIdTree* class_ids = jcls_class_ids_of(db);
  RadixIdTree* type_ids = jcls_type_ids_of(db);
  // The heads are collected first because the loop below writes new values into the hash, which
  // should not happen under an open iterator.
  std::vector<JavaClassNode*> heads;
  jcls_for_each(
      db, [](JavaClassNode* newest, void* context) { static_cast<std::vector<JavaClassNode*>*>(context)->push_back(newest); },
      &heads);
  for (JavaClassNode* head : heads) {
    JavaClassNode* prev = nullptr;
    for (JavaClassNode* read = head; read != nullptr;) {
      JavaClassNode* older = read->next_version;
      size_t match = old_nodes.size();
      for (size_t i = 0; i < old_nodes.size(); ++i) {
        // The kept mark stops one old node from standing in for two read ones, which would tie a
        // chain to itself.
        if (!kept[i] && jcls_same_version(old_nodes[i], read)) {
          match = i;
          break;
        }
      }
      JavaClassNode* node = read;
      if (match < old_nodes.size()) {
        kept[match] = true;
        node = old_nodes[match];
        const uint32_t row_flags = JCLS_JAVA_CLASS | JCLS_USABLE;
        // Only the two bits that come from rows are taken over, and the removed mark is dropped.
        // An old node that is pinned and removed, read back as a usable Java class, becomes
        // pinned, usable and a Java class.
        node->noted.flags = (node->noted.flags & ~(row_flags | JCLS_REMOVED)) | (read->noted.flags & row_flags);
        node->row_id = read->row_id;
        node->archive_id = read->archive_id;
        node->class_id = read->class_id;
        node->type_id = read->type_id;
        node->removed_at = 0;  // its row is there
        delete node->class_bytes;
        node->class_bytes = nullptr;
        // The next link may still name a freshly read node; if that one is replaced in the next
        // round, the prev branch below corrects the link.
        node->next_version = older;
        // The trees must stop pointing at the read node before it is destroyed. The test leaves a
        // slot alone when it belongs to another version, as a type id shared by several versions
        // does.
        if (read->class_id > 0 && class_ids->get(uint32_t(read->class_id)) == read) class_ids->set(uint32_t(read->class_id), node);
        if (read->type_id != JCLS_NO_TYPE_ID && type_ids->get(uint16_t(read->type_id)) == read)
          type_ids->set(uint16_t(read->type_id), node);
        if (prev != nullptr) {
          prev->next_version = node;
        } else {
          // The stored key keeps its name pointer, which stays valid after the read node goes
          // because the old node holds a reference to the same name.
          JavaNameKey probe(node->name);
          hash_table_put(hash, &probe, reinterpret_cast<uintptr_t>(node));  // replaces the value only
        }
        jcls_destroy_node(read);
      }
      prev = node;
      read = older;
    }
  }
  // The versions the rows no longer hold go; a value-layer type of one forgets it.
  for (size_t i = 0; i < old_nodes.size(); ++i) {
    if (kept[i]) continue;
    // Without this the value-layer type would keep a pointer to a destroyed node.
    if (old_nodes[i]->type != nullptr) old_nodes[i]->type->java_class_node = nullptr;
    jcls_destroy_node(old_nodes[i]);
  }
  // jcls_free_fields works on the database's own fields, so the old tables are put back for the
  // moment it takes to free them. It must be told not to destroy nodes: those in the old hash are
  // either part of the new registry or already gone, and their pointers are not followed.
  const JcatRegistryFields new_fields = jcls_take_fields(db);
  jcls_put_fields(db, old_fields);
  jcls_free_fields(db, false);
  jcls_put_fields(db, new_fields);
  return true;
}

static_assert(JCLS_ROWS_MARKER_TABLE == int32_t{SYSTAB_JAVA_CLASSES});

// Leaves a marker in the undo of the current transaction, under the class table's id, that the
// rows have changed. With no current transaction nothing is recorded and the result is false.
bool jcls_note_rows_change() {
  CatalogTxn txn;
  if (!cat_current_txn(&txn)) return false;
  txn.undo->record_definition_changed(static_cast<int32_t>(JCLS_ROWS_MARKER_TABLE));
  return true;
}

// Puts a new version at the head of its name's chain, so callers must add versions oldest first.
// The returned node belongs to the registry; null means no registry, no name or no memory.
JavaClassNode* jcls_add_version(Database* db, const JavaClassVersion& version) {
  JavaNameHash* hash = jcls_names_of(db);
  if (hash == nullptr) return nullptr;
  InternedName* name = jcls_intern(db, version.name, version.name_length);
  if (name == nullptr) return nullptr;
  auto* node = new (std::nothrow) JavaClassNode();
  if (node == nullptr) {
    name_release(name);
    return nullptr;
  }
  // The name reference from jcls_intern passes to the node, so from here on destroying the node
  // releases it.
  node->name = name;
  node->noted.flags = (version.java_class ? JCLS_JAVA_CLASS : 0) | (version.usable ? JCLS_USABLE : 0);
  node->row_id = version.row_id;
  node->archive_id = version.archive_id;
  node->type_id = version.type_id;
  JavaNameKey probe(name);
  HashKey* stored = nullptr;
  auto* newest = reinterpret_cast<JavaClassNode*>(hash_table_get_entry(hash, &probe, &stored));
  if (newest != nullptr) {
    node->next_version = newest;
    hash_table_put(hash, &probe, reinterpret_cast<uintptr_t>(node));  // replaces the value only
  } else {
    // First version of this name, so the table needs a lasting key instead of the probe on the
    // stack. If this fails, neither tree holds the node yet and destroying it is enough.
    auto* key = new (std::nothrow) JavaNameKey(name);
    if (key == nullptr || !hash_table_put(hash, key, reinterpret_cast<uintptr_t>(node))) {
      delete key;
      jcls_destroy_node(node);
      return nullptr;
    }
  }
  // The newest version takes over the type id's slot, so an older version sharing that id is no
  // longer reached through it.
  if (node->type_id != JCLS_NO_TYPE_ID) jcls_type_ids_of(db)->set(uint16_t(node->type_id), node);
  jcls_set_node_class_id(db, node, version.class_id);
  if (version.java_class) jcls_raise_database_key(db, version.class_id);
  return node;
}

// ---- Lookups --------------------------------------------------------------------------------

JavaClassNode* jcls_find_node(Database* db, const char* name, size_t length) {
  if (db == nullptr || name == nullptr || jcls_names_of(db) == nullptr) return nullptr;
  // The exact spelling goes first, so a mixed-case class name is found as written. Otherwise
  // "address" is tried again as "ADDRESS"; a name that mapping leaves unchanged was already looked
  // up and is not searched twice.
  if (JavaClassNode* node = jcls_newest_of_text(db, name, length)) return node;
  if (db->collation == nullptr) return nullptr;
  std::string mapped(name, length);
  cpt_map_string(db->collation, reinterpret_cast<uint8_t*>(mapped.data()), db->collation->upper_map);
  if (mapped.compare(0, std::string::npos, name, length) == 0) return nullptr;
  return jcls_newest_of_text(db, mapped.data(), mapped.size());
}

// Picks the version a connection may see: the first in the chain whose class id is not above its
// key. For a chain 12, 9, 7, key 10 gives 9 and key 6 gives null. If the chosen version is not
// usable the answer is null, with no fallback to an older one.
JavaClassNode* jcls_resolve(Database* db, JavaClassNode* newest, bool require_usable, uint32_t connection_key) {
  JavaClassNode* v = newest;
  while (v != nullptr && uint32_t(v->class_id) > connection_key) v = v->next_version;
  if (v == nullptr) return nullptr;
  if (require_usable && (v->flags() & JCLS_USABLE) == 0) return nullptr;
  if (!v->is_java_class()) return v;
  // A removed class stays visible until the database key moves past the key stamped at removal:
  // stamped 20, it is found at key 20 and gone at 21. This compares the database's key, not the
  // connection's.
  if (v->removed_at != 0 && v->removed_at < jcls_database_key(db)) return nullptr;
  return v;
}

JavaClassNode* jcls_lookup(Database* db, const char* name, size_t length, bool require_usable) {
  JavaClassNode* newest = jcls_find_node(db, name, length);
  if (newest == nullptr) return nullptr;
  // Domains are not picked by context key; the head is the answer, subject only to the usable
  // test.
  if (!newest->is_java_class()) return require_usable && (newest->flags() & JCLS_USABLE) == 0 ? nullptr : newest;
  return jcls_resolve(db, newest, require_usable, jcls_connection_key(db));
}

JavaClassNode* jcls_find_installed(Database* db, const char* name, size_t length, bool require_usable) {
  JavaClassNode* node = jcls_lookup(db, name, length, require_usable);
  return node != nullptr && node->is_java_class() ? node : nullptr;
}

// An id names one exact version, so neither the connection's key nor a removal stamp is considered
// here.
JavaClassNode* jcls_by_id(Database* db, int32_t class_id, bool require_usable) {
  RadixIdTree* ids = db == nullptr ? nullptr : jcls_class_ids_of(db);
  if (ids == nullptr || class_id <= 0) return nullptr;
  JavaClassNode* node = ids->get(uint32_t(class_id));
  if (node == nullptr || !node->is_java_class()) return nullptr;
  if (require_usable && (node->flags() & JCLS_USABLE) == 0) return nullptr;
  return node;
}

JavaClassNode* jcls_by_type_id(Database* db, int16_t type_id, bool resolve) {
  RadixIdTree* types = db == nullptr ? nullptr : jcls_type_ids_of(db);
  if (types == nullptr || type_id == JCLS_NO_TYPE_ID) return nullptr;
  JavaClassNode* node = types->get(uint16_t(type_id));
  if (node == nullptr || !resolve || !node->is_java_class()) return node;
  // The slot leads to one version only, so the search restarts at the head of the name's chain and
  // picks the version this connection sees, which must be usable.
  return jcls_resolve(db, jcls_newest_of(db, node->name), true, jcls_connection_key(db));
}

// ---- Changes --------------------------------------------------------------------------------

void jcls_set_node_class_id(Database* db, JavaClassNode* node, int32_t class_id) {
  RadixIdTree* ids = jcls_class_ids_of(db);
  // The old slot is found through the node's current class id, so that field is overwritten last.
  // An id of zero or less only takes the node out of the tree.
  if (ids != nullptr && node->class_id > 0 && ids->get(uint32_t(node->class_id)) == node)
    ids->set(uint32_t(node->class_id), nullptr);
  if (ids != nullptr && class_id > 0) ids->set(uint32_t(class_id), node);
  node->class_id = class_id;
}

// Removes every version under the exact spelling, without the upper-case retry of jcls_find_node.
// Pointers to these nodes held elsewhere become invalid.
bool jcls_remove(Database* db, const char* name, size_t length) {
  JavaNameHash* hash = jcls_names_of(db);
  if (hash == nullptr) return false;
  InternedName* interned = jcls_intern(db, name, length);
  if (interned == nullptr) return false;
  JavaNameKey probe(interned);
  HashKey* stored = nullptr;
  auto* newest = reinterpret_cast<JavaClassNode*>(hash_table_get_entry(hash, &probe, &stored));
  // The probe can still be used after this, because the chained nodes hold references to the same
  // name.
  name_release(interned);
  if (newest == nullptr) return false;
  hash_table_remove(hash, &probe);
  jcls_destroy_chain(db, newest);
  delete static_cast<JavaNameKey*>(stored);
  return true;
}

bool jcls_mark_removed(Database* db, const char* name, size_t length) {
  JavaClassNode* node = jcls_newest_of_text(db, name, length);
  if (node == nullptr) return false;
  // Fetches the contents while the catalog can still supply them. The result is ignored because a
  // class without stored contents can be marked as well. The node stays registered, so contexts
  // that may still see it keep finding it.
  jcls_load_bytes(db, node);
  node->noted.flags |= JCLS_REMOVED;
  if (node->is_java_class()) node->removed_at = jcls_database_key(db);
  return true;
}

bool jcls_load_bytes(Database* db, JavaClassNode* node) {
  // A class without stored contents keeps none; the caller's error state is kept.
  ErrorState saved;
  err_save_state(&saved);
  err_clear();
  std::vector<uint8_t> bytes;
  bool found = false;
  // A row id leads to the stored resource; only without one is the class id used. A node with
  // neither, such as a plain domain, yields false.
  if (node->row_id != 0) {
    found = jcat_resource_contents(db, node->row_id, &bytes) == ERR_SUCCESS;
  } else if (node->class_id != 0) {
    bool is_null = true;
    found = jcat_class_contents(db, node->class_id, &bytes, &is_null) == ERR_SUCCESS && !is_null;
  }
  err_clear();
  err_restore_state(&saved);
  err_free_saved(&saved);
  if (!found) return false;
  // Earlier bytes are replaced only once the new read has succeeded; a failed read leaves them as
  // they were.
  delete node->class_bytes;
  node->class_bytes = new (std::nothrow) std::vector<uint8_t>(std::move(bytes));
  return node->class_bytes != nullptr;
}

namespace {

// A value of the bytes (one reference), or null with the error recorded.
ValueBuffer* value_of_bytes(const void* bytes, size_t n, void* near) {
  if (n > UINT32_MAX) {
    err_set(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  ValueBuffer* value = vbuf_new(near, 0);
  // An empty input gives an empty value with nothing appended, so null always means failure here.
  if (value != nullptr && (n == 0 || vbuf_append_bytes(value, bytes, n))) return value;
  if (value != nullptr) vbuf_release(value);
  err_set(ERR_OUT_OF_MEMORY);
  return nullptr;
}

}  // namespace

ValueBuffer* jcls_name_value(const JavaClassNode* node, void* near) {
  const char* text = node->name != nullptr ? name_text(node->name) : "";
  return value_of_bytes(text, std::strlen(text), near);
}

ValueBuffer* jcls_bytes_value(const JavaClassNode* node, void* near) {
  // Null here means no bytes are kept and records no error, unlike a null from value_of_bytes.
  if (node->class_bytes == nullptr) return nullptr;
  return value_of_bytes(node->class_bytes->data(), node->class_bytes->size(), near);
}

// Passes the newest version of each name; the visitor follows next_version for the rest. The
// iterator is open during the calls, so a visitor may edit nodes but should leave the table's
// entries alone.
void jcls_for_each(Database* db, void (*visit)(JavaClassNode* newest, void* context), void* context) {
  JavaNameHash* hash = jcls_names_of(db);
  if (hash == nullptr) return;
  HashIterator it;
  hash_iter_init(&it, hash);
  for (bool on = hash_iter_first(&it); on; on = hash_iter_next(&it))
    visit(reinterpret_cast<JavaClassNode*>(hash_iter_value(&it)), context);
  hash_iter_destroy(&it);
}

// ---- The VM cache ---------------------------------------------------------------------------

bool jcls_load_into_vm(Database* db, JavaClassNode* node) {
  sched_latch_acquire(&db->class_latch);
  // Tested under the latch, so a task that waited while another loaded the class finds it present
  // and does not load it twice.
  if (node->vm_class == nullptr && jvm_ensure_for_database(db) != 0) {
    Connection* connection = op_current_connection();
    JavaHolder* holder = jvm_connection_holder(connection);
    JavaEnvironment* env = jvm_holder_get_env(holder, db, 1);
    JniEnv* jni = env == nullptr ? nullptr : jvm_enter(env, connection, 1);
    if (jni != nullptr) {
      JavaRef local = jvm_class_object(env, jni, node);
      if (local != nullptr) {
        // A JNI local reference is good only for the current thread and native call, so the node
        // keeps a global one, released in jcls_destroy_node or jcls_release_vm_refs.
        JavaRef global = jvm_new_global_ref(jni, local);
        jvm_delete_local_ref(jni, local);
        if (global == nullptr) {
          err_set(ERR_JAVA_REFERENCE);
        } else {
          node->vm_generation = jcls_connection_key(db);
          node->vm_class = global;
        }
      }
      jvm_leave(env, jni);
    }
  }
  const bool loaded = node->vm_class != nullptr;
  sched_latch_release(&db->class_latch);
  return loaded;
}

JavaRef jcls_load_vm_class(Database* db, JavaClassNode* node) {
  if (node == nullptr || !node->is_java_class()) return nullptr;
  const uint32_t key = jcls_connection_key(db);
  const bool pinned = (node->flags() & JCLS_VM_PINNED) != 0;
  // A class cached at generation 12 serves connections with key 12, and all of them when pinned. A
  // connection with key 9 or 15 falls through to its own load, which leaves the node's cache as it
  // is.
  if (node->vm_class != nullptr && (pinned || node->vm_generation == key)) return node->vm_class;
  // Only a connection at the database's current key may fill the shared cache, since the
  // generation stamped on it is that connection's key.
  if (node->vm_class == nullptr && !pinned && key == jcls_database_key(db))
    return jcls_load_into_vm(db, node) ? node->vm_class : nullptr;
  // A class the connection's older context sees: loaded for the connection alone.
  Connection* connection = op_current_connection();
  JavaHolder* holder = jvm_connection_holder(connection);
  JavaEnvironment* env = jvm_holder_get_env(holder, db, 1);
  if (env == nullptr) return nullptr;
  JniEnv* jni = jvm_enter(env, connection, 1);
  if (jni == nullptr) return nullptr;
  JavaRef result = nullptr;
  if (jvm_holder_get_loader(holder, env, jni) == nullptr) {
    // An error already pending says more about the cause, so the general one is set only when
    // there is none.
    if (!err_pending()) err_set(ERR_JAVA_NO_CLASS_LOADER);
  } else {
    result = jvm_class_object(env, jni, node);
  }
  jvm_leave(env, jni);
  return result;
}

JavaRef jcls_vm_class(Database* db, JavaClassNode* node) { return jcls_load_vm_class(db, node); }

// Returns the cached method under the same freshness rule as the class, and does not look one up:
// null means nothing cached or cached for another key.
void* jcls_vm_method(Database* db, JavaClassNode* node) {
  if (node == nullptr || node->vm_method == nullptr) return nullptr;
  const bool fresh = (node->flags() & JCLS_VM_PINNED) != 0 || node->vm_generation == jcls_connection_key(db);
  return fresh ? node->vm_method : nullptr;
}

void jcls_release_vm_refs(Database* db, JniEnv* jni) {
  jcls_for_each(
      db,
      [](JavaClassNode* newest, void* context) {
        auto* env = static_cast<JniEnv*>(context);
        for (JavaClassNode* v = newest; v != nullptr; v = v->next_version) {
          if (v->vm_class != nullptr) jvm_delete_global_ref(env, v->vm_class);
          v->vm_class = nullptr;
          // The method and object are cleared along with the class, so no cached handle outlives
          // the reference it was stored beside. The nodes themselves remain and can be loaded
          // again.
          v->vm_method = nullptr;
          v->vm_object = nullptr;
        }
      },
      jni);
}

// ---- The value layer's services -------------------------------------------------------------

namespace {

// Adapts the registry to the value layer, which passes no database: each call works on whichever
// database is current at that moment, so the object itself holds no state.
class RegistryServices final : public JavaClassServices {
 public:
  JavaClassNode* find_installed(const char* name) override {
    return name == nullptr ? nullptr : jcls_find_installed(db_current(), name, std::strlen(name), false);
  }
  JavaClassNode* by_id(int32_t class_id, int flag) override { return jcls_by_id(db_current(), class_id, flag != 0); }
  // The flag means something else than in by_id: there it demands a usable class, here it asks for
  // the version the connection sees.
  JavaClassNode* by_type_id(int16_t type_id, int flag) override {
    return jcls_by_type_id(db_current(), type_id, flag != 0);
  }
  const char* name_text(const JavaClassNode* node) override {
    // The leading :: is needed because this member hides the free function of the same name.
    return node == nullptr || node->name == nullptr ? nullptr : ::name_text(node->name);
  }
  JavaClassNode* lookup_with_key(const char* name, void** out_key) override {
    if (out_key != nullptr) *out_key = nullptr;
    Database* db = db_current();
    if (name == nullptr || db == nullptr) return nullptr;
    JavaClassNode* node = jcls_find_node(db, name, std::strlen(name));
    // The key is the node's interned name, lent without an extra reference, so it is valid while
    // the node lives. It may differ from the text asked for when the upper-case spelling matched.
    if (node != nullptr && out_key != nullptr) *out_key = node->name;
    return node;
  }
  void mark_linked(JavaClassNode* node) override {
    if (node != nullptr) node->linked = true;
  }
  void set_class_id(UserType* type, int32_t class_id) override {
    Database* db = db_current();
    if (type == nullptr || db == nullptr) return;
    auto* node = static_cast<JavaClassNode*>(type->java_class_node);
    // A type the registry does not know yet gets a node here, linked in both directions; the back
    // link lets jcls_registry_reload clear the type's pointer if the node is dropped.
    if (node == nullptr) {
      const char* text = type->name_text();
      JavaClassVersion v;
      v.name = text;
      v.name_length = text == nullptr ? 0 : std::strlen(text);
      v.type_id = type->id;
      v.usable = (type->flags & UTYPE_MARKED) != 0;
      node = jcls_add_version(db, v);
      if (node == nullptr) return;
      node->type = type;
      node->linked = true;
      type->java_class_node = node;
    }
    jcls_set_node_class_id(db, node, class_id);
    // Without raising the key, the new id would be above it and jcls_resolve would pass over the
    // version: id 30 is invisible at key 29.
    jcls_raise_database_key(db, class_id);
  }
};

RegistryServices g_registry_services;

}  // namespace

// The object is static and shared, so callers must not delete it.
JavaClassServices* jcls_registry_services() { return &g_registry_services; }
