// The registry of a database's user types and installed Java classes: every type by name
// (a hash of 101 buckets keyed by the interned name, whose value is the newest version),
// every Java class version by its class id and every type by its 16-bit type id (two
// RadixIdTrees). A Java class can exist in several installed versions, linked newest first;
// a connection sees the newest version whose class id is not above its Java context key,
// and a removed class stays visible until the database's Java context key moves past the
// key recorded at its removal.
//
// The registry is the implementation of the value layer's JavaClassServices
// (values/java_class_services.h: the jcls_* lookups that layer calls); it is installed with
// the catalog's other services (cat_install_services). It is built when the database opens
// (jcls_registry_load) and freed when the database goes (jcls_registry_free).
//
// The database's Java context key (DatabaseJavaState::context_key) is the highest class id
// installed: adding a version moves it to the version's class id, so the contexts set up
// from then on see it. Without a hosted Java VM no connection keeps a context of its own
// and every connection sees the database's current key; the Java support installs its
// source of connection keys with jcls_set_context_key_source.
//
// Thread-safety: changes run inside the database's exclusive section (definition statements,
// open and close); lookups run in tasks of the database. Loading a class into the VM is
// serialised by the database's class latch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "catalog/database_list.h"  // JavaNotedNode
#include "values/java_class_services.h"
#include "values/java_vm_services.h"

struct Database;
struct InternedName;
class ValueBuffer;
class UserType;

// Flags of a registry node. 0x2, 0x4 and 0x8 belong to the database's Java state lists
// (JAVA_NODE_*, catalog/database_list.h).
inline constexpr uint32_t JCLS_JAVA_CLASS = 0x1;  // a Java class (else a domain)
inline constexpr uint32_t JCLS_USABLE = 0x10;     // usable through its type id
inline constexpr uint32_t JCLS_REMOVED = 0x20;    // removed, its bytes held in class_bytes
inline constexpr uint32_t JCLS_VM_PINNED = 0x80;  // its VM handles never go stale

// Ids of 2^30 and above have no place in a tree.
inline constexpr uint32_t JCLS_ID_LIMIT = 1u << 30;
// The type id of a type without one (0xFFFF).
inline constexpr int16_t JCLS_NO_TYPE_ID = -1;
// The highest Java type id after an open is at least this.
inline constexpr uint16_t JCLS_MIN_JAVA_TYPE_ID = 100;
// Buckets of the name hash.
inline constexpr uint16_t JCLS_NAME_BUCKETS = 101;

// One version of a type. The Java state's lists link the node through `noted`, its first
// member (its flags word is the node's).
struct JavaClassNode {
  JavaNotedNode noted{0, nullptr};
  int32_t class_id = 0;     // the Java class id (rising with installation)
  int32_t row_id = 0;       // contents id: the key of the class's row in SYSTAB_JAVA_RESOURCES
  int32_t archive_id = 0;   // 0: installed on its own
  int16_t type_id = JCLS_NO_TYPE_ID;
  uint32_t removed_at = 0;  // 0, or the database's Java context key at removal
  bool linked = false;      // a value-layer user type refers to the node (jcls_mark_linked)
  InternedName* name = nullptr;
  JavaClassNode* next_version = nullptr;  // the next older version
  UserType* type = nullptr;               // the value layer's type of this node, if any
  std::vector<uint8_t>* class_bytes = nullptr;  // with JCLS_REMOVED
  JavaRef vm_class = nullptr;   // global reference to the VM class object
  void* vm_method = nullptr;
  void* vm_object = nullptr;
  uint32_t vm_generation = 0;   // the context key the VM handles were cached for

  uint32_t flags() const { return noted.flags; }
  bool is_java_class() const { return (noted.flags & JCLS_JAVA_CLASS) != 0; }
};

// A map from ids below 2^30 to nodes: five levels of 64-pointer arrays (C run-time heap,
// zeroed), each indexed by one 6-bit digit of the id, most significant first; the fifth
// level holds the nodes.
class RadixIdTree {
 public:
  RadixIdTree() = default;
  ~RadixIdTree();
  RadixIdTree(const RadixIdTree&) = delete;
  RadixIdTree& operator=(const RadixIdTree&) = delete;

  // Enters (or with null clears) the node of an id, making the missing arrays on the way
  // (each counted, also when clearing). False for an id of 2^30 or more (nothing stored)
  // or when memory ran out.
  bool set(uint32_t id, JavaClassNode* node);
  // The node of an id; null at the first missing array and for ids of 2^30 or more.
  JavaClassNode* get(uint32_t id) const;
  uint32_t array_count() const { return arrays_; }

 private:
  void** root_ = nullptr;
  uint32_t arrays_ = 0;
};

// What adding a version records.
struct JavaClassVersion {
  const char* name = nullptr;
  size_t name_length = 0;
  bool java_class = true;
  int32_t class_id = 0;
  int32_t row_id = 0;
  int32_t archive_id = 0;
  int16_t type_id = JCLS_NO_TYPE_ID;
  bool usable = false;
};

// The connection's Java context key for a database (the Java support's). Null routine: the
// database's current key.
using JavaContextKeyFn = uint32_t (*)(Database* db);
void jcls_set_context_key_source(JavaContextKeyFn routine);
// The current connection's key and the database's current key.
uint32_t jcls_connection_key(Database* db);
uint32_t jcls_database_key(Database* db);

