// What the binder needs of the catalog and of the calling connection. The binder reaches
// tables, views, users and permissions only through these two interfaces, handed to every
// bind call; the catalog and the connection layer implement them (tests hand in doubles
// holding table and view definitions). A null interface is answered by
// service_unavailable and the bind fails: the binder never guesses a definition or a right.
//
// Thread-safety: the objects belong to the calling task for the duration of one call; a
// BindTable handed out is reference counted and may be shared by several statements.
#pragma once

#include <cstdint>

struct ParseNode;

// Kinds a catalog table answers.
enum BindTableKind : int32_t {
  BIND_TABLE_BASE = 1,
  BIND_TABLE_VIEW = 2,
  BIND_TABLE_UNCACHED = 3,  // interface not cached between statements
  BIND_TABLE_INTERNAL = 4,  // no owner; always readable
  BIND_TABLE_RELEASED = 6,  // released after a nested bind
};

// One column's declared type: the type code (values/type_codes.h), the length or the
// precision (low byte) and scale (high byte), and whether it admits NULL.
struct BindColumnType {
  uint16_t type_code;
  uint16_t type_param;
  bool nullable;
};

// A user-defined type (domain): its base type, its id, and its null rule ('Y' admits NULL,
// 'N' does not, 0 leaves it to the column).
struct BindUserType {
  BindColumnType base;
  uint16_t id;
  char null_rule;
};

// A table or view opened for a statement. Column handles are 0 .. column_count() - 1 in
// the table's column order.
class BindTable {
 public:
  virtual void add_ref() = 0;
  virtual void release() = 0;
  virtual BindTableKind kind() = 0;
  virtual uint32_t owner_id() = 0;
  // What permission checks name (the table's identity for the authorization object).
  virtual const void* table_record() = 0;
  virtual int32_t column_count() = 0;
  virtual const char* column_name(int32_t handle) = 0;
  virtual bool column_type(int32_t handle, BindColumnType* out) = 0;
  // A view's stored definition (a parsed query expression owned by the table; the binder
  // copies it into the statement), or null for a base table or a view without one.
  virtual const ParseNode* view_definition() = 0;
  // A base table's stored expressions, parsed, owned by the table (the binder copies
  // them): a column's computed expression, and the table's check condition; null when
  // there is none.
  virtual const ParseNode* computed_expression(int32_t handle) = 0;
  virtual const ParseNode* check_condition() = 0;
  // A column's stored default when it is an expression (a literal or special default
  // needs no binding): parsed, owned by the table; null when there is none. In it a name
  // beginning with '@' stands for the column itself.
  virtual const ParseNode* default_expression(int32_t handle) {
    (void)handle;
    return nullptr;
  }
  // Whether a view was defined WITH CHECK OPTION: its condition then holds for every row
  // changed through it.
  virtual bool view_check_option() { return false; }
  // Whether an interface cached with a bound statement may still be used for it (the
  // definition it stands for is unchanged). A table that cannot tell answers false and is
  // opened again by name.
  virtual bool revalidate() { return false; }
  // The table's keys whose columns never hold NULL (the primary key, unique constraints
  // over NOT NULL columns), one per call by index from 0: the column handles go to
  // `columns` (at most `capacity`), their number to *count; false past the last key. The
  // binder drops DISTINCT and duplicate-free joins only on what this answers, so a table
  // that cannot list its keys answers false at once and nothing is removed.
  virtual bool unique_key(int32_t index, int32_t* columns, int32_t capacity, int32_t* count) {
    (void)index, (void)columns, (void)capacity, (void)count;
    return false;
  }
  // The table's foreign keys, one per call by index from 0: the referenced table (its
  // table_record()), the key's role name (or null) and the column pairs in key order (this
  // table's handle, the referenced table's handle; at most `capacity`, their number in
  // *count); false past the last. Key joins are generated only from what this answers: a
  // table that cannot list its foreign keys has none, and a key join over it is refused.
  struct ForeignKey {
    const void* referenced;
    const char* role;
    int32_t count;
  };
  virtual bool foreign_key(int32_t index, ForeignKey* key, int32_t* columns, int32_t* referenced_columns,
                           int32_t capacity) {
    (void)index, (void)key, (void)columns, (void)referenced_columns, (void)capacity;
    return false;
  }

 protected:
  ~BindTable() = default;
};

// Permission bits of a check (one byte; several may be combined).
enum BindPermission : uint8_t {
  BIND_PERM_SELECT = 1,
  BIND_PERM_INSERT = 2,
  BIND_PERM_DELETE = 4,
  BIND_PERM_UPDATE = 8,
  BIND_PERM_WHOLE_TABLE = 32,
};
inline constexpr uint8_t BIND_PERM_CHANGE_MASK = 0x0E;

// A user's grants as the authorization layer answers them.
class BindAuthorization {
 public:
  virtual void release() = 0;
  virtual uint32_t user_id() = 0;
  virtual bool has_dba_authority() = 0;
  virtual bool table_permission(const void* table_record, uint8_t bits, uint8_t grant_bits) = 0;
  virtual bool column_permission(const void* table_record, int32_t column_handle, uint8_t bits,
                                 uint8_t grant_bits) = 0;
  virtual bool view_permission(const void* view_record, uint8_t bits, uint8_t grant_bits) = 0;

