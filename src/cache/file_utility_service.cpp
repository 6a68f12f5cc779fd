// The provider's file utilities over named files: see file_utility_service.h.
#include "cache/file_utility_service.h"

#include <cstring>
#include <vector>

#include "cache/checkpoint_journal.h"
#include "cache/database_file.h"
#include "cache/database_file_utilities.h"
#include "cache/db_header.h"
#include "cache/dbfile_result.h"
#include "cache/os_file.h"
#include "cache/page_cache.h"
#include "cache/page_directory.h"
#include "cache/page_guard.h"
#include "cache/page_header.h"
#include "cache/storage_provider.h"
#include "cache/utility_page_transfer.h"
#include "platform/file_io.h"
#include "runtime/date_time.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/memory.h"

namespace {

// An OsFile opened here and closed (and, for a target that failed, removed) on every path.
class NamedFile {
 public:
  NamedFile() { file_init(&file_); }
  // Closes before deleting, and deletes before file_destroy because the path is read from file_
  // itself.
  ~NamedFile() {
    if (file_.handle >= 0) file_close(&file_);
    if (remove_ && file_.name != nullptr) (void)file_delete(file_.name);
    file_destroy(&file_);
  }
  NamedFile(const NamedFile&) = delete;
  NamedFile& operator=(const NamedFile&) = delete;
  // The source: read-only, others may read but not write while it is copied.
  bool open_source(const char* path) {
    if (path == nullptr) return false;
    file_set_name(&file_, path);
    return file_open(&file_, FILE_OPEN_READ_ONLY, FILE_SHARE_DENY_WRITE, FILE_MODE_READ_WRITE, FILE_OPTION_BUFFERED) ==
           FILE_OPEN_OK;
  }
  // The target: a new file (an existing one is never replaced); removed unless kept.
  bool create_target(const char* path) {
    if (path == nullptr) return false;
    // Made here, exclusively (an existing name, or a symbolic link, refuses the copy).
    const int fd = plat_file_create_new(path, 0600);
    if (fd < 0) return false;
    // The descriptor served to claim the name; the file is opened again through the file layer,
    // which gives it the exclusive share mode.
    plat_file_close(fd);
    file_set_name(&file_, path);
    // Set after the exclusive creation, so a refused existing file is never deleted, and before
    // file_open, so a failed open still removes the new empty file.
    remove_ = true;
    return file_open(&file_, FILE_OPEN_READ_WRITE, FILE_SHARE_EXCLUSIVE, FILE_MODE_READ_WRITE, FILE_OPTION_BUFFERED) ==
           FILE_OPEN_OK;
  }
  void keep() { remove_ = false; }
  OsFile* get() { return &file_; }

