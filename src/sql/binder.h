// The binder's entry: binds a parsed statement against the catalog. Every name is
// resolved, expressions get their static types, views and derived tables are bound,
// all-columns items are expanded and the statement is checked for permissions. The tables
// the statement opened are handed back in a BoundTableList that the caller owns (also
// on failure) and releases with bind_table_list_release.
//
// Thread-safety: one call works on one statement with the caller's objects; any number of
// tasks bind at once.
#pragma once

#include <cstdint>

#include "runtime/component_host.h"
#include "sql/bind_internal.h"
#include "sql/parse_options.h"

struct BindRequest {
  const CharClassifier* classifier;
  HeapAllocatorObject* statement_allocator;  // nodes and names made while binding
  HeapAllocatorObject* list_allocator;       // the BoundTableList
  BindCatalog* catalog;
  BindConnection* connection;
  const ParseOptions* options;
  uint32_t call_words[BIND_WORD_COUNT];      // BindCallWord
  BindHostVariables* host_variables;         // the outer statement's, or null
  ParseNode* expression;                     // expression mode: bound in place of the statement
};

// The per-call words of a bind request from the options block the engine fills in (its
// eight per-call fields are words 1 to 8 in order).
void sql_bind_call_words(const ParseOptions* options, uint32_t words[BIND_WORD_COUNT]);

// 0 on success, COM_E_FAIL with the task's error state telling why. A list handed in
// through `tables` (a statement bound again while its tables are open) is copied: the new
// list, with room for ten more tables and each entry held once more, replaces it in
// *tables and the caller keeps the old one to release.
ComResult sql_bind_statement(const BindRequest& request, StatementRecord* statement, BoundTableList** tables);

// Opens again, by the names recorded when it was bound, every table of a bound statement
// (a later execution); the list is the caller's, also on failure. A statement without
// recorded tables answers 0 and no list.
ComResult sql_bind_reopen(const BindRequest& request, StatementRecord* statement, BoundTableList** tables);

// The second stage of a bound statement (the engine calls it once after a successful
// bind): ORDER BY items checked against the select list (error 395 for a position out of
// range or a subquery, 27 for an item a DISTINCT or grouped block cannot derive),
// old-style outer joins turned into join trees (197, 198, 411), then, unless call word
// BIND_WORD_FIRST is set, the rewrites that keep the result: search conditions simplified,
// conditions placed and outer joins simplified, DISTINCT dropped on unique rows. A nested
// bind (BIND_WORD_NESTED) only checks. 0, or COM_E_FAIL with the error recorded.
ComResult sql_bind_finish(const BindRequest& request, StatementRecord* statement, BoundTableList* tables);

// Releases every table of the list and frees it.
void bind_table_list_release(HeapAllocatorObject* list_allocator, BoundTableList* list);

// Releases the table interfaces a bound statement keeps cached for its re-opens; the
// statement's owner calls it before the statement's heap goes.
void bind_statement_release(StatementRecord* statement);

// Tree services of the component's slots 17 to 22.
bool sql_definition_service(const CharClassifier* classifier, BindConnection* connection, BindCatalog* catalog,
                            const ParseOptions* options, const ParseNode* tree, const char** name);
bool sql_translation_service(const CharClassifier* classifier, BindConnection* connection,
                             const ParseOptions* options, const ParseNode* a, const ParseNode* b);
NameNode* sql_column_reference_of(ParseNode* node);
// Copies into `allocator`: mode 0 a statement (a query, kind 17, or the creation of a
// temporary table from a query, kind 108), 1 an expression, 2 a list of (expression,
// value) cells, 3 a list of (name, value) cells, 4 one name. With `flag` a query's column
// references are copied as by-name select-item references to the original's column nodes
// (the original must outlive the copy). 0, or COM_E_FAIL for a mode or statement it cannot
// copy (nothing is handed out then).
ComResult sql_copy_tree(const CharClassifier* classifier, HeapAllocatorObject* allocator, BindCatalog* catalog,
                        BindConnection* connection, const ParseOptions* options, const void* source, void** out,
                        int32_t mode, int32_t flag);