// ---- Building and freeing ---------------------------------------------------------------
// Creates the hash and both trees, sets the highest Java type id to 100 at least and, for
// format 27 and later (not in open mode 2), registers every SYSTAB_USER_TYPES row, raising
// the highest type id to the largest one read; for format 37 and later registers every
// SYSTAB_JAVA_CLASSES row as a version of its class. Also loads the last archive, class and
// resource ids (jcat_load_counters). False (error recorded) when memory ran out.
bool jcls_registry_load(Database* db);
// Destroys every version of every entry, the hash and both trees.
void jcls_registry_free(Database* db);
// Adds a version of a type as the newest of its name, entered under its class id and type
// id; for a Java class the database's context key moves up to its class id. Null when
// there is no registry or memory ran out.
JavaClassNode* jcls_add_version(Database* db, const JavaClassVersion& version);

// Builds the registry again from its rows after a rollback took back changes of them (the
// undo of the record jcls_note_rows_change writes): a version the rows still hold keeps its
// node (tasks may hold it, with its VM handles and value-layer type) with the row's flags,
// archive and contents ids; a version without a row goes; a row without a node gets one.
// The next ids handed out never go down. Nothing is done before the open built the registry
// (recovery's rollbacks: the open reads the recovered rows). False when the rows could not
// be read or memory ran out: the registry then stays as it was and the caller's error state
// is kept.
bool jcls_registry_reload(Database* db);
// The undo log's table id of the record that makes a rollback rebuild the registry: a
// definition-changed record of the Java classes' table, whose own definition never changes.
inline constexpr int32_t JCLS_ROWS_MARKER_TABLE = 32;  // SYSTAB_JAVA_CLASSES
// Records in the current transaction, before the first row of types or Java classes changes,
// that a rollback past this point rebuilds the registry from the restored rows (undo runs
// backwards, so the rows are back when the record is reached). False ("not available"
// recorded) without a transaction.
bool jcls_note_rows_change();

// ---- Lookups -------------------------------------------------------------------------------
// The newest version of a name: the name as given, else the name mapped through the
// collation's name map (its upper-case map). Null when neither is registered.
JavaClassNode* jcls_find_node(Database* db, const char* name, size_t length);
// jcls_find_node, a Java class resolved to the version the current connection sees.
JavaClassNode* jcls_lookup(Database* db, const char* name, size_t length, bool require_usable);
// Like jcls_lookup, Java classes only.
JavaClassNode* jcls_find_installed(Database* db, const char* name, size_t length, bool require_usable);
// The Java class of a class id (with require_usable only one with JCLS_USABLE); id 0 none.
JavaClassNode* jcls_by_id(Database* db, int32_t class_id, bool require_usable);
// The type of a type id; with resolve, a Java class is resolved (JCLS_USABLE required).
JavaClassNode* jcls_by_type_id(Database* db, int16_t type_id, bool resolve);
// The version of `newest`'s chain that the key `connection_key` sees (see the header).
JavaClassNode* jcls_resolve(Database* db, JavaClassNode* newest, bool require_usable, uint32_t connection_key);

// ---- Changes ------------------------------------------------------------------------------
// Moves a node to another class id in the class-id tree (0: none) and stores it.
void jcls_set_node_class_id(Database* db, JavaClassNode* node, int32_t class_id);
// Removes the name's entry, its ids from the trees, and destroys every version; false when
// the name is not registered.
bool jcls_remove(Database* db, const char* name, size_t length);
// Marks the newest version removed: its bytes loaded into class_bytes, JCLS_REMOVED set
// and, for a Java class, removed_at = the database's current key. False when the name is
// not registered.
bool jcls_mark_removed(Database* db, const char* name, size_t length);
// Reads the class's stored contents into a new class_bytes (its SYSTAB_JAVA_RESOURCES row
// when it has a contents id, else its own row's contents); false when there are none.
bool jcls_load_bytes(Database* db, JavaClassNode* node);
// The type's name as a value (one reference, made near `near`: the task heap when null);
// null with the error recorded when memory ran out.
ValueBuffer* jcls_name_value(const JavaClassNode* node, void* near);
// A removed class's kept bytes (class_bytes) as one value, however long (one reference);
// null without kept bytes, or with the error recorded when memory ran out.
ValueBuffer* jcls_bytes_value(const JavaClassNode* node, void* near);
// Every name and version count (tests and checks): visits each entry's newest version.
void jcls_for_each(Database* db, void (*visit)(JavaClassNode* newest, void* context), void* context);

// ---- The VM cache ---------------------------------------------------------------------------
// Through the Java services (values/java_vm_services.h); without a hosted VM they record
// its error and answer null.
// The node's VM class object for the current connection (loaded when needed), or null.
JavaRef jcls_load_vm_class(Database* db, JavaClassNode* node);
// Loads the class into the shared cache (vm_class, vm_generation) under the class latch;
// true when vm_class is set afterwards.
bool jcls_load_into_vm(Database* db, JavaClassNode* node);
// The VM class of the node while fresh, else loaded (jcls_load_vm_class).
JavaRef jcls_vm_class(Database* db, JavaClassNode* node);
// The cached method handle while fresh, else null.
void* jcls_vm_method(Database* db, JavaClassNode* node);
// Drops every cached VM class through the VM (jni may be null when the VM was never
// entered) and clears the handles of every version.
void jcls_release_vm_refs(Database* db, JniEnv* jni);

// The registry's JavaClassServices (installed by cat_install_services).
JavaClassServices* jcls_registry_services();
