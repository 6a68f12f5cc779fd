// The disk transfer-time model (see disk_model.h).
#include "optimizer/disk_model.h"
#include "cache/page_header.h"

#include <algorithm>
#include <cstring>

#include "cache/database_file.h"
#include "catalog/catalog_interface.h"
#include "catalog/database_object.h"
#include "catalog/system_tables.h"
#include "optimizer/stats_host_services.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/uncached_read.h"
#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/memory.h"
#include "runtime/message_catalog.h"
#include "runtime/message_numbers.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_gate.h"
#include "values/numeric_functions.h"

namespace {

// Keeps two cost curves per database file, over bands of pages, and answers the cost of a page
// read for a given number of pages by interpolating between the entries. Costs start as defaults,
// are replaced by stored catalog rows on load, and can be measured by timing real reads in random
// order within each band. A calibration updates the file's arrays in memory first and then stores
// them as its row. Calibration and the full reset change rows inside the exclusive section, and a
// reset puts the defaults back only when it deleted a row.
DiskModelMeasurement g_last_measurement;  // written by the calibrating task (exclusive section)

// Error 318 with the text of message 10147 (the feature: column statistics).
void model_needs_column_statistics() {
  char text[128];
  // The fixed text stands in when the message catalog has no text to give, so the error still
  // names the feature.
  if (msg_get_text(MSG_FEATURE_COLUMN_STATISTICS, text, sizeof text) <= 0) std::strcpy(text, "column statistics");
  err_set1(ERR_NEEDS_NEWER_FORMAT, text);
}

bool has_column_statistics(const Database* db) { return (db->capability_word() & DBCAP_COLUMN_STATISTICS) != 0; }

DbFileSet* files_of(Database* db) { return db_file_set(db); }

DatabaseFile* open_file(Database* db, uint32_t file_number) {
  DbFileSet* set = files_of(db);
  // The range test has to come before the index into the file table. A file that is known but has
  // no open handle also gives null.
  if (set == nullptr || file_number >= DBF_MAX_FILES) return nullptr;
  DatabaseFile* file = set->files[file_number];
  if (file == nullptr || file->os_file == nullptr || file->os_file->handle < 0) return nullptr;
  return file;
}

uint32_t page_size_of(Database* db) {
  DbFileSet* set = files_of(db);
  // Falls back to the database's page shift while the file set has no page size; a shift of 13
  // gives 8192.
  if (set != nullptr && set->page_size != 0) return set->page_size;
  return uint32_t{1} << db->page_shift;
}

// The exclusive section of the current task's database, entered for the scope.
class ExclusiveSection {
 public:
  // The task is remembered, so the destructor leaves the section for the same task that entered
  // it. Without a current task nothing is entered or left.
  ExclusiveSection() : task_(thr_current_task()) {
    if (task_ != nullptr) sched_enter_engine(task_, 0, 0);
  }
  ~ExclusiveSection() {
    if (task_ != nullptr) sched_leave_engine(task_);
  }
  // A copy would leave the section a second time.
  ExclusiveSection(const ExclusiveSection&) = delete;
  ExclusiveSection& operator=(const ExclusiveSection&) = delete;

 private:
  TaskContext* task_;
};

// A definition statement for the scope (when one may start).
class DefinitionStatement {
 public:
  // Callers must test started() before they go on, since the statement may be refused; the
  // destructor ends only one that did start.
  DefinitionStatement() : started_(stats_host_services()->begin_definition()) {}
  ~DefinitionStatement() {
    if (started_) stats_host_services()->end_definition();
  }
  DefinitionStatement(const DefinitionStatement&) = delete;
  DefinitionStatement& operator=(const DefinitionStatement&) = delete;
  bool started() const { return started_; }