 private:
  OsFile file_;
  bool remove_ = false;
};

using CopyRoutine = int (*)(OsFile*, const char*, const char*, OsFile*);

// Answers 1 or 0, not a DbFileResult. The source is opened first, and the short circuit means that
// a source that cannot be opened leaves no target behind. When the copy routine itself answers 0,
// no error is set here; that is left to the routine.
int32_t copy_by_name(CopyRoutine copy, const char* source_path, const char* key, const char* target_path) {
  NamedFile source, target;
  if (!source.open_source(source_path) || !target.create_target(target_path)) {
    err_set(ERR_FILE_TRANSFER_FAILED);
    return 0;
  }
  if (copy(source.get(), source_path, key, target.get()) == 0) return 0;
  if (file_flush(target.get()) == 0) {
    err_set(ERR_FILE_TRANSFER_FAILED);
    return 0;
  }
  // Reached after a successful flush; any earlier return lets the destructor delete the partial
  // target.
  target.keep();
  return 1;
}

// A directory page of the overlay naming one page at entry 0.
void overlay_directory_page(uint8_t* page, uint32_t number, uint32_t page_size, uint32_t entry0) {
  dir_page_init(page, number, page_size, 0, 1, false);
  le32_put(page + DIR_OFF_ENTRIES, entry0);
  // The flag is OR-ed in because the type bits written by dir_page_init must stay.
  page_set_type_word(page, static_cast<uint16_t>(page_type_word(page) | DIR_FLAG_HOLDS_ENTRY));
}

void overlay_special_page(uint8_t* page, uint32_t number, uint32_t page_size) {
  std::memset(page, 0, page_size);
  page_init_new(page, number, false, page_size - PAGE_HEADER_SIZE);
  // Replaces the whole type word that page_init_new left, so this must come after it.
  page_set_type_word(page, PAGE_FLAG_NEW | PAGE_TYPE_SPECIAL);
}

// Holds no state, so one instance serves all calls. The three copies answer 1 or 0 with the error
// state set, while the overlay and names calls answer a DbFileResult.
class FileUtilityService final : public ProviderFileUtilityService {
 public:
  int32_t decipher_copy(const char* source, const char* key, const char* target) override {
    return copy_by_name(dbu_decipher_copy, source, key, target);
  }
  // The budget only chose where the work buffers came from; the copies size their own.
  int32_t compress(const char* source, const char* key, const char* target, uint32_t) override {
    return copy_by_name(dbu_compress, source, key, target);
  }
  int32_t expand(const char* source, const char* key, const char* target, uint32_t) override {
    return copy_by_name(dbu_expand, source, key, target);
  }
  // The third argument is ignored. Any result but DBFILE_OK, a refused source header included,
  // returns before keep(), so the new overlay file is removed again.
  int32_t create_overlay(const char* overlay, const char* source, const char*, const char* key,
                         const char* source_name, const char* second_name) override {
    NamedFile from, to;
    if (!from.open_source(source) || !to.create_target(overlay)) return DBFILE_UTILITY_TRANSFER_FAILED;
    const int32_t rc = dbu_overlay_write(to.get(), from.get(), source, source_name, second_name, key);
    if (rc != DBFILE_OK) return rc;
    if (file_flush(to.get()) == 0) return DBFILE_UTILITY_TRANSFER_FAILED;
    to.keep();
    return DBFILE_OK;
  }
  int32_t set_file_name(const char* target, const char* source, const char* name, const char* key) override {
    return dbu_overlay_set_source_name(target, source, name, key);
  }
  // Scans file words 0 to 14, the overlay's included, and skips the log's when except_log is
  // nonzero. The checkpoint date is delivered whether or not a file changed.
  int files_changed(const uint8_t* header, uint32_t* date_out, int except_log) override {
    int changed = 0;
    for (uint32_t n = 0; n < DBF_FILE_OVERLAY + 1; ++n) {
      if (except_log != 0 && n == DBF_FILE_LOG) continue;
      if (hdr_file_word(header, n) & HDR_FILE_WORD_CHANGED) changed = 1;
    }
    if (date_out != nullptr) *date_out = date_from_epoch_minutes(le32_get(header + HDR_OFF_CHECKPOINT_STAMP));
    return changed;
  }
  // Names live either inline in the header or on a separate page. The inline form is cleared in
  // the caller's buffer and not written to disk here; the page form goes through the cache and is
  // written before returning.
  int32_t clear_names(uint8_t* header, DbFileSet* db) override {
    if (!hdr_feature_test(header, HDR_FEATURE_NAMES_PAGE)) {
      std::memset(header + HDR_OFF_NAME, 0, HDR_NAME_BYTES);
      return DBFILE_OK;
    }
    // The inline form works without an open database, but the names page can be reached only
    // through one.
    if (db == nullptr || db->files[db->header_number] == nullptr) return DBFILE_BAD_NAMES_PAGE;
    // The names page's number is a link read from the header: checked before it is used.
    const uint32_t page = le32_get(header + HDR_OFF_NAME);
    if (page == 0 || !page_cache()->page_inside_file(db->database, page)) return DBFILE_BAD_NAMES_PAGE;
    PageWriteGuard names = page_cache()->fix_update_linked(db->database, page);
    if (!names) return DBFILE_BAD_NAMES_PAGE;
    const char* first = nullptr;
    const char* second = nullptr;
    // The page type is tested before the names are parsed, since a link from the header may lead
    // to a page of another kind.
    if (page_type(names.data()) != PAGE_TYPE_SPECIAL ||
        hdr_names_page_get(names.data(), db->usable_size, &first, &second) != DBFILE_OK) {
      return DBFILE_BAD_NAMES_PAGE;
    }
    // Names that are already empty cost no write: the page is released without being marked
    // changed.
    if (first[0] == '\0' && second[0] == '\0') return DBFILE_OK;
    const int32_t rc = hdr_names_page_set(names.data(), db->usable_size, "", "");
    if (rc != DBFILE_OK) return rc;
    names.mark_changed();
    names.release_and_write();
    return DBFILE_OK;
  }
};

FileUtilityService g_named_file_utilities;

}  // namespace

