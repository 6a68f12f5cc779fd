// The open database object, as far as the lower folders reach it. The object itself comes
// with the catalog, which implements the services the lower folders declare for it:
// DatabaseServices (runtime/database_services.h: db_current, db_collation, the gates'
// fields, users and tables) and OptionServices (runtime/option_services.h: dbopt_*).
//
// Thread-safety: see the service headers.
#pragma once

#include <cstdint>
#include <cstddef>

#include "runtime/database_services.h"
#include "runtime/option_services.h"

// The server's list of open databases (db_list_get takes a database from it).
DatabaseList* srv_database_list();
