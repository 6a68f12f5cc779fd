// The table-instance factory of a server's databases (exec/table_instance.h): tables kept in
// row pages get their instances over the stored part their database bound at open
// (db_stored_table), system tables over the stored catalog's. A user table created after
// the open is bound on its first use (db_bind_table), so its rows reach the log and
// recovery replays them.
//
// Thread-safety: the factory has no state of its own; the database's table list is locked
// by the catalog.
#pragma once

// Installs the factory (tinst_set_storage_factory); srv_remove_stored_table_factory takes
// it out. Called by srv_install_engine_services / srv_remove_engine_services.
void srv_install_stored_table_factory();
void srv_remove_stored_table_factory();
