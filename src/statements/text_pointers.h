// The text-pointer statements: WRITETEXT (statement kind 100) replaces and READTEXT (101)
// reads part of one long value of one row, the row named by a text pointer the client holds.
//
// A text pointer is 16 bytes, four little-endian 32-bit words: 0 the row's page, 4 the row's
// slot (only the low 8 bits count), 8 the table id, 12 a check word equal to
// (page << 16) | (table id << 8) | (slot & 0xFF) in 32 bits. The pointer comes from the
// client and is trusted for nothing: it must be a non-NULL binary value of exactly 16 bytes
// whose table id is the statement's table and whose check word matches, and its page and
// slot must hold a live row of that table (the row is fetched through the table's own
// instance, which reads only a sound row page of that table, and a slot within the page);
// anything else is error 270 before the pointer reaches storage. A pointer of a deleted row
// (also one deleted by the connection's own open transaction) is 270.
//
// Column: `t.c` names a column of a table the current user may read; it must exist (404)
// and be a long character or long binary column (269). The form `owner.t.c` parses, and
// its owner part is refused (170).
//
// Pointers are handed out by the TEXTPTR function (the long-value locator of the column in
// the row a query stands on, values/system_functions.h), in the same layout.
// WRITETEXT needs UPDATE on the table as well (the change is an UPDATE of the row: its
// permission, checks, triggers, undo and log); READTEXT needs SELECT only.
//
// READTEXT t.c pointer offset size: the bytes [offset, offset + size) of the value, cut to
// its length (size 0: to the end); a negative offset or size is 389. A piece sent to the
// client holds at most the connection's text size (SET TEXTSIZE, else the channel's
// default): size 0, or a larger size, reads that many bytes from the offset. The piece goes
// to the client as one row of one column described as the table's column (its name and type).
// WRITETEXT t.c pointer [WITH LOG] value: the value (converted to the column's type as an
// assignment is) replaces the column's value in the row; the row count is 1. Both take the
// row's lock as an UPDATE (write) or a fetch at the connection's isolation (read) does.
//
// Thread-safety: the connection's task.
#pragma once

#include <cstdint>

#include "access/btree_page.h"

class ColumnDef;
class Connection;
class TableDef;
struct ExprNode;
struct StatementDetail;
struct StatementRecord;

inline constexpr uint32_t TXT_POINTER_BYTES = 16;

// The pointer of row (page, slot) of table `table_id`.
void txt_make_pointer(uint32_t page, uint8_t slot, uint32_t table_id, uint8_t out[TXT_POINTER_BYTES]);
// The row a pointer names when its bytes are well formed for table `table_id`: length 16,
// the table id, the check word, a page other than 0 and a slot other than "none". False
// otherwise (nothing recorded). Whether the row exists is the fetch's question.
bool txt_decode_pointer(const uint8_t* bytes, uint32_t length, uint32_t table_id, BtreeRowId* row);
// The same for an evaluated value: it must be non-NULL and binary (type code 11 or 28).
// False with 270 recorded.
bool txt_check_pointer(const ExprNode* value, const TableDef* table, BtreeRowId* row);
// The table (referenced: the caller releases it) and column a statement names, the table
// opened with `privilege` (authority.h PRIV_*). Null with 170, 404, 269 or the open's
// refusal recorded.
TableDef* txt_resolve_column(const StatementDetail* detail, uint8_t privilege, ColumnDef** column);

// WRITETEXT and READTEXT (`send`: the piece goes to the client). ERR_SUCCESS (473) or the
// error's row with the error recorded.
uint32_t stmt_write_text(Connection* connection, StatementRecord* statement);
uint32_t stmt_read_text(Connection* connection, StatementRecord* statement, bool send);
