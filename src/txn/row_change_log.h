// The transaction layer's side of the stored table's row-change logging: the
// StabLogServices the access folder declares, over the log record writers. A change is
// logged to the log of the database of the connection named by the instance, as the
// insert, update or delete record of the table's log description; the record's end
// position goes back to the access folder, which makes the row's pages wait for the log
// (write-ahead) before they are written.
//
// Nothing is written (and 0 answered) when the database keeps no transaction log or its
// log is not open; the record writers themselves leave out temporary tables and catalog
// tables outside a definition section (log_records.h).
//
// Thread-safety: every operation runs on the task serving the connection; the log writer
// takes its writer-busy protocol itself.
#pragma once

// Installs the service, and the undo entries of inserts (StabUndoServices), into the access
// folder (once at start-up).
void txn_install_row_change_log();
// The undo entries' part alone (tests that keep undo logs without a transaction log).
class StabUndoServices;
StabUndoServices* txn_row_change_undo_services();
