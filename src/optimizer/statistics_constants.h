// The tuning constants of the statistics manager, its periodic work and the disk
// transfer-time model, each once, with the reason for its value (summarised in the folder's
// README). The constants of the column histograms live with the histograms.
//
// Thread-safety: constants only.
#pragma once

#include <cstdint>

// ---- Periodic work -------------------------------------------------------------------------

// Both timers of a manager fire every 30 minutes.
inline constexpr int32_t STATS_TIMER_PERIOD_MS = 1800000;
// At most this many indexes get their stored statistics refreshed per run.
inline constexpr uint32_t STATS_REFRESH_MAX_INDEXES = 40;

// ---- Column equality selectivities ---------------------------------------------------------

// stats_save_equality writes a column's equality selectivity when it differs from the copy
// last written by more than this share of that copy. Relative, because the selectivities
// of large tables are tiny (1/rows): an absolute step would never be reached there. A tenth
// keeps the catalog from being rewritten for every small drift while a real change of the
// data (ten percent more or fewer duplicates) is kept.
inline constexpr double STATS_SAVE_EQUALITY_THRESHOLD = 0.1;
// The share of the way one observation moves a learned figure: stats_note_equality_result
// raises the equality selectivity m toward a larger observed t to t - (t - m) x s with
// s = 1 - share (a fall, when updates are asked for, is m - (m - t) x s), and the
// histograms move their density by the share (histogram_tuning.h). A quarter: one unusual
// value (a query for a rare or a very common key) cannot throw the estimate around, while
// a lasting change is mostly followed within four observations. This is the one definition
// of the factor; nothing else may restate it.
inline constexpr double STATS_OBSERVATION_SHARE = 0.25;

// ---- Disk transfer-time model --------------------------------------------------------------

// Bands measured and stored per file (entry 7 of each cost array repeats entry 6).
inline constexpr uint32_t DISK_MODEL_BANDS = 7;
inline constexpr uint32_t DISK_MODEL_ENTRIES = 8;
// Bytes of the stored model: u32 count, then the first and the second costs.
inline constexpr uint32_t DISK_MODEL_ROW_BYTES = 4 + 4 * 2 * DISK_MODEL_BANDS;  // 60
// The model kind of the stored rows, and the value of their first key column.
inline constexpr int32_t DISK_MODEL_KIND = 1;
inline constexpr int32_t DISK_MODEL_GROUP = 1;
// Files 0 .. 12 are data files (13 is the log, 14 the overlay file); calibrating every file
// covers at most these.
inline constexpr uint32_t DISK_MODEL_CALIBRATE_FILE_LIMIT = 13;

// Band sizes in pages, shared by every page size. Each band is four times the one before,
// so that the eight bands reach from neighbouring pages (2) to 32768 pages (128 MB of 4 KB
// pages), beyond which a random read costs the same as anywhere on a device. The sixth band
// (2048 pages, 8 MB of 4 KB pages) is the smallest file calibration accepts: smaller files
// are read from the device's own cache and tell nothing about seeking.
inline constexpr uint32_t DISK_MODEL_DEFAULT_BANDS[DISK_MODEL_ENTRIES] = {2, 8, 32, 128, 512, 2048, 8192, 32768};

// Costs are in microseconds of one page read. Calibration measures milliseconds and
// multiplies by the scale factor (1000) before dividing by the pages read, which keeps
// whole-number costs of fast devices above zero and gives the defaults the same unit.
inline constexpr uint32_t DISK_MODEL_READ_TIME_SCALE = 1000;

// The defaults describe an ordinary solid-state or networked volume: a random read costs a
// positioning part that grows with the band (queue and read-ahead losses, then the device's
// own mapping) plus the transfer of the page, which doubles with the page size.
inline constexpr uint32_t DISK_MODEL_DEFAULT_POSITIONING[DISK_MODEL_ENTRIES] = {30, 45, 65, 90, 120, 160, 210, 210};
// Transfer part per page size, indexed by log2(page size) - 10 (1 KB .. 32 KB).
inline constexpr uint32_t DISK_MODEL_PAGE_SIZES = 6;
inline constexpr uint32_t DISK_MODEL_DEFAULT_TRANSFER[DISK_MODEL_PAGE_SIZES] = {5, 10, 20, 40, 80, 160};

// The second costs (used to price page writes) equal the first for the four smallest bands
// and are the first times this factor for the larger ones: a write within a large band also
// disturbs the device's write combining, which on the volumes above costs about half again.
inline constexpr double DISK_MODEL_LARGE_BAND_FACTOR = 1.5;
inline constexpr uint32_t DISK_MODEL_FIRST_LARGE_BAND = 4;

// The default tables, derived once from the parts above.
constexpr uint32_t disk_model_default_first_cost(uint32_t page_size_index, uint32_t band) {
  return DISK_MODEL_DEFAULT_POSITIONING[band] + DISK_MODEL_DEFAULT_TRANSFER[page_size_index];
}
constexpr uint32_t disk_model_default_second_cost(uint32_t page_size_index, uint32_t band) {
  const uint32_t first = disk_model_default_first_cost(page_size_index, band);
  return band < DISK_MODEL_FIRST_LARGE_BAND ? first : static_cast<uint32_t>(first * DISK_MODEL_LARGE_BAND_FACTOR);
}