 private:
  bool started_;
};

// Fills `order` with 0 .. b-1 in a random order: entry k is swapped with entry k + r mod
// (b - k), r from the engine's generator.
void shuffle_band(uint32_t* order, uint32_t b, int32_t* random_state) {
  for (uint32_t k = 0; k < b; ++k) order[k] = k;
  // Each step draws from the entries not yet placed, so the result stays a permutation and no page
  // of the band is read twice. With b = 4, k = 1 and r = 7, j is 1 + 7 % 3 = 2. The last entry has
  // nothing left to swap with.
  for (uint32_t k = 0; k + 1 < b; ++k) {
    const auto r = static_cast<uint32_t>(rand_next(random_state) * 2147483647.0);
    const uint32_t j = k + r % (b - k);
    std::swap(order[k], order[j]);
  }
}

// The time of the reads of one band, in nanoseconds with the shuffles taken out; false when
// a read failed.
bool time_band(PlatUncachedFile* reader, uint8_t* buffer, uint32_t page_size, uint32_t b, uint32_t e,
               uint32_t* order, int32_t* random_state, uint64_t* read_ns) {
  // Copied before the first shuffle, so the second pass repeats the same swaps and costs about the
  // same time.
  int32_t replay_state = *random_state;
  const uint64_t t0 = plat_perf_counter();
  // e must be a multiple of b; otherwise the last band would read past e.
  for (uint32_t s = 0; s < e; s += b) {
    shuffle_band(order, b, random_state);
    for (uint32_t k = 0; k < b; ++k) {
      // The order entries count from the band's start. The product needs 64 bits: page 600000 of
      // 8192 bytes lies at 4915200000, beyond 32 bits.
      const uint64_t offset = static_cast<uint64_t>(s + order[k]) * page_size;
      // A short read counts as a failure too, and read_ns is then left unset.
      if (plat_uncached_read_at(reader, buffer, page_size, offset) != static_cast<int64_t>(page_size)) return false;
    }
  }
  const uint64_t t1 = plat_perf_counter();
  // The same shuffles again, without reading: their cost is taken out.
  for (uint32_t s = 0; s < e; s += b) shuffle_band(order, b, &replay_state);
  const uint64_t t2 = plat_perf_counter();
  // Both differences are unsigned, so they are compared before one is taken from the other; if the
  // shuffles took longer, the read time is 0.
  const uint64_t with_reads = t1 - t0;
  const uint64_t shuffles = t2 - t1;
  *read_ns = with_reads > shuffles ? with_reads - shuffles : 0;
  return true;
}

// The cost of one page read from the measured time: milliseconds x scale / pages, at least
// 1 (a fast device or a coarse clock must never give 0, and a negative difference never
// wraps into a huge unsigned cost).
uint32_t cost_of(uint64_t read_ns, uint64_t pages) {
  if (pages == 0) return 1;
  const double ms = static_cast<double>(read_ns) / 1e6;
  const double cost = ms * DISK_MODEL_READ_TIME_SCALE / static_cast<double>(pages);
  // Written as a negation so that a NaN also ends up as 1.
  if (!(cost >= 1.0)) return 1;
  // Capped before the cast, because converting a double that does not fit in 32 bits is undefined.
  if (cost >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(cost);
}

// Makes file 15's test area exist on disk (it grows only as it is used).
bool make_test_area(DatabaseFile* file, uint32_t pages) {
  uint64_t size = 0;
  const int fd = file->os_file->handle;
  if (plat_file_size(fd, &size) != 0) return false;
  const uint64_t wanted = static_cast<uint64_t>(pages) * file->page_size();
  // The file is only ever grown here; a larger one is not cut back.
  if (size >= wanted) return true;
  return plat_file_set_size(fd, wanted) == 0;
}

}  // namespace

// ---- Model arrays --------------------------------------------------------------------------

uint32_t disk_model_page_size_index(uint32_t page_size) {
  uint32_t index = 0;
  while (index + 1 < DISK_MODEL_PAGE_SIZES && (uint32_t{1024} << index) < page_size) ++index;
  // The smallest size in the 1024, 2048, 4096 series that holds the page: 4096 gives index 2.
  // Sizes beyond the series take the last index.
  return index;
}

void disk_model_set_defaults(DatabaseFile* file, uint32_t page_size) {
  const uint32_t p = disk_model_page_size_index(page_size);
  for (uint32_t i = 0; i < DISK_MODEL_ENTRIES; ++i) {
    // The band limits are the same for every page size; only the default costs depend on it.
    file->model_bands[i] = DISK_MODEL_DEFAULT_BANDS[i];
    file->model_read_costs[i] = disk_model_default_first_cost(p, i);
    file->model_write_costs[i] = disk_model_default_second_cost(p, i);
  }
}

void disk_model_set_defaults_all(Database* db) {
  DbFileSet* set = files_of(db);
  if (set == nullptr) return;
  // The files of a database share one page size, so it is looked up once.
  const uint32_t page_size = page_size_of(db);
  for (DatabaseFile* file : set->files) {
    if (file != nullptr) disk_model_set_defaults(file, page_size);
  }
}

uint32_t disk_model_interpolate(const uint32_t bands[DISK_MODEL_ENTRIES], const uint32_t costs[DISK_MODEL_ENTRIES],
                                float pages) {
  const uint32_t last = DISK_MODEL_BANDS - 1;
  // A page count at or past the last band limit takes the last band's cost. The negated test sends
  // NaN the same way, before the cast below could see it.
  if (!(pages < static_cast<float>(bands[DISK_MODEL_ENTRIES - 1]))) return costs[last];
  // Zero and negative counts become 0, since a negative float must not be cast to unsigned.
  const uint32_t n = pages > 0.0f ? static_cast<uint32_t>(pages) : 0;
  uint32_t i = 0;
  while (i < DISK_MODEL_ENTRIES && !(n < bands[i])) ++i;
  // Below the first limit there is no lower neighbour, so the first cost holds as it is.
  if (i == 0) return costs[0];
  if (i >= DISK_MODEL_ENTRIES) return costs[last];
  // Signed 64-bit values let the cost fall from one band to the next without wrapping.
  const int64_t low = costs[i - 1];
  const int64_t high = costs[i];
  const int64_t span = static_cast<int64_t>(bands[i]) - bands[i - 1];
  // Guards the division when two neighbouring limits are equal or out of order.
  if (span <= 0) return costs[i - 1];
  // With limits 10 and 20, costs 100 and 200 and n = 15, this gives 100 + 100 * 5 / 10 = 150. The
  // product is taken before the division to keep the fraction.
  const int64_t value = low + (high - low) * (static_cast<int64_t>(n) - bands[i - 1]) / span;
  return value < 0 ? 0 : static_cast<uint32_t>(value);
}

uint32_t disk_model_read_cost(Database* db, uint32_t file_number, float pages) {
  DbFileSet* set = files_of(db);
  DatabaseFile* file = set != nullptr && file_number < DBF_MAX_FILES ? set->files[file_number] : nullptr;
  // 0 means that there is no such file, so callers cannot tell it from an interpolated cost of 0.
  return file != nullptr ? disk_model_interpolate(file->model_bands, file->model_read_costs, pages) : 0;
}

uint32_t disk_model_read_cost2(Database* db, uint32_t file_number, float pages) {
  DbFileSet* set = files_of(db);
  DatabaseFile* file = set != nullptr && file_number < DBF_MAX_FILES ? set->files[file_number] : nullptr;
  // Same lookup as disk_model_read_cost, but over the second cost array.
  return file != nullptr ? disk_model_interpolate(file->model_bands, file->model_write_costs, pages) : 0;
}

// ---- Stored rows ---------------------------------------------------------------------------

void disk_model_encode(const uint32_t first[DISK_MODEL_ENTRIES], const uint32_t second[DISK_MODEL_ENTRIES],
                       uint8_t out[DISK_MODEL_ROW_BYTES]) {
  // The row holds the band count, then all first costs, then all second costs, each as four
  // little-endian bytes. The extra last entry is not stored, because readers rebuild it from the
  // one before.
  le32_put(out, DISK_MODEL_BANDS);
  for (uint32_t i = 0; i < DISK_MODEL_BANDS; ++i) {
    le32_put(out + 4 + 4 * i, first[i]);
    le32_put(out + 4 + 4 * DISK_MODEL_BANDS + 4 * i, second[i]);
  }
}

bool disk_model_apply_bytes(DatabaseFile* file, const uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr || length < DISK_MODEL_ROW_BYTES) return false;
  // The count comes from the stored bytes, so it is limited to the entries a row has room for; the
  // write to entry count below then stays inside the arrays.
  const uint32_t count = std::min(le32_get(bytes), DISK_MODEL_BANDS);
  if (count == 0) return false;
  for (uint32_t i = 0; i < count; ++i) {
    file->model_read_costs[i] = le32_get(bytes + 4 + 4 * i);
    // The second costs start at a fixed place, after room for all DISK_MODEL_BANDS first costs,
    // even when the count is smaller.
    file->model_write_costs[i] = le32_get(bytes + 4 + 4 * DISK_MODEL_BANDS + 4 * i);
  }
  // Repeats the last cost, so interpolation towards the next limit stays flat. Entries after that
  // keep their earlier values.
  file->model_read_costs[count] = file->model_read_costs[count - 1];
  file->model_write_costs[count] = file->model_write_costs[count - 1];
  return true;
}

