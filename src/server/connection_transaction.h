// The transaction parts of a client connection on a database with a file: its view of the
// transaction log (LogConnection), its undo log over the database's undo pages, and its list
// of temporary tables. They are made when the connection first changes something (the
// catalog asks for the current task's catalog transaction, cat_current_txn), wired into the
// connection's TxnConnection and announced to the database's log (attach_client), and end
// with the connection (conn_end_transaction_parts, called by its disconnect and
// destruction after its open work was rolled back).
//
// A connection without a database file (the harness's databases) or an internal one has no
// parts: the catalog answers "not available" for its changes as before.
//
// Thread-safety: the table of parts is guarded by its own mutex (a leaf); the parts of one
// connection are used by the task serving it.
#pragma once

class Connection;
struct TxnConnection;

// Installs the catalog's catalog-transaction source and temporary-table list over the
// connections' parts (cat_set_catalog_txn_source, cat_set_connection_table_list), and
// removes them.
void srv_install_connection_transactions();
void srv_remove_connection_transactions();
// Log replay's statement records (txn/log_replay.h ReplayStatementServices::execute),
// replay_statements.cpp: the logged text run as the logged user on a connection made for it
// in the replayed connection's transaction. Installed with the connection transactions.
void srv_install_replay_statements();
void srv_remove_replay_statements();
// While set, the connection's catalog transaction is `txn`, which it does not own (log
// replay runs a logged statement in the transaction of the connection that logged it, whose
// undo log the later commit or rollback records of that connection end); null ends it. The
// connection makes no parts of its own meanwhile.
void conn_borrow_transaction(Connection* connection, TxnConnection* txn);
// Ends the connection's parts: detached from the log, freed. Nothing when it has none.
void conn_end_transaction_parts(Connection* connection);
