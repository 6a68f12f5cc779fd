// The catalog's implementations of the services the lower folders declare for the open
// database object and the option tables: DatabaseServices (runtime/database_services.h)
// over Database (catalog/database_object.h) and OptionServices (runtime/option_services.h)
// over option sets (catalog/option_set.h). The server's start-up installs both with
// cat_install_services before any task enters a database.
//
// Thread-safety: installed once before tasks run; every operation reads the database's
// fields under the locks written next to them.
#pragma once

#include "runtime/database_services.h"
#include "runtime/option_services.h"

DatabaseServices* cat_database_services();
// Installs cat_database_services() and cat_option_services() (catalog/option_set.h).
void cat_install_services();