// Builds every page image in memory and writes them last, so a refused header, key or name leaves
// the overlay file empty. A write that fails part way leaves a partial file, which create_overlay
// removes.
int32_t dbu_overlay_write(OsFile* overlay, OsFile* source, const char* source_path, const char* source_name,
                          const char* second_name, const char* key_text) {
  uint8_t header[HDR_SIZE];
  // The page size is unknown until hdr_decode, so a fixed HDR_SIZE is read first and the whole
  // page later.
  if (file_read_at(source, header, HDR_SIZE, 0, 1) == 0) return DBFILE_UTILITY_TRANSFER_FAILED;
  int32_t rc = hdr_check(nullptr, header, HDR_TAG_MAIN, HDR_TAG_MAIN, false);
  if (rc != DBFILE_OK) return rc;
  DbFileInfo info;
  dbinfo_init(&info);
  DbFileInfoRelease release{&info};
  rc = hdr_decode(&info, header, key_text);
  if (rc != DBFILE_OK) return rc;
  if (info.compressed != 0) return DBFILE_COMPRESSED;
  if (hdr_file_word_flag(header, 0, HDR_FILE_WORD_CHANGED)) {
    err_set1(ERR_FILE_CHANGED_SINCE_CHECKPOINT, source_path != nullptr ? source_path : "");
    return DBFILE_FILE_CHANGED;
  }
  const uint32_t P = info.page_size;
  const bool journal = (info.ext_options[0] & HDR_EXT0_JOURNAL) != 0;
  const char* name = source_name != nullptr ? source_name : "";
  // The 1 is for the terminating zero: a name of HDR_NAME_BYTES - 1 characters still fits inline,
  // one more needs the names page. The second name does not enter the choice and is recorded only
  // when there is a names page.
  const bool names_page = hdr_feature_test(header, HDR_FEATURE_NAMES_PAGE) || std::strlen(name) + 1 > HDR_NAME_BYTES;
  // The journal's page has the fixed position 6, so a journal makes 7 pages even without a names
  // page; pages 4 and 5 are then empty special pages.
  const uint32_t count = journal ? 7 : names_page ? 6 : 4;
  std::vector<std::vector<uint8_t>> pages(count, std::vector<uint8_t>(P, 0));
  // Page 3: the source's header page as the database reads it through the overlay.
  if (file_read_at(source, pages[3].data(), P, 0, 1) == 0) return DBFILE_UTILITY_TRANSFER_FAILED;
  // Page 0: the source's header page made the overlay's.
  uint8_t* h = pages[0].data();
  // Copied before the edits below, so page 3 keeps the source's own tag, version and counts while
  // page 0 takes the overlay's.
  std::memcpy(h, pages[3].data(), P);
  le32_put(h + HDR_OFF_TAG, HDR_TAG_OVERLAY);
  le32_put(h + HDR_OFF_MAGIC, le32_get(h + HDR_OFF_CHECKPOINT_STAMP));
  le16_put(h + HDR_OFF_VERSION, static_cast<uint16_t>(le16_get(h + HDR_OFF_VERSION) & ~HDR_VERSION_COMPRESSED));
  hdr_feature_clear(h, HDR_FEATURE_SECOND_PAGE_COUNT);
  le32_put(h + HDR_OFF_PAGE_COUNT, count);
  hdr_set_file_word(h, DBF_FILE_OVERLAY, count);  // the overlay's free chain starts at its end
  // Cleared even when the names go to their own page: dbu_overlay_set_source_name takes an empty
  // inline name as the sign to look there.
  std::memset(h + HDR_OFF_NAME, 0, HDR_NAME_BYTES);
  if (!names_page) {
    rc = hdr_names_set_inline(h, name);
    if (rc != DBFILE_OK) return rc;
  }
  overlay_directory_page(pages[1].data(), OVERLAY_ROOTS_PAGE, P, OVERLAY_FIRST_DIRECTORY_PAGE);
  overlay_directory_page(pages[2].data(), OVERLAY_FIRST_DIRECTORY_PAGE, P, OVERLAY_MAIN_HEADER_PAGE);
  // The vector is indexed by position in the file, while the number stored in a page is
  // OVERLAY_HEADER_PAGE plus that position. This pass zeroes pages 4 and up, so names and journal
  // state must be filled in after it.
  for (uint32_t i = 4; i < count; ++i) overlay_special_page(pages[i].data(), OVERLAY_HEADER_PAGE + i, P);
  if (names_page) {
    rc = hdr_names_page_set(pages[4].data(), P - PAGE_HEADER_SIZE, name, second_name != nullptr ? second_name : "");
    if (rc != DBFILE_OK) return rc;
  }
  if (journal) cjn_format_state_page(pages[6].data(), CJN_STATE_OVERLAY_PAGE);
  // The header page as it is, the others through the source's page transform (each from an
  // aligned block, so an unbuffered overlay file takes them too).
  for (uint32_t i = 0; i < count; ++i) {
    if (dbu_write_page(overlay, pages[i].data(), i, &info, false) == 0) return DBFILE_UTILITY_TRANSFER_FAILED;
  }
  return DBFILE_OK;
}

