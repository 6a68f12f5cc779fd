// The SQL front end's parse records of the definition statements (sql/query_nodes.h), as
// the executors here read them.
//
// The front end names the privilege bits of its GRANT records PRIV_SELECT ... PRIV_ALL, the
// names authority.h gives the table privilege bits (with other values). Both headers meet
// in this folder's unity batches, so the front end's are read here under the
// SQL_GRANT_ prefix. Every file of this folder includes the front end's records through
// this header, never directly.
#pragma once

#define PRIV_SELECT SQL_GRANT_PRIV_SELECT
#define PRIV_INSERT SQL_GRANT_PRIV_INSERT
#define PRIV_DELETE SQL_GRANT_PRIV_DELETE
#define PRIV_UPDATE SQL_GRANT_PRIV_UPDATE
#define PRIV_ALTER SQL_GRANT_PRIV_ALTER
#define PRIV_REFERENCES SQL_GRANT_PRIV_REFERENCES
#define PRIV_ALL SQL_GRANT_PRIV_ALL
#include "sql/query_nodes.h"
#undef PRIV_SELECT
#undef PRIV_INSERT
#undef PRIV_DELETE
#undef PRIV_UPDATE
#undef PRIV_ALTER
#undef PRIV_REFERENCES
#undef PRIV_ALL