 protected:
  ~BindAuthorization() = default;
};

class BindCatalog {
 public:
  // Opens a table or view by its name parts (owner may be null: the catalog's search
  // rule); null after recording the catalog's error (table not found...). The caller
  // owns one reference.
  virtual BindTable* find_table(const char* part1, const char* part2, const char* owner, const char* name) = 0;
  // The owner's name for an owner id, or null.
  virtual const char* user_name(uint32_t user_id) = 0;
  // The authorization object of another user (a view owner), or null; the caller releases.
  virtual BindAuthorization* authorization_of(uint32_t user_id) = 0;
  // A database-level variable, or false.
  virtual bool variable_by_name(const char* name, BindColumnType* out) = 0;
  // The class of a routine called by name (BIND_ROUTINE_CLASS_*); 0 when the name is no
  // routine.
  virtual int32_t routine_class(const char* name) = 0;
  // A user-defined type (domain) by name; false after recording the catalog's error when
  // there is none.
  virtual bool user_type_by_name(const char* name, BindUserType* out) = 0;
  // Whether a user of that name exists (nothing is recorded when none does): a called name
  // owner.name whose first part is a user names that user's routine.
  virtual bool user_by_name(const char* name) = 0;
  // The owner's name of the routine called `name`, or null when there is none (nothing is
  // recorded). The text stays valid for the bind call; the binder copies it into the
  // statement.
  virtual const char* routine_by_name(const char* name) = 0;

 protected:
  ~BindCatalog() = default;
};

// Routine classes the catalog answers. 3: may not stand in a definition (a computed column,
// default or check). 4: its value belongs to the rows the statement itself returns or
// changes, so a call may stand only as a whole select item of the statement's own query
// (not DISTINCT, not made by the binder), of an INSERT's query, or as a whole value of an
// UPDATE's SET list (error 17 anywhere else).
inline constexpr int32_t BIND_ROUTINE_CLASS_DEFINITION_RESTRICTED = 3;
inline constexpr int32_t BIND_ROUTINE_CLASS_RESULT_ONLY = 4;

// What the connection answers for one statement class.
struct BindPermissionContext {
  bool exempt;
  bool may_read;
  bool may_change;
};

class BindConnection {
 public:
  // A procedure variable, parameter or correlation row column (qualifier may be null).
  virtual bool resolve_variable(const char* name, const char* qualifier, BindColumnType* out) = 0;
  // A global variable (a name beginning with two at signs) whose value is a constant of the
  // statement, built once when it is bound: its integer value; false for any other name.
  virtual bool global_integer(const char* name, int64_t* out) {
    (void)name;
    (void)out;
    return false;
  }
  virtual BindPermissionContext permission_context() = 0;
  // The calling user's authorization object; the caller releases it. Null refuses.
  virtual BindAuthorization* authorization() = 0;
  // The catalog's version: it moves with every change of a table or view definition.
  virtual uint32_t catalog_version() = 0;
  // Whether dotted names that are no column may name members of external objects, and
  // the resolver of such a name (the whole dotted text); a connection without external
  // objects answers false to both.
  virtual bool allows_external_names() { return false; }
  virtual bool resolve_external_name(const char* dotted_text) {
    (void)dotted_text;
    return false;
  }
  // The columns a positioned UPDATE may not assign through the cursor it names (WHERE
  // CURRENT OF name; cursors live with the connection): one per call by index from 0, as the
  // column's table (its BindTable::table_record) and the column's handle; false past the
  // last. A connection without a cursor of that name (it may be opened only after the
  // statement is prepared) answers false at once: the assignment is then checked when the
  // statement runs on the cursor's row.
  virtual bool cursor_protected_column(const char* cursor, int32_t index, const void** table_record,
                                       int32_t* column_handle) {
    (void)cursor, (void)index, (void)table_record, (void)column_handle;
    return false;
  }
  // Auditing of the permission checks a bind makes: whether it is on (asked before each
  // record), and the records of an owner's access to its own table, of a table check and
  // of a column check (the table's BindTable::table_record, the bits asked, the answer). A
  // connection without auditing answers false and is never asked to record.
  virtual bool audit_enabled() { return false; }
  virtual void audit_owner_access(const void* table_record) { (void)table_record; }
  virtual void audit_table_permission(const void* table_record, uint8_t bits, bool granted) {
    (void)table_record, (void)bits, (void)granted;
  }
  virtual void audit_column_permission(const void* table_record, int32_t column_handle, uint8_t bit, bool granted) {
    (void)table_record, (void)column_handle, (void)bit, (void)granted;
  }

 protected:
  ~BindConnection() = default;
};

// The outer statement's host variables (numbered from 0 in the order the statement names
// them): the binder asks their declared types. A bind without an outer statement has none
// and leaves host variables untyped.
class BindHostVariables {
 public:
  // false when the statement does not know the variable's type yet.
  virtual bool host_variable_type(int32_t number, BindColumnType* out) = 0;

 protected:
  ~BindHostVariables() = default;
};