bool disk_model_store_row(CatalogRowCursor* cursor, const uint32_t first[DISK_MODEL_ENTRIES],
                          const uint32_t second[DISK_MODEL_ENTRIES], uint32_t file_number, int32_t kind) {
  uint8_t bytes[DISK_MODEL_ROW_BYTES];
  disk_model_encode(first, second, bytes);
  if (!cursor->key(0, DISK_MODEL_GROUP) || !cursor->key(1, file_number) || !cursor->key(2, kind)) {
    // An error already recorded by the cursor is kept, as it says more than this general one.
    if (!err_pending()) err_set1(ERR_NOT_SUPPORTED, "disk model key");
    return false;
  }
  const int found = cursor->fetch();
  if (found < 0) return false;
  // The key columns are filled only for a new row; an existing one already matches them and just
  // gets new bytes.
  if (found == 0) {
    cursor->set_number(0, DISK_MODEL_GROUP);
    cursor->set_number(1, file_number);
    cursor->set_number(2, kind);
  }
  cursor->set_text(3, reinterpret_cast<const char*>(bytes), DISK_MODEL_ROW_BYTES);
  return cursor->write(found == 0, file_number);
}

bool disk_model_load(Database* db) {
  CatalogRowCursor cursor(db, SYSTAB_DISK_COST_MODEL, false);
  if (!cursor.usable()) return false;
  if (!cursor.key(0, DISK_MODEL_GROUP)) return false;
  const uint32_t page_size = page_size_of(db);
  DbFileSet* set = files_of(db);
  for (;;) {
    const int at = cursor.fetch();
    if (at < 0) return false;
    if (at == 0) return true;
    CatalogRow row;
    cursor.row(&row);
    // Rows of another kind or with missing numbers are passed over, so one odd row does not stop
    // the load of the others.
    if (row.count < 4 || row.is_null(1) || row.is_null(2) || row.number(2) != DISK_MODEL_KIND) continue;
    const int64_t number = row.number(1);
    if (set == nullptr || number < 0 || number >= static_cast<int64_t>(DBF_MAX_FILES)) continue;
    DatabaseFile* file = set->files[number];
    if (file == nullptr) continue;
    // A last limit of 0 marks a model that was never set up. The row carries costs but no limits,
    // so the defaults must be in place first.
    if (file->model_bands[DISK_MODEL_ENTRIES - 1] == 0) disk_model_set_defaults(file, page_size);
    uint32_t length = 0;
    const char* bytes = row.text(3, &length);
    (void)disk_model_apply_bytes(file, reinterpret_cast<const uint8_t*>(bytes), length);
  }
}

