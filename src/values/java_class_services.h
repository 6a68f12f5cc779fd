// What the value layer needs of the database's registry of installed Java classes: class
// nodes found by name, by class id and by the id of the user type that names them. The
// catalog installs its registry (catalog/java_class_registry.h) with jcls_set_services at
// start-up; the jcls_* routines below forward to it.
//
// Until an implementation is installed, every routine records "service not available"
// (service_unavailable, internal error row 291) and returns its failure value: null for
// nodes and names; the two recording routines record nothing else.
//
// Thread-safety: lookups run in the task that holds the current database.
#pragma once

#include <cstdint>

struct JavaClassNode;
class UserType;

// Each member answers the routine named next to it; the base implementation of every
// member is the "not available" answer (service_unavailable) with the failure value
// written there.
class JavaClassServices {
 public:
  virtual ~JavaClassServices() = default;
  virtual JavaClassNode* find_installed(const char* name);  // jcls_find_installed
  virtual JavaClassNode* by_id(int32_t class_id, int flag);  // jcls_by_id
  virtual JavaClassNode* by_type_id(int16_t type_id, int flag);  // jcls_by_type_id
  virtual const char* name_text(const JavaClassNode* node);  // jcls_name_text
  virtual JavaClassNode* lookup_with_key(const char* name, void** out_key);  // jcls_lookup_with_key
  virtual void mark_linked(JavaClassNode* node);  // jcls_mark_linked
  virtual void set_class_id(UserType* type, int32_t class_id);  // jcls_set_class_id
};

// Installs (or, with nullptr, removes) the implementation; set once at start-up, before
// tasks run (tests install their double in a fixture and remove it after).
void jcls_set_services(JavaClassServices* services);
// The installed implementation, or the "not available" one; never null.
JavaClassServices* jcls_services();
// Whether an implementation is installed (for callers to whom a missing one is normal).
bool jcls_services_installed();

// The installed, resolved Java class node of that name ('.'-separated), or null.
JavaClassNode* jcls_find_installed(const char* name);
// The class node of a catalog class id, or null.
JavaClassNode* jcls_by_id(int32_t class_id, int flag);
// The class node linked to a user type id, or null.
JavaClassNode* jcls_by_type_id(int16_t type_id, int flag);
// The class's name text.
const char* jcls_name_text(const JavaClassNode* node);
// The class node of a name and its key in the registry, or null.
JavaClassNode* jcls_lookup_with_key(const char* name, void** out_key);
// Marks a class node as linked to a user type (the node's linked mark).
void jcls_mark_linked(JavaClassNode* node);
// Records the catalog class id of a Java class type.
void jcls_set_class_id(UserType* type, int32_t class_id);
