// What the system and property functions need of the catalog (database properties,
// names and numbers, users, table names): part of DatabaseServices
// (runtime/database_services.h), which the catalog implements.
#pragma once

#include "runtime/database_services.h"