bool disk_model_load_all(Database* db) {
  // Defaults go first: the rows then overwrite them, and files without a row, or a load that
  // fails, still have usable costs.
  disk_model_set_defaults_all(db);
  return disk_model_load(db);
}

// ---- Calibration and reset -----------------------------------------------------------------

bool disk_model_calibrate_file(Database* db, uint32_t file_number) {
  // 1. The model is stored with the column statistics.
  if (!has_column_statistics(db)) {
    model_needs_column_statistics();
    return false;
  }
  // 2. An open file of at least the sixth band.
  DatabaseFile* file = open_file(db, file_number);
  // With the limits still 0 the size test below would pass and the test area would have no pages.
  if (file != nullptr && file->model_bands[DISK_MODEL_ENTRIES - 1] == 0) disk_model_set_defaults(file, page_size_of(db));
  if (file == nullptr || file->page_count() < file->model_bands[5]) {
    err_set(ERR_DBFILE_NOT_USABLE);
    return false;
  }
  // 3. The table, a definition statement and the exclusive section.
  CatalogRowCursor cursor(db, SYSTAB_DISK_COST_MODEL, true);
  // The cursor is declared before the statement and the section, so on every return the section is
  // left first, then the statement ends, and the cursor goes last.
  if (!cursor.usable()) {
    model_needs_column_statistics();
    return false;
  }
  DefinitionStatement statement;
  if (!statement.started()) return false;
  ExclusiveSection section;
  // 4. The test area: at most the sixth band's successor of pages.
  const uint32_t d = std::min(file->page_count(), file->model_bands[6]);
  // Without this, reads past the end of the small file would come back short and fail the
  // calibration.
  if (file_number == DBF_FILE_TEMPORARY && !make_test_area(file, d)) {
    err_set(ERR_FATAL_PAGE_WRITE);
    return false;
  }
  // 5. Every band whose whole bands fit the test area.
  const uint32_t page_size = file->page_size();
  PlatUncachedFile reader;
  if (plat_uncached_open(file->os_file->handle, page_size, &reader) != 0) {
    err_set(ERR_DBFILE_NOT_USABLE);
    return false;
  }
  DiskModelMeasurement measured;
  // Records how the reader was opened along with the times taken through it.
  measured.direct = reader.direct;
  int32_t random_state = static_cast<int32_t>(plat_perf_counter() & 0x7FFFFFFF);
  // These two values are replaced by 1, so the generator never starts from them.
  if (random_state == RAND_STATE_MASK || random_state == 0) random_state = 1;
  bool ok = true;
  for (uint32_t i = 0; i < DISK_MODEL_BANDS && ok; ++i) {
    const uint32_t b = file->model_bands[i];
    // Rounds the test area down to whole bands: d = 1000 and b = 300 read 900 pages. A limit of 0
    // gives e = 0 without dividing by it.
    const uint32_t e = b == 0 ? 0 : b * (d / b);
    // Stops at the first band that does not fit; the entries from there on keep the costs they
    // had.
    if (e == 0) break;
    auto* buffer = static_cast<uint8_t*>(plat_uncached_buffer(&reader, page_size));
    auto* order = static_cast<uint32_t*>(mem_alloc(sizeof(uint32_t) * b));
    uint64_t read_ns = 0;
    if (buffer == nullptr || order == nullptr) {
      err_set(ERR_OUT_OF_MEMORY);
      ok = false;
    } else if (!time_band(&reader, buffer, page_size, b, e, order, &random_state, &read_ns)) {
      err_set(ERR_DBFILE_NOT_USABLE);
      ok = false;
    }
    // Both buffers belong to one round and are freed before the failure test, so leaving the loop
    // leaks neither.
    if (order != nullptr) mem_free(order);
    if (buffer != nullptr) plat_uncached_free(buffer);
    if (!ok) break;
    const uint32_t first = cost_of(read_ns, e);
    file->model_read_costs[i] = first;
    // The second cost is not measured: it equals the first for small bands and is scaled from it
    // for large ones, never below 1.
    file->model_write_costs[i] =
        i < DISK_MODEL_FIRST_LARGE_BAND ? first : std::max<uint32_t>(1, static_cast<uint32_t>(first * DISK_MODEL_LARGE_BAND_FACTOR));
    measured.pages_read[i] = e;
    measured.read_ns[i] = read_ns;
    measured.bands_measured = i + 1;
  }
  plat_uncached_close(&reader);
  // Kept before the failure test, so a run that broke off still shows the bands it finished.
  g_last_measurement = measured;
  if (!ok) return false;
  // 6. Entry 7 repeats entry 6; the row is stored.
  file->model_read_costs[DISK_MODEL_ENTRIES - 1] = file->model_read_costs[DISK_MODEL_BANDS - 1];
  file->model_write_costs[DISK_MODEL_ENTRIES - 1] = file->model_write_costs[DISK_MODEL_BANDS - 1];
  return disk_model_store_row(&cursor, file->model_read_costs, file->model_write_costs, file_number, DISK_MODEL_KIND);
}