// Changes an existing overlay in place. It is opened directly instead of through create_target, so
// the removal mark stays off and a failure here does not delete the overlay.
int32_t dbu_overlay_set_source_name(const char* overlay_path, const char* source_path, const char* name,
                                    const char* key_text) {
  NamedFile overlay, source;
  if (!source.open_source(source_path) || overlay_path == nullptr) return DBFILE_UTILITY_TRANSFER_FAILED;
  file_set_name(overlay.get(), overlay_path);
  if (file_open(overlay.get(), FILE_OPEN_READ_WRITE, FILE_SHARE_EXCLUSIVE, FILE_MODE_READ_WRITE,
                FILE_OPTION_BUFFERED) != FILE_OPEN_OK) {
    return DBFILE_UTILITY_TRANSFER_FAILED;
  }
  uint8_t over[HDR_SIZE], main[HDR_SIZE];
  if (file_read_at(overlay.get(), over, HDR_SIZE, 0, 1) == 0 || file_read_at(source.get(), main, HDR_SIZE, 0, 1) == 0) {
    return DBFILE_UTILITY_TRANSFER_FAILED;
  }
  int32_t rc = hdr_check(nullptr, over, HDR_TAG_OVERLAY, HDR_TAG_OVERLAY, false);
  if (rc == DBFILE_OK) rc = hdr_check(nullptr, main, HDR_TAG_MAIN, HDR_TAG_MAIN, false);
  if (rc != DBFILE_OK) return rc;
  // The overlay's header began as a copy of the source's, with this stamp left as it was, so
  // unequal stamps mean files of different databases.
  if (le32_get(over + HDR_OFF_STAMP) != le32_get(main + HDR_OFF_STAMP)) {
    err_set2(ERR_FILES_OF_OTHER_DATABASES, overlay_path, source_path);
    return DBFILE_OTHER_DATABASE;
  }
  // Tests the overlay's own file word, where dbu_overlay_write tests word 0 of the source.
  if (hdr_file_word_flag(over, DBF_FILE_OVERLAY, HDR_FILE_WORD_CHANGED)) {
    err_set1(ERR_FILE_CHANGED_SINCE_CHECKPOINT, overlay_path);
    return DBFILE_FILE_CHANGED;
  }
  DbFileInfo info;
  dbinfo_init(&info);
  DbFileInfoRelease release{&info};
  rc = hdr_decode(&info, over, key_text);
  if (rc != DBFILE_OK) return rc;
  const uint32_t P = info.page_size;
  std::vector<uint8_t> page(P);
  const char* first = nullptr;
  const char* second = nullptr;
  if (hdr_names_get_inline(over, &first, &second) == DBFILE_OK && first[0] != '\0') {
    // Named inline (the overlay's open reads it there): the header page is rewritten.
    if (file_read_at(overlay.get(), page.data(), P, 0, 1) == 0) return DBFILE_UTILITY_TRANSFER_FAILED;
    // A name that is refused returns before the write, so the name on disk stays. It is not moved
    // to a names page instead.
    rc = hdr_names_set_inline(page.data(), name);
    if (rc != DBFILE_OK) return rc;
    // Written without the page transform, since the header page is stored as it is.
    if (file_write_at(overlay.get(), page.data(), P, 0, P) == 0) return DBFILE_UTILITY_TRANSFER_FAILED;
  } else {
    const uint32_t index = OVERLAY_NAMES_PAGE - OVERLAY_HEADER_PAGE;
    if (dbu_read_page(overlay.get(), page.data(), index, &info, false) == 0) return DBFILE_UTILITY_TRANSFER_FAILED;
    if (page_type(page.data()) != PAGE_TYPE_SPECIAL) return DBFILE_BAD_NAMES_PAGE;
    // Replaces the first name and leaves the second, so the page is read and changed rather than
    // built anew.
    rc = hdr_names_replace(page.data(), name, P - PAGE_HEADER_SIZE, 0);
    if (rc != DBFILE_OK) return rc;
    if (dbu_write_page(overlay.get(), page.data(), index, &info, false) == 0) return DBFILE_UTILITY_TRANSFER_FAILED;
  }
  // A failed flush answers failure although the new name may already have reached the file.
  return file_flush(overlay.get()) != 0 ? DBFILE_OK : DBFILE_UTILITY_TRANSFER_FAILED;
}

// The service is handed over by address, which stays valid because the object has static storage.
void dbu_install_file_utility_service() { prov_install_file_utility_service(&g_named_file_utilities); }
