// The flag word of an index definition. The catalog's IndexDef carries it; the index pages
// and entry operations below the catalog read the same bits from BtreeIndex::index_flags.
//
// Thread-safety: constants.
#pragma once

#include <cstdint>

inline constexpr uint32_t IDX_OLD_FORMAT = 0x1;         // entries in a shared tree
inline constexpr uint32_t IDX_UNIQUE = 0x2;
inline constexpr uint32_t IDX_UNIQUE_CONSTRAINT = 0x4;  // foreign keys may reference it
inline constexpr uint32_t IDX_FOREIGN_KEY = 0x8;
inline constexpr uint32_t IDX_PRIMARY_KEY = 0x10;
inline constexpr uint32_t IDX_DUPLICATES = 0x40;        // keys with NULL columns accepted
inline constexpr uint32_t IDX_FK_LETTER_4 = 0x80;       // foreign key: violations counted for commit
inline constexpr uint32_t IDX_ATTACHED = 0x200;         // foreign key linked to its referenced index
inline constexpr uint32_t IDX_STATS_CACHED = 0x800;
inline constexpr uint32_t IDX_CLUSTERED = 0x1000;
// The index's tree is being built from its table's rows (a build cut short leaves it so):
// the table's pending-work row (catalog/new_tables.h, OBJVAL_KIND_INDEX_BUILD) names the
// index while the mark is on. The catalog's own texts call it the pending mark 0x1000;
// that bit is IDX_CLUSTERED's here, so the mark takes a bit above the 16-bit words the
// catalog stores (it is never written into an index's row).
inline constexpr uint32_t IDX_BUILD_PENDING = 0x10000;
