// Statement preparation: a bound statement becomes an open client cursor. The entries decide
// which statement shapes may become cursors, set the cursor flags (read-only, forward-only,
// row locks, provider parts), compile through the optimizer's statement entries
// (exec/optimizer_entries.h), optimise and open the plan, and report the row estimate and
// cost to the connection (cur_finish_prepare; an unknown estimate is replaced by the exact
// row count when the connection asks for counted rows).
//
// Every entry that answers a context answers null instead when an error is pending at its
// end (the context is destroyed).
//
// Thread-safety: runs on the task of the statement's connection.
#pragma once

#include <cstdint>

class StatementContext;
struct ParseNode;
struct StatementRecord;
struct SctxTableList;

// Cursor flags (StatementContext::cursor_flags).
inline constexpr uint16_t CUR_FLAG_READ_ONLY = 0x2;
inline constexpr uint16_t CUR_FLAG_FORWARD_ONLY = 0x4;
inline constexpr uint16_t CUR_FLAG_0x80 = 0x80;
inline constexpr uint16_t CUR_FLAG_LOCK_ROWS = 0x200;
inline constexpr uint16_t CUR_FLAG_PROVIDER_PARTS = 0x400;
inline constexpr uint16_t CUR_FLAG_COPY_TO_STATEMENT = 0x800;
inline constexpr uint16_t CUR_FLAG_FOR_UPDATE = 0x1000;
inline constexpr uint16_t CUR_FLAG_NO_ROW_LOCKS = 0x2000;
inline constexpr uint16_t CUR_FLAG_0x4000 = 0x4000;

// Statement kinds served by a provider's rows (prepared by cur_prepare_provider_statement).
inline constexpr int32_t CUR_KIND_UNLOAD_QUERY = 75;
inline constexpr int32_t CUR_KIND_PROVIDER_CALL = 97;
inline constexpr int32_t CUR_KIND_REMOTE_CALL = 99;

// Internal consistency checks of preparation.
inline constexpr uint32_t CUR_CHECK_QUERY_BLOCK_FLAGGED = 103602;
inline constexpr uint32_t CUR_CHECK_NOT_A_CURSOR = 103603;

// Options of a compile (the record of cur_prepare_with_options).
struct CurCompileOptions {
  uint32_t flags;
  uint32_t typed_count;      // typed entries (declared result types from the third on)
  const int16_t* type_codes; // typed_count entries
  const int32_t* type_params;
  uint32_t result_types_from = 0;  // first entry of the declared result types (0: none)
};

// 1 for the statement shapes that may become cursors (see cursor_prepare.cpp).
int cur_check_statement_shape(StatementRecord* statement);

// Compiles a statement into a context: the optimizer's preparation with the cursor flags
// for the isolation level (optimize_only: sctx_optimize will build the plan without opening
// it); null with the error pending.
StatementContext* cur_compile(void* heap, StatementRecord* statement, int level, uint32_t flags,
                              bool optimize_only = false);

StatementContext* cur_prepare_statement(void* heap, StatementRecord* statement, int level, uint32_t flags,
                                        int result_set_request, int second_request, bool register_cursor, int option);
StatementContext* cur_prepare_checked(void* heap, StatementRecord* statement, StatementContext* outer);
StatementContext* cur_prepare_with_options(void* heap, StatementRecord* statement, bool flag,
                                           const CurCompileOptions* options, bool optimize_only = false);
// Sets the cursor flags again and finishes the preparation: the context, or null.
StatementContext* cur_reprepare(StatementContext* context, StatementRecord* statement, int level, uint32_t flags);
// Compiles with the connection marked as compiling (flags 0x2 for b, 0x800 for a); the
// context's table list is freed.
StatementContext* cur_compile_internal(void* heap, StatementRecord* statement, bool flag_a, bool flag_b);
// Wraps a query node in a statement record of its own and compiles it.
StatementContext* cur_compile_query_node(void* heap, ParseNode* query, bool optimize_only);
// A stored query's compile (bind only: the context is only bound); error 112 for a query
// naming a local temporary table.
StatementContext* cur_compile_view_query(ParseNode* query, bool bind_only);

void cur_set_cursor_flags(StatementContext* context, StatementRecord* statement, int level, uint32_t flags);
// Declaration flags of cur_set_change_restriction.
inline constexpr uint32_t CUR_DECL_READ_ONLY = 0x1;
inline constexpr uint32_t CUR_DECL_FOR_UPDATE = 0x2;
inline constexpr uint32_t CUR_DECL_OWN_COLUMNS = 0x4;
inline constexpr uint32_t CUR_DECL_RESTRICTION = 0x8;
void cur_set_change_restriction(StatementContext* context, uint32_t declaration, uint32_t flags, bool updatable_setting);

// A statement served by a provider (kinds 75, 97, 99 and sub-statements): 413 with message
// 7960 for an unload of a query.
StatementContext* cur_prepare_provider_statement(StatementContext* context, int level, uint32_t flags,
                                                 StatementRecord* statement);
StatementContext* cur_prepare_substatement(StatementRecord* statement, SctxTableList* tables);

// Optimises and opens the plan, reads its estimate and cost and reports them (see
// cursor_prepare.cpp): the context, or null (destroyed).
StatementContext* cur_finish_prepare(StatementContext* context, bool count_rows, bool report);

// The reported cost of a plan cost: PREP_COST_SATURATED above PREP_COST_LIMIT.
int32_t cur_saturated_cost(double cost);
