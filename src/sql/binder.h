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
};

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
