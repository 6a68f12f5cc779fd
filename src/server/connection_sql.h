// The parse site the connection layer fills in is declared with the SQL front end.
#pragma once
#include "sql/sql_parse_site.h"
