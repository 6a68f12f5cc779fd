// The database's registry of installed Java classes, as the value layer sees it: class
// nodes found by name, by class id and by the id of the user type that names them. The
// catalog builds and owns the registry; the value layer only looks nodes up.
//
// Thread-safety: lookups run in the task that holds the current database.
#pragma once

#include <cstdint>

struct JavaClassNode;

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
// Marks a class node as linked to a user type (node flag 0x20).
void jcls_mark_linked(JavaClassNode* node);
class UserType;
// Records the catalog class id of a Java class type.
void jcls_set_class_id(UserType* type, int32_t class_id);

// db_java_special_class_ids: runtime/database_services.h.
#include "runtime/database_services.h"
