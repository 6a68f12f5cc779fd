// The SQL text generator: prints a parse tree, or one piece of it, back as SQL text that
// the lexer and parser read again to the same tree. It is the SQL component's print
// operation; the engine uses it for stored definition texts, error messages, result-column
// descriptions, the triggers of foreign-key actions and option settings.
//
// Every printer writes through the output primitives of sql_generator_internal.h, which
// own spacing (a space only between two words and after ')'), indentation, line structure
// and the comments kept with the tree.
//
// Thread-safety: one print call runs on the calling task with its own context; nothing is
// kept between calls. The keyword table it reads is read-only after initialisation.
#pragma once

#include <cstdint>

#include "runtime/component_host.h"
#include "sql/parse_nodes.h"

struct ParseOptions;
struct SqlStatusRecord;

enum SqlGenMode : int32_t {
  SQLGEN_MODE_STATEMENT = 0,
  SQLGEN_MODE_EXPRESSION = 1,
  SQLGEN_MODE_REFERENTIAL_TRIGGER = 2,
  SQLGEN_MODE_CONDITION = 3,
  SQLGEN_MODE_CHECK = 4,
  SQLGEN_MODE_OPTION_SETTING = 5,
  SQLGEN_MODE_BATCH = 6,
};
inline constexpr int32_t SQLGEN_MODE_COUNT = 7;

// Text recorded with error 292 when a tree cannot be printed.
inline constexpr const char SQLGEN_FAIL_TEXT[] = "cannot generate SQL text";

// Option-setting record of mode 5.
struct SqlOptionSetting {
  const char* owner;   // null for a public setting
  const char* name;
  const char* value;   // the value's text
};

// Foreign-key action record of mode 2.
struct SqlReferentialAction {
  char event;            // 'U' update, anything else delete
  int32_t action;        // 0 cascade, 1 set null, 2 set default
  bool change_test;      // cascade updates only where the key changed
  const char* owner;     // the foreign key's table
  const char* table;
  const char* referenced_owner;
  const char* referenced_table;
  ListCell* columns;            // elements: column names (const char*)
  ListCell* referenced_columns; // elements: column names (const char*)
  ListCell* default_texts;      // set default: elements: default texts, parallel to columns
  int32_t timing;               // 2 after, else before
};

// Fixed names of the trigger texts of mode 2.
inline constexpr const char SQLGEN_REFERENTIAL_TRIGGER_NAME[] = "rowan_referential_action";
inline constexpr const char SQLGEN_OLD_CORRELATION[] = "old_row";
inline constexpr const char SQLGEN_NEW_CORRELATION[] = "new_row";

// The print operation: 0 when the status still holds ERR_SUCCESS afterwards, else
// COM_E_FAIL (also at once, status untouched, for a mode above 6). The tree is a
// StatementRecord for modes 0 and 6, a ParseNode for 1, 3 and 4, an SqlOptionSetting for 5
// and an SqlReferentialAction for 2.
ComResult sqlgen_print(ValueStreamObject* out, const CharClassifier* classifier, HeapAllocatorObject* allocator,
                       void* catalog, void* connection, const ParseOptions* options, SqlStatusRecord* status,
                       void* tree, int32_t mode);
