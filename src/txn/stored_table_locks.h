// The transaction layer's side of the stored table: the StabLockServices the access folder
// declares, over the lock manager's row locks. A lock that holds a mode when its user moves
// it to another key, or lets it go with a mode to keep, is moved into the connection's kept
// row locks and stays held until the transaction ends; a lock let go with the mode none is
// released at once (a level-1 read's lock).
//
// Thread-safety: every operation acts for the connection the calling task serves, on the
// RowLocks its stored-table instances embed.
#pragma once

// Installs the services into the access folder (once at start-up).
void txn_install_stored_table_services();
