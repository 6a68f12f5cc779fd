// The database's counters and flags word and the option tables, which the catalog
// implements through DatabaseServices and OptionServices (declared with their callers in
// runtime/).
#pragma once

#include "runtime/database_services.h"
#include "runtime/option_services.h"
