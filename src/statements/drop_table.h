// DROP TABLE (statement kind 7).
//
// A declared temporary table (the connection's own, TDEF_SUPPLIED_TEMP) is dropped outside
// the definition bracket: the open transaction neither commits nor takes the drop back.
// Its index trees and row pages in the temporary file are given back and the definition
// leaves the connection's list, so the name can be declared again; another connection's
// table of the same name is not touched (each connection finds only its own). Changes to
// the table still in the transaction's undo log are passed over by its rollback and
// commit (catalog/table_rollback.h). The connection's cursors were closed before the
// statement ran, as before every definition.
//
// The drop of a stored table (its catalog rows, pages and references) is not built: "not
// available".
//
// Thread-safety: runs on the statement's task.
#pragma once

#include <cstdint>

struct StatementRecord;

// 0, or -1 with the error recorded.
int64_t ddl_drop_table(StatementRecord* statement);
