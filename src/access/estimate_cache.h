// Estimate caches: per database, the selectivity estimates the optimizer learned from
// executed predicates (for a table, a column and a constant value: a fraction and a kind),
// kept in a paged hash table of 8-byte payloads in the database itself so that they survive
// restarts. The table's directory root, the threshold and the sequence counter live in the
// main header page:
//   +154 bit 0x8 of the feature word: a cache exists
//   +160 u32 directory root   +164 u32 saved sequence counter
//   +168 u16 saved threshold (scaled)   +170 u16 valid word (1: the saved values load)
// Entry (12 bytes): u32 key hash, u8 kind (0, 1 or 2), u8 0, u16 scaled value, u32 sequence
// number; ordered by hash, then kind. A fraction f is stored as floor(f x EST_SCALE) and
// read back as n / EST_SCALE; -1.0 means "nothing known". Above EST_PRUNE_ABOVE entries the
// cache keeps only entries of the last EST_KEEP_INSERTIONS insertions that are not below
// the threshold.
//
// The database embeds an EstimateCache; the built-in provider's estimate operations are these
// functions on it. The catalog passes what it knows of the table, column and value (ids,
// flag words, the value's hash) as plain fields: this folder sits below the catalog.
//
// Thread-safety: the cache's SharedMutexWord orders its life (open, close, reset hold it
// exclusively) against its use (reads and notes hold it shared; pruning turns the hold
// exclusive); the paged table's own lock orders the entries. The sequence counter is
// raised atomically.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/shared_mutex.h"

struct PagedHashTable;

// The scale S of stored fractions. Any S from 25,600 up to below 28,160 stores the default
// threshold 0.000390625 as 10; 26,000 keeps clear of the lower edge (where rounding of the
// product could give 9), is even (0.5 stores as 13,000 and reads back as exactly 0.5) and
// stores every fraction up to 1 in 16 bits.
inline constexpr double EST_SCALE = 26000.0;
inline constexpr double EST_DEFAULT_THRESHOLD = 0.000390625;
inline constexpr double EST_UNKNOWN = -1.0;
inline constexpr uint32_t EST_PRUNE_ABOVE = 16500;
inline constexpr int32_t EST_KEEP_INSERTIONS = 15000;
inline constexpr uint32_t EST_PAYLOAD = 8;
// What est_threshold subtracts from the threshold: one scaled unit, the resolution of a
// stored value, so that a value that stored as the threshold compares as not below it.
inline constexpr double EST_THRESHOLD_MARGIN = 1.0 / EST_SCALE;
// est_threshold_for a value the cache cannot key (its flag 2 clear): no estimate of it is
// ever stored, so every fraction is below the threshold.
inline constexpr double EST_THRESHOLD_UNKEYED = 1.0;

// Header page fields.
inline constexpr uint32_t EST_HDR_FEATURE_BIT = 0x8;
inline constexpr uint32_t EST_HDR_OFF_ROOT = 160;
inline constexpr uint32_t EST_HDR_OFF_SEQUENCE = 164;
inline constexpr uint32_t EST_HDR_OFF_THRESHOLD = 168;
inline constexpr uint32_t EST_HDR_OFF_VALID = 170;

// Start flags read here.
inline constexpr uint32_t EST_SERVER_START_NEW_CACHE = 0x2;    // the server's: a new cache at open
inline constexpr uint32_t EST_DATABASE_START_NO_NOTES = 0x8;   // the database's: nothing recorded
// Flag words.
inline constexpr uint32_t EST_COLUMN_NO_ESTIMATES = 0x10;
inline constexpr uint32_t EST_VALUE_KEYED = 0x2;
inline constexpr uint32_t EST_VALUE_LOOSE_A = 0x100;   // bits 8 and 13: recorded from L on
inline constexpr uint32_t EST_VALUE_LOOSE_B = 0x2000;
// Operators.
inline constexpr int EST_OP_EQUAL = 2;
inline constexpr int EST_OP_NOT_EQUAL = 5;

enum EstKind : uint8_t { EST_KIND_VALUE = 0, EST_KIND_COLUMN = 1, EST_KIND_VALUE2 = 2 };

struct EstimateCache {
  SharedMutexWord lock;
  PagedHashTable* table = nullptr;   // none when closed; guarded by lock
  std::atomic<uint32_t> sequence{0};
  uint32_t cleared_words[2] = {};    // cleared whenever the cache is opened or reset
  double threshold = EST_DEFAULT_THRESHOLD;
  uint8_t database = 0;              // the cache's database number
  uint32_t server_start_flags = 0;
  uint32_t database_start_flags = 0;
  void* heap = nullptr;              // of the table object
  std::atomic<uint32_t> prunes{0};   // statistics
};

// A constant value as the cache sees it.
struct EstValue {
  bool is_null = false;
  uint32_t hash = 0;      // the value's hash (values layer)
  uint32_t flags = 0;     // the value's flag word (EST_VALUE_*)
};

uint32_t est_key_hash(uint32_t table_id, uint32_t column, const EstValue* value);
uint16_t est_scaled(double f);

uint32_t est_open(EstimateCache* cache);
void est_close(EstimateCache* cache);
void est_save(EstimateCache* cache);
uint32_t est_reset(EstimateCache* cache);
void est_note_column(EstimateCache* cache, uint32_t table_id, uint32_t column, uint32_t column_flags, double f);
// `statistics_lower` (may be null): the column statistics' lower bound, else the threshold.
void est_note_value(EstimateCache* cache, uint32_t table_id, uint32_t column, uint32_t column_flags,
                    const EstValue* value, int op, double f, bool lower, const double* statistics_lower);
void est_note_value2(EstimateCache* cache, uint32_t table_id, uint32_t column, uint32_t column_flags,
                     const EstValue* value, double f, bool lower, const double* statistics_lower);
double est_get(EstimateCache* cache, uint32_t table_id, uint32_t column, int op, const EstValue* value);
double est_get2(EstimateCache* cache, uint32_t table_id, uint32_t column, const EstValue* value);
double est_get_column(EstimateCache* cache, uint32_t table_id, uint32_t column);
double est_threshold(EstimateCache* cache);
double est_threshold_for(EstimateCache* cache, const EstValue* value);
// Entries in the cache (0 when closed).
uint32_t est_count(EstimateCache* cache);
