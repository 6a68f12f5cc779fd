// The catalog's EstimateSubjectServices (access/estimate_service.h): what the storage
// provider's estimate cache keys its entries by, taken from the catalog's objects. A table
// is its database's page-cache number and its table id; a column adds its own column
// number, and the flag EST_COLUMN_NO_ESTIMATES for long and object columns (their values
// are not hashed for the cache); a value is its NULL flag, its type's hash and its node
// flags (evaluated = keyed, constant and per-execution = recorded from the threshold on).
// The column statistics give no lower bound of their own: the cache's threshold holds.
//
// Installed by db_storage_install_services with the rest of the stored catalog's services.
//
// Thread-safety: stateless; the definitions it reads are fixed while they are loaded.
#pragma once

class EstimateSubjectServices;

EstimateSubjectServices* cat_estimate_subjects();