void disk_model_calibrate_all(Database* db) {
  DbFileSet* set = files_of(db);
  if (set == nullptr) return;
  uint32_t count = 0;
  for (uint32_t i = 0; i < DBF_MAX_FILES; ++i) {
    // Ends as the highest used slot below DBF_FILE_LOG plus one: files in slots 0 and 3 give 4,
    // and the gaps are skipped in the loop below.
    if (set->files[i] != nullptr && i < DBF_FILE_LOG) count = i + 1;
  }
  const uint32_t last = std::min(count, DISK_MODEL_CALIBRATE_FILE_LIMIT);
  for (uint32_t f = 0; f < last; ++f) {
    // Tested here because calibrating a file that is not open would record an error and end the
    // whole run.
    if (open_file(db, f) == nullptr) continue;
    (void)disk_model_calibrate_file(db, f);
    // The result alone does not stop the run; a pending error does, and the remaining files keep
    // their costs.
    if (err_pending()) return;
  }
}

bool disk_model_reset_all(Database* db) {
  if (!has_column_statistics(db)) {
    model_needs_column_statistics();
    return false;
  }
  CatalogRowCursor cursor(db, SYSTAB_DISK_COST_MODEL, true);
  if (!cursor.usable()) {
    err_set(ERR_STATEMENT_TOO_COMPLEX);
    return false;
  }
  int32_t deleted = 0;
  {
    // The inner scope ends the section and the statement before the arrays in memory are reset.
    DefinitionStatement statement;
    if (!statement.started()) return false;
    ExclusiveSection section;
    if (!cursor.key(0, DISK_MODEL_GROUP)) return false;
    deleted = cursor.remove_all(0);
  }
  if (deleted < 0) return false;
  // With no row deleted, the costs in memory stay as they are.
  if (deleted > 0) disk_model_set_defaults_all(db);
  return true;
}

bool disk_model_reset_file(Database* db, uint32_t file_number) {
  // Unlike the full reset, this records no error of its own here, and it opens neither a
  // definition statement nor the exclusive section.
  if (!has_column_statistics(db)) return false;
  CatalogRowCursor cursor(db, SYSTAB_DISK_COST_MODEL, true);
  if (!cursor.usable()) return false;
  if (!cursor.key(0, DISK_MODEL_GROUP) || !cursor.key(1, file_number)) return false;
  const int32_t deleted = cursor.remove_all(file_number);
  if (deleted < 0) return false;
  DbFileSet* set = files_of(db);
  // The row is deleted whether or not the file is present; only the reset in memory needs a valid
  // slot with a file in it.
  if (deleted > 0 && set != nullptr && file_number < DBF_MAX_FILES && set->files[file_number] != nullptr) {
    disk_model_set_defaults(set->files[file_number], page_size_of(db));
  }
  return true;
}

DiskModelMeasurement test_disk_model_last_measurement() { return g_last_measurement; }
