// The disk transfer-time model: for eight band sizes (in pages) each database file knows the
// cost of one random page read within a band of that size (first costs) and the costs that
// price page writes (second costs, the first scaled up for the larger bands). Files start
// from built-in defaults for the database's page size (statistics_constants.h); a file can
// be calibrated by timing uncached reads of its pages; calibrated models are stored, one row
// per file, in SYSTAB_DISK_COST_MODEL (60) and loaded when the database opens.
//
// Stored row: (1, file number, model kind 1, 60 bytes: u32 count 7, 7 u32 first costs, 7 u32
// second costs, little-endian). Only the first seven entries are measured or stored; entry
// 7 of each cost array repeats entry 6.
//
// Errors: 318 with the text of message 10147 (no column-statistics capability, or table 60
// cannot be opened for a calibration), 415 (table 60 cannot be opened for a reset of every
// file), 21 (file closed or smaller than the sixth band), 274 (the test area of the
// temporary file cannot be made available).
//
// Thread-safety: calibration and the reset of every file run inside the database's
// exclusive section; loading runs at the database's open. The model fields of a file are
// read by the optimizer without a lock (DatabaseFile).
#pragma once

#include <cstdint>

#include "optimizer/statistics_constants.h"

struct Database;
class DatabaseFile;
class CatalogRowCursor;

// The column-statistics capability bit of the database's capability set.
inline constexpr uint32_t DBCAP_COLUMN_STATISTICS = 0x800;

// ---- Model arrays --------------------------------------------------------------------------

// Index of a page size in the default tables (log2(page size) - 10, clamped to 0..5).
uint32_t disk_model_page_size_index(uint32_t page_size);
// Copies the eight band sizes and both rows of default costs for `page_size` into the file.
void disk_model_set_defaults(DatabaseFile* file, uint32_t page_size);
// The same for every open file of the database.
void disk_model_set_defaults_all(Database* db);

// Interpolated cost of a random read within a band of `pages` pages: first (read_cost) or
// second (read_cost2) costs. At or beyond the largest band the entry-6 cost; below band 0
// the entry-0 cost; between bands linear interpolation in integer arithmetic.
uint32_t disk_model_interpolate(const uint32_t bands[DISK_MODEL_ENTRIES], const uint32_t costs[DISK_MODEL_ENTRIES],
                                float pages);
// For file `file_number` of the database; 0 when the file is not open.
uint32_t disk_model_read_cost(Database* db, uint32_t file_number, float pages);
uint32_t disk_model_read_cost2(Database* db, uint32_t file_number, float pages);

// ---- Stored rows ---------------------------------------------------------------------------

// The 60 stored bytes of a model.
void disk_model_encode(const uint32_t first[DISK_MODEL_ENTRIES], const uint32_t second[DISK_MODEL_ENTRIES],
                       uint8_t out[DISK_MODEL_ROW_BYTES]);
// Applies stored bytes to a file's arrays: min(count, 7) costs of each array, entry `count`
// repeating entry count - 1. False (nothing changed) when the bytes are too short or the
// count is 0.
bool disk_model_apply_bytes(DatabaseFile* file, const uint8_t* bytes, uint32_t length);
// Writes the model row of a file through a changing cursor on table 60: the existing row of
// keys (1, file number, kind) gets its costs replaced, otherwise a new row is inserted.
// False with the error recorded.
bool disk_model_store_row(CatalogRowCursor* cursor, const uint32_t first[DISK_MODEL_ENTRIES],
                          const uint32_t second[DISK_MODEL_ENTRIES], uint32_t file_number, int32_t kind);
// Reads every model row of table 60 into the database's files (rows of another kind, of
// unknown or closed files and with damaged bytes are ignored). False with the error
// recorded when the table cannot be read.
bool disk_model_load(Database* db);

// What the database's open loads: every open file gets the defaults, then the stored models
// of table 60 replace them. False with the error recorded when the table cannot be read.
bool disk_model_load_all(Database* db);

// ---- Calibration and reset -----------------------------------------------------------------

// Times uncached random reads of file `file_number` in every band and stores the model.
// True when the model was measured and stored; false with the error recorded, or quietly
// when no definition statement may start.
bool disk_model_calibrate_file(Database* db, uint32_t file_number);
// Files 0 .. min(file count, 13) - 1 in turn, stopping once an error is pending.
void disk_model_calibrate_all(Database* db);
// Deletes every stored model and gives every file the defaults when a row was deleted.
bool disk_model_reset_all(Database* db);
// Deletes the stored model of one file and gives it the defaults when a row was deleted.
bool disk_model_reset_file(Database* db, uint32_t file_number);

// The figures of the last calibration of this process (for tests and reports): the pages
// read per band and the nanoseconds the reads took, shuffles taken out.
struct DiskModelMeasurement {
  uint32_t bands_measured = 0;
  uint64_t pages_read[DISK_MODEL_BANDS] = {};
  uint64_t read_ns[DISK_MODEL_BANDS] = {};
  bool direct = false;  // the reads used O_DIRECT (else dropped cached pages)
};
DiskModelMeasurement test_disk_model_last_measurement();
