// The built-in database-file provider: factory, component and the forwarding functions of
// its interface table.
#include "access/builtin_provider.h"

#include <cstring>
#include <new>

#include "access/access_routines.h"
#include "access/long_value.h"
#include "access/row_page.h"
#include "access/row_stream.h"
#include "access/stored_table_read.h"
#include "access/table_check.h"
#include "access/table_storage.h"
#include "cache/database_file.h"
#include "cache/db_header.h"
#include "cache/dbfile_result.h"
#include "cache/file_utility_service.h"
#include "cache/page_bitmap.h"
#include "cache/page_cache.h"
#include "cache/page_directory.h"
#include "cache/page_guard.h"
#include "cache/page_header.h"
#include "cache/stored_page_image.h"
#include "cache/utility_page_transfer.h"
#include "runtime/connection_services.h"
#include "runtime/counters.h"
#include "runtime/engine_heap.h"
#include "runtime/fatal_error.h"
#include "runtime/memory.h"
#include "runtime/service_unavailable.h"

// Offers the storage layer as one constant table of functions, kBuiltinOps, and builds the
// reference-counted component that carries it. Many entries are thin adapters that turn int flags
// into bool, bound a file number or split 64-bit values into words before calling the module that
// does the work. Estimate, row-lock and many file-utility entries look up a service on each call
// and report it as unavailable when there is none. The factory allocates a component, queries it,
// registers it with the host and publishes the first one in g_builtin_provider, which
// prov_builtin_provider returns or causes to be loaded.
ComponentHost* g_provider_host = nullptr;
// Set by prov_builtin_factory only after the host has accepted a component, so a refused
// registration leaves the earlier value in force.
uint32_t g_mark_freed_pages = 0;

namespace {

// ---- file header ----

void hdr_ext_words(const uint8_t* header, uint32_t* out) { hdr_decode_ext_options(header, out); }
uint8_t* hdr_store(const DbFileInfo* info, uint8_t* header, uint32_t k, uint16_t l) {
  rowpg_header_store_values(info, header, k, l);
  return header;
}
uint8_t* hdr_widen(uint8_t* header) {
  rowpg_header_legacy_logpos(header);
  return header;
}
// The masked bits come back in place, not as 0 or 1: with mask 0x8 a set bit answers 8, so the
// result has to be tested against zero.
uint32_t hdr_feature_word(const uint8_t* header, uint32_t mask) { return le32_get(header + HDR_OFF_FEATURES) & mask; }
uint8_t* hdr_feature_or(uint8_t* header, uint32_t mask) {
  hdr_feature_set(header, mask);
  return header;
}
uint8_t* hdr_feature_and_not(uint8_t* header, uint32_t mask) {
  hdr_feature_clear(header, mask);
  return header;
}
void hdr_write_ext(uint8_t* header, const uint32_t* words) { hdr_set_ext_options(header, words); }
// File words past the fifteen of the header are not file words: refused as absent.
constexpr uint32_t kFileWords = 16;
// Bit 31 of a file word is a flag and the low 31 bits are its value. A stored 0x80000005 gives
// 0x80000000 here and 5 from hdr_word_value. A number of 16 or more answers 0 without reading the
// header.
uint32_t hdr_word_flag(const uint8_t* header, uint32_t n) {
  return n < kFileWords ? hdr_file_word(header, n) & 0x80000000u : 0;
}
uint8_t* hdr_word_set_flag(uint8_t* header, uint32_t n, int on) {
  // An out-of-range number leaves the header as it was, and the returned pointer is the same
  // either way, so the caller gets no sign of it.
  if (n < kFileWords) hdr_file_word_set_flag(header, n, 0x80000000u, on != 0);
  return header;
}
uint32_t hdr_word_value(const uint8_t* header, uint32_t n) {
  return n < kFileWords ? hdr_file_word(header, n) & 0x7FFFFFFFu : 0;
}
uint32_t hdr_k(const uint8_t* header) { return le32_get(header + HDR_OFF_VALUE_K); }
uint16_t hdr_l(const uint8_t* header) { return le16_get(header + HDR_OFF_VALUE_L); }
// The low word goes first: 0x0000000500000007 becomes out[0] = 7 and out[1] = 5. The order depends
// on the value and not on the machine's byte order, and join64 has to mirror it.
void split64(uint64_t v, uint32_t* out) {
  out[0] = static_cast<uint32_t>(v);
  out[1] = static_cast<uint32_t>(v >> 32);
}
// The high word is widened before the shift, because shifting a 32-bit value by 32 is undefined.
// The shift binds tighter than the |, so the low word is merged in last.
uint64_t join64(const uint32_t* w) { return uint64_t{w[1]} << 32 | w[0]; }
void hdr_f_get(const uint8_t* h, uint32_t* out) { split64(hdr_get_value_f(h), out); }
void hdr_f_set(uint8_t* h, const uint32_t* w) { hdr_set_value_f(h, join64(w)); }
void hdr_i_get(const uint8_t* h, uint32_t* out) { split64(hdr_get_value_i(h), out); }
void hdr_i_set(uint8_t* h, const uint32_t* w) { hdr_set_value_i(h, join64(w)); }
void hdr_j_get(const uint8_t* h, uint32_t* out) { split64(hdr_get_value_j(h), out); }
void hdr_j_set(uint8_t* h, const uint32_t* w) { hdr_set_value_j(h, join64(w)); }
uint8_t* hdr_second_set(uint8_t* h, uint32_t count) {
  hdr_set_second_page_count(h, count);
  return h;
}
// Names: inline at +46, or on the names page whose number +46 holds (HDR_FEATURE_NAMES_PAGE).
// With a names page it stays fixed for reading in `names_page` for the caller to release; a
// page number outside the files or a malformed page is -29966 with nothing left fixed.
int32_t hdr_names_get_any(const uint8_t* header, DbFileSet* db, const char** first, const char** second,
                          PageHandle* names_page) {
  // On the inline path the second name is set to null before the header is read, so the caller
  // does not keep a stale pointer from an earlier call.
  if (!hdr_feature_test(header, HDR_FEATURE_NAMES_PAGE) || db == nullptr || names_page == nullptr) {
    if (second != nullptr) *second = nullptr;
    return hdr_names_get_inline(header, first, second);
  }
  const uint32_t page = le32_get(header + HDR_OFF_NAME);
  // Zero is tested on its own because it is also the number of the first page of file 0, which a
  // range test alone cannot tell from a missing link.
  if (page == 0 || !page_cache()->page_inside_file(db->database, page)) return DBFILE_BAD_NAMES_PAGE;
  // A number read from the header is a link: a freed page or another page's image is refused
  // like a malformed page, before the caller's handle holds it.
  PageReadGuard probe = page_cache()->fix_read_linked(db->database, page);
  if (!probe) return DBFILE_BAD_NAMES_PAGE;
  // The caller's handle pins the page while the probe still holds it, and only then does the probe
  // let go. Releasing the probe first would open a gap in which the page just checked could be
  // freed or replaced.
  cache_handle_fix_page(names_page, db->database, page, PIN_READ);
  probe.release();
  const uint8_t* data = names_page->frame->data;
  // The type is tested first, so names are parsed only out of a special page. On failure the
  // handle is released here, and the caller must not rely on it being pinned unless DBFILE_OK
  // comes back.
  if (page_type(data) != PAGE_TYPE_SPECIAL || hdr_names_page_get(data, db->usable_size, first, second) != DBFILE_OK) {
    cache_handle_release(names_page);
    return DBFILE_BAD_NAMES_PAGE;
  }
  return DBFILE_OK;
}
// Inline: the first name only (the second is ignored). On a names page (the caller's fixed
// page) each given name is replaced in place, the first, then the second.
int32_t hdr_names_set_any(uint8_t* header, DbFileSet* db, const char* first, const char* second,
                          uint8_t* names_page) {
  if (!hdr_feature_test(header, HDR_FEATURE_NAMES_PAGE)) return hdr_names_set_inline(header, first);
  if (names_page == nullptr || db == nullptr) return DBFILE_BAD_NAMES_PAGE;
  // A null name leaves that slot of the page alone; the last argument picks the slot, 0 for the
  // first name and 1 for the second. A failure on the first returns before the second is tried,
  // while a failure on the second leaves the first already replaced.
  if (first != nullptr) {
    if (int32_t r = hdr_names_replace(names_page, first, db->usable_size, 0)) return r;
  }
  if (second != nullptr) return hdr_names_replace(names_page, second, db->usable_size, 1);
  return DBFILE_OK;
}

// The main header page of a database (page 0 of its header file), fixed for update; the
// change is written at once as every header page is.
DbFileSet* usable_set(DbFileSet* db) { return db != nullptr && db->files[db->header_number] != nullptr ? db : nullptr; }
// A page number holds the file number in its top four bits and the page within the file in the low
// 28. Header file 2 therefore gives 0x20000000, which is page 0 of that file.
uint32_t main_header_page(const DbFileSet* db) { return uint32_t{db->header_number} << 28; }

// Runs `change` on the page bytes while they are fixed for update, then releases and writes the
// page in one step. The pointer handed to `change` must not be kept after it returns. Without a
// file set or a header file object the answer is DBFILE_OPEN_FAILED and `change` is not called.
template <typename Change>
int32_t change_main_header(DbFileSet* db, Change&& change) {
  if (usable_set(db) == nullptr) return DBFILE_OPEN_FAILED;
  PageWriteGuard g = page_cache()->fix_update(db->database, main_header_page(db));
  change(g.data());
  g.release_and_write();
  return 0;
}
// The old value is read under the same update fix that stores the new one, so it is exactly the
// value replaced. When the file set is not usable, *old_magic is left untouched.
int32_t hdr_set_magic(DbFileSet* db, uint32_t magic, uint32_t* old_magic) {
  return change_main_header(db, [&](uint8_t* h) {
    if (old_magic != nullptr) *old_magic = le32_get(h + HDR_OFF_MAGIC);
    le32_put(h + HDR_OFF_MAGIC, magic);
  });
}
int32_t hdr_store_dbvalue(DbFileSet* db, uint16_t v) {
  return change_main_header(db, [&](uint8_t* h) { le16_put(h + HDR_OFF_DATABASE_VALUE, v); });
}
int32_t hdr_store_h(DbFileSet* db, uint32_t low, uint32_t high) {
  return change_main_header(db, [&](uint8_t* h) { hdr_set_value_h(h, uint64_t{high} << 32 | low); });
}
// Both links are cleared under a single fix and go out with one page write, so no header is
// written from here with only one of them cleared.
int32_t hdr_clear_links(DbFileSet* db) {
  return change_main_header(db, [&](uint8_t* h) {
    le32_put(h + HDR_OFF_CHAIN_1, 0);
    le32_put(h + HDR_OFF_CHAIN_2, 0);
  });
}
constexpr uint32_t kValueMOption = 0x8000;
// Answers 1 with the value, or 0 with *out untouched when the set is not usable or option bit
// 0x8000 is off. The caller has to look at the result before using *out. The option is taken from
// the file set's ext_options0, so no page is read when it is off.
int hdr_m_get(DbFileSet* db, uint32_t* out) {
  if (usable_set(db) == nullptr || (db->ext_options0 & kValueMOption) == 0) return 0;
  PageReadGuard g = page_cache()->fix_read(db->database, main_header_page(db));
  *out = le32_get(g.data() + HDR_OFF_VALUE_M);
  return 1;
}
// Uses the same gate as hdr_m_get; 0 means that nothing was written. The status of
// change_main_header can be dropped because its one failure, an unusable set, has already been
// ruled out.
int hdr_m_set(DbFileSet* db, uint32_t value) {
  if (usable_set(db) == nullptr || (db->ext_options0 & kValueMOption) == 0) return 0;
  change_main_header(db, [&](uint8_t* h) { le32_put(h + HDR_OFF_VALUE_M, value); });
  return 1;
}

// ---- page headers ----

uint32_t page_header_bytes() { return PAGE_HEADER_SIZE; }
uint16_t area_word(const uint8_t* p) { return page_area(p); }
int32_t area_end(const uint8_t* p) { return rowpg_page_end(p); }
uint8_t* area_add(uint8_t* p, int32_t n) {
  rowpg_page_end_add(p, n);
  return p;
}
uint8_t* area_set(uint8_t* p, uint16_t v) {
  page_set_area(p, v);
  return p;
}
// Sets the area word to the header size, the value for a page whose used area ends right after its
// header.
uint8_t* area_reset(uint8_t* p) {
  page_set_area(p, PAGE_HEADER_SIZE);
  return p;
}
uint32_t next_link(const uint8_t* p) { return page_next(p); }
// Makes `page` the head of a chain: its back link becomes 0 and its next link names `next`, or 0
// at the end. Linking page 40 to page 57 stores 57 in the first and 40 as the back link of the
// second. The next link of `next` is not touched, so whatever follows it stays attached. Both
// pages are changed in place, so both must be held for update.
void link_pages(uint8_t* page, uint8_t* next) {
  page_set_back(page, 0);
  page_set_next(page, next != nullptr ? page_number(next) : 0);
  if (next != nullptr) page_set_back(next, page_number(page));
}
int page_is_type_and_number(const uint8_t* p, uint16_t type, uint32_t number) {
  return page_type(p) == type && page_number(p) == number ? 1 : 0;
}
// The table id is given only for a row page numbered below FIRST_TEMPORARY_PAGE; other pages
// answer -1. The attribute is inverted: a set PAGE_FLAG_ATTRIBUTE gives 0, a clear one gives 1.
void owner_info(const uint8_t* p, ProviderPageOwner* out) {
  const uint32_t number = page_number(p);
  out->table_id = page_type(p) == PAGE_TYPE_ROW && number < FIRST_TEMPORARY_PAGE ? int32_t{page_owner(p)} : -1;
  out->page = number;
  out->attribute = page_has_flag(p, PAGE_FLAG_ATTRIBUTE) ? 0 : 1;
}
void set_owner(uint8_t* p, uint32_t table_id) { page_set_owner(p, table_id); }
// Only the type bits of the type word are replaced, so flag bits already on the page survive. The
// area word is not set here; area_set and area_reset do that.
uint8_t* new_row_header(uint8_t* p, uint32_t table_id) {
  page_set_type_word(p, static_cast<uint16_t>((page_type_word(p) & ~PAGE_TYPE_MASK) | PAGE_TYPE_ROW));
  page_set_back(p, 0);
  page_set_next(p, 0);
  page_set_owner(p, table_id);
  return p;
}
// With `clear` the page is wiped and its type word keeps nothing but the new flag and the special
// type. Without it the contents and the flag bits stay, and only the type bits change.
uint8_t* new_special_header(uint8_t* p, uint32_t page_size, int clear) {
  if (clear != 0) {
    // The number lives in the page itself, so it has to be saved before the memset and put back
    // after it; otherwise the page would come out numbered 0.
    const uint32_t number = page_number(p);
    std::memset(p, 0, page_size);
    page_set_number(p, number);
    page_set_type_word(p, PAGE_FLAG_NEW | PAGE_TYPE_SPECIAL);
  } else {
    page_set_type_word(p, static_cast<uint16_t>((page_type_word(p) & ~PAGE_TYPE_MASK) | PAGE_TYPE_SPECIAL));
  }
  return p;
}
void area_describe(const uint8_t* p, uint32_t size_value, ProviderPageArea* out) {
  rowpg_page_usage(p, size_value, &out->table_id, &out->kind, &out->bytes);
}
uint32_t read_word(const uint8_t* at) { return le32_get(at); }
void store_word(uint8_t* at, uint32_t v) { le32_put(at, v); }
int check_counts(const uint8_t* p, uint32_t usable, int reading) { return page_check_counts(p, usable, reading != 0); }

// ---- database files and pages ----

int32_t open_database_files(DbFileSet* db, const char* name, uint32_t flags, const char* base) {
  return dbf_open_database_files(db, name, flags, base);
}
DatabaseFile* open_file(DbFileSet* db, const char* name, uint32_t n, uint32_t flags, const char* base,
                        int32_t* status) {
  // The number indexes db->files, so it is bounded first. On this path the status is set here;
  // otherwise dbf_open_number receives the status pointer.
  if (n >= DBF_MAX_FILES) {
    *status = DBFILE_OPEN_FAILED;
    return nullptr;
  }
  return dbf_open_number(db, name, n, flags, base, 0, status);
}
void close_file(DbFileSet* db, uint32_t n, int remove) {
  // An out-of-range number or an empty slot is ignored, so closing a file that was not opened does
  // nothing.
  if (n < DBF_MAX_FILES && db->files[n] != nullptr) dbf_detach(db->files[n], remove != 0);
}
void close_all(DbFileSet* db, int drop) { dbf_close_all(db, drop != 0); }
// The range check for the file functions below that take a number. A number out of range and an
// empty slot both come back as null, which those functions turn into no action, 0 or a null name.
DatabaseFile* file_object(DbFileSet* db, uint32_t n) { return n < DBF_MAX_FILES ? db->files[n] : nullptr; }
void extend_file(DbFileSet* db, uint32_t n, uint32_t pages) {
  if (DatabaseFile* f = file_object(db, n)) dbf_extend(f, pages);
}
// Reads the fixed slot 13 directly, so `db` must not be null; the result is null when that slot
// holds no file object.
DatabaseFile* log_file(DbFileSet* db) { return db->files[13]; }
// Open: a file object whose OS file is open (the set keeps objects of files not opened).
int file_exists(DbFileSet* db, uint32_t n) {
  DatabaseFile* f = file_object(db, n);
  return f != nullptr && f->os_file != nullptr && f->os_file->handle >= 0 ? 1 : 0;
}
// A result of 0 stands both for a file without pages and for a missing file object; file_exists
// tells whether the file is open.
uint32_t file_pages(DbFileSet* db, uint32_t n) {
  DatabaseFile* f = file_object(db, n);
  return f != nullptr ? f->page_count() : 0;
}
const char* file_name(DbFileSet* db, uint32_t n) {
  DatabaseFile* f = file_object(db, n);
  return f != nullptr ? f->name : nullptr;
}
void file_changed_set(DbFileSet* db, uint32_t n, int on) {
  if (DatabaseFile* f = file_object(db, n)) dbf_mark_file_changed(db, f, on != 0);
}
int file_changed_test(DbFileSet* db, uint32_t n) {
  DatabaseFile* f = file_object(db, n);
  return f != nullptr && (f->flags.load() & DBF_FLAG_CHANGED) != 0 ? 1 : 0;
}
// detach() moves the fix out of the guard to the caller, who must then release the frame or pass
// it on, for example to free_fixed_page.
CacheFrame* new_page(uint8_t database, uint32_t page_in_file) { return dbf_new_page(database, page_in_file).detach(); }
CacheFrame* new_temp_page(uint8_t database) { return new_page(database, FIRST_TEMPORARY_PAGE); }
// The file is looked up before the page is fixed, so a number outside the files returns quietly
// with nothing fixed. In free_fixed_page the same lookup failing is fatal, since there a page is
// already held.
void free_page_number(uint8_t database, uint32_t page) {
  DatabaseFile* f = db_file_of_page(database, page);
  if (f == nullptr) return;
  dbf_free_page(f, page_cache()->fix_write(database, page));
}
// Takes over the caller's fix: the guard adopts the frame, and the caller must not use or release
// it afterwards.
void free_fixed_page(CacheFrame* frame) {
  if (frame == nullptr) return;
  PageWriteGuard g(page_cache(), frame);
  DatabaseFile* f = db_file_of_page(frame->database, g.page());
  if (f == nullptr) {
    // The page is released by hand before the fatal error is raised, so this path does not depend
    // on the guard's destructor being reached.
    g.release();
    fatal_internal_error(CHECK_PROV_FREED_PAGE_OUTSIDE_FILES);
  }
  dbf_free_page(f, std::move(g));
}
void store_free_page(DatabaseFile* f, uint32_t entry, int keep_in_b) { dbf_store_free_page(f, entry, keep_in_b != 0); }
// The head of a page chain goes back to its file and the chain's next page (its link at
// +14) comes back fixed for update, or none at the chain's end. A link that names the head
// itself, lies outside the files or names a page that is not sound (freed, another page's
// image) ends the chain there: a damaged chain is never followed into pages in other use.
// Counter 52 of the connection and its database goes down by the page given back.
CacheFrame* free_chain_head(Connection* c, CacheFrame* head) {
  // Takes over the fix on the head, and the caller works on with the returned frame. Called again
  // with each frame it returned, it frees a chain one page at a time until null comes back.
  if (head == nullptr) return nullptr;
  PageWriteGuard g(page_cache(), head);
  // The database, the page number and the next link are copied while the head is still held. Once
  // the guard has been moved into dbf_free_page, neither the frame nor its bytes may be read here.
  const uint8_t database = head->database;
  const uint32_t page = g.page();
  const uint32_t next = page_next(g.data());
  DatabaseFile* f = db_file_of_page(database, page);
  if (f == nullptr) {
    g.release();
    fatal_internal_error(CHECK_PROV_FREED_PAGE_OUTSIDE_FILES);
  }
  dbf_free_page(f, std::move(g));
  // The delta is 0xFFFFFFFF, which in 32-bit wrapping arithmetic subtracts one: 5 becomes 4. With
  // no connection the page is freed but not counted.
  if (c != nullptr) ctr_add(conn_database(c), c, CTR_CHAIN_PAGES, static_cast<uint32_t>(-1));
  // The self-link test matters because `page` has just been freed; following the link would fix
  // that free page as the next one of the chain.
  if (next == 0 || next == page) return nullptr;
  // The linked fix hands back an empty guard for a link it refuses, and detaching that gives the
  // null that ends the caller's loop.
  return page_cache()->fix_update_linked(database, next).detach();
}
// Fixes a page for update or for reading and hands the fix to the caller, after checking that the
// page belongs to `table_id`. The id is encoded before the comparison because the page holds the
// owner in its encoded form. A mismatch is an internal error and not a status: the page is
// released and the fatal error raised.
CacheFrame* fix_owned(uint8_t database, uint32_t page, int for_update, uint32_t table_id) {
  if (for_update != 0) {
    PageWriteGuard g = page_cache()->fix_update(database, page);
    if (page_owner(g.data()) != page_owner_encode(table_id)) {
      g.release();
      fatal_internal_error(CHECK_PROV_WRONG_OWNER);
    }
    return g.detach();
  }
  PageReadGuard g = page_cache()->fix_read(database, page);
  if (page_owner(g.data()) != page_owner_encode(table_id)) {
    g.release();
    fatal_internal_error(CHECK_PROV_WRONG_OWNER);
  }
  return g.detach();
}
int32_t checkpoint(DbFileSet* db, const uint64_t* log_position, const uint64_t* undo_chains) {
  dbf_checkpoint_files(db, log_position, undo_chains);
  return 0;
}
int32_t reset_after_restore(DbFileSet* db) { return dbf_reset_after_restore(db); }
int32_t images_start(DbFileSet* db) {
  dbf_saved_images_start(db);
  return 0;
}
int32_t images_end(DbFileSet* db) {
  dbf_saved_images_end(db);
  return 0;
}

// ---- directories and stored images ----

void dir_free(uint8_t database, uint32_t root, int free_targets) { dbf_dir_free(database, root, free_targets != 0); }
uint32_t overlay_root(uint8_t database, uint32_t n, int create) { return dbf_overlay_directory(database, n, create != 0); }
void image_load(uint32_t page_size, uint8_t* page, uint32_t base, uint32_t length, uint32_t index, int check) {
  page_load_stored_image(page_size, page, base, length, index, check != 0);
}
int uncompact(uint32_t page_size, uint8_t* page) { return page_uncompact(page_size, page) ? 1 : 0; }

// ---- table instances, rows, table storage, indexes ----

void tinst_init(StabInstance* inst, TableStorage* ts, const RowLayout* layout, uint32_t object, RowLock* lock,
                RowLock* spare) {
  stab_init(inst, ts, layout, object, lock, spare);
}
// The instance's position (its page handle and row lock): released: the handle unpinned and
// let go with the caller's flags 0x3000 cleared, the row lock given up; pinned for reading:
// a position left unset by a backward move lands on the page's last entry.
void tinst_position_release(StabInstance* inst) {
  // The handle is let go before the row lock, so the page is no longer pinned by this position
  // when the lock is given up.
  cache_handle_release(&inst->handle);
  // Only bits 0x1000 and 0x2000 are cleared and the others are kept: 0x3005 becomes 0x0005.
  cache_handle_set_flags(&inst->handle, static_cast<uint16_t>(inst->handle.flags & ~0x3000));
  if (inst->lock != nullptr) {
    // The lock is released only when a lock service exists and reports it as attached. A position
    // that has a lock object but took no lock therefore skips the release, and inst->lock itself
    // stays set.
    if (StabLockServices* locks = stab_lock_services(); locks != nullptr && locks->attached(inst->lock))
      locks->release(inst->lock, STAB_MODE_NONE);
  }
}
PageHandle* tinst_position_pin_read(StabInstance* inst) { return pbm_handle_pin_read(&inst->handle); }
// A damaged row leaves error 292 in the task (the slot answers nothing).
void row_read(const RowLocator* row, const TableStorage* ts, const RowLayout* layout, ExprNode* const* dest) {
  (void)rowpg_read_row(row, ts, layout, dest);
}
void row_insert(RowLocator* out, TableStorage* ts, const RowLayout* layout, ExprNode* const* values) {
  rowpg_insert_no_hint(out, ts, layout, values);
}
void row_delete(const RowLocator* row, TableStorage* ts, const RowLayout* layout, int keep_marked) {
  rowpg_delete(row, ts, layout, keep_marked != 0);
}
void tstore_destroy(TableStorage* ts) { TableStorage::destroy(ts); }
int tstore_truncate_rows(TableStorage* ts, const RowLayout* layout, BtreeIndex* const* indexes, uint32_t count,
                         int drop_all) {
  return tstore_truncate(ts, layout, indexes, count, drop_all != 0);
}
PageBitmap* tstore_bitmap(TableStorage* ts) { return ts->page_bitmap; }
int key_compare(const BtreeIndex* index, const uint8_t* a, uint32_t al, const uint8_t* b, uint32_t bl,
                uint32_t columns) {
  // The result is a set of IDXPOS_ bits and not a negative, zero or positive number. The table
  // check reads IDXPOS_LESS as the second key sorting before the first, so swapping the arguments
  // reverses the meaning.
  return ikey_compare(index, a, al, b, bl, columns);
}
int page_sound(const uint8_t* page, uint32_t page_size, int wide) {
  return btree_page_sound(page, page_size, wide != 0) ? 1 : 0;
}

// ---- services of their own modules ----

int32_t not_available_status(const char* routine) {
  // Reports the routine by name and then gives a status, so that an entry can choose between the
  // service and the failure in a single expression.
  service_unavailable(routine);
  return DBFILE_NOT_AVAILABLE;
}

// The service is looked up on every call and not remembered, so one installed later is used from
// the next call on while the constant table stays as it is. The other service entries below work
// the same way.
int32_t provider_est_open(uint8_t d) {
  auto* s = prov_estimate_service();
  return s != nullptr ? s->open(d) : not_available_status("est_open");
}
void provider_est_close(uint8_t d) {
  // Entries without a result can only report the missing service; the caller sees no status and
  // carries on.
  if (auto* s = prov_estimate_service()) s->close(d);
  else service_unavailable("est_close");
}
void provider_est_save(uint8_t d) {
  if (auto* s = prov_estimate_service()) s->save(d);
  else service_unavailable("est_save");
}
int32_t provider_est_reset(uint8_t d) {
  auto* s = prov_estimate_service();
  return s != nullptr ? s->reset(d) : not_available_status("est_reset");
}
void provider_est_note_column(void* t, uint32_t c, double f, uint32_t x) {
  if (auto* s = prov_estimate_service()) s->note_column(t, c, f, x);
  else service_unavailable("est_note_column");
}
void provider_est_note_value(void* c, void* st, ExprNode* v, uint32_t op, double f, double lo, uint32_t x) {
  if (auto* s = prov_estimate_service()) s->note_value(c, st, v, op, f, lo, x);
  else service_unavailable("est_note_value");
}
void provider_est_note_value2(void* c, void* st, ExprNode* v, double f, double lo, uint32_t x) {
  if (auto* s = prov_estimate_service()) s->note_value2(c, st, v, f, lo, x);
  else service_unavailable("est_note_value2");
}
// The answer for a missing estimate service is -1.0, so a negative result has to be tested for
// before the number enters a calculation.
double unavailable_estimate(const char* routine) {
  service_unavailable(routine);
  return -1.0;
}
double provider_est_get(void* t, uint32_t c, uint32_t op, ExprNode* v) {
  auto* s = prov_estimate_service();
  return s != nullptr ? s->get(t, c, op, v) : unavailable_estimate("est_get");
}
double provider_est_get2(void* t, uint32_t c, ExprNode* v) {
  auto* s = prov_estimate_service();
  return s != nullptr ? s->get2(t, c, v) : unavailable_estimate("est_get2");
}
double provider_est_get_column(void* t, uint32_t c) {
  auto* s = prov_estimate_service();
  return s != nullptr ? s->get_column(t, c) : unavailable_estimate("est_get_column");
}
double provider_est_threshold(uint8_t d) {
  auto* s = prov_estimate_service();
  return s != nullptr ? s->threshold(d) : unavailable_estimate("est_threshold");
}
double provider_est_threshold_for(void* c, ExprNode* v) {
  auto* s = prov_estimate_service();
  return s != nullptr ? s->threshold_for(c, v) : unavailable_estimate("est_threshold_for");
}

// The fallback for entries that answer a word or an int is 0; the report made first is what tells
// a missing service from a service that answered 0.
uint32_t unavailable_word(const char* routine) {
  service_unavailable(routine);
  return 0;
}
uint32_t plk_change(Connection* c, uint64_t key, uint32_t a, uint32_t b, uint32_t* holder) {
  auto* s = prov_row_lock_service();
  return s != nullptr ? s->change(c, key, a, b, holder) : unavailable_word("plk_change");
}
uint32_t plk_watch(Connection* c) {
  auto* s = prov_row_lock_service();
  return s != nullptr ? s->watch(c) : unavailable_word("plk_watch");
}
Connection* plk_watcher(uint8_t d) {
  auto* s = prov_row_lock_service();
  if (s == nullptr) service_unavailable("plk_watcher");
  return s != nullptr ? s->watcher(d) : nullptr;
}
void plk_unwatch(Connection* c) {
  if (auto* s = prov_row_lock_service()) s->unwatch(c);
  else service_unavailable("plk_unwatch");
}
int plk_changed_while_watched(Connection* c, uint64_t key) {
  auto* s = prov_row_lock_service();
  return s != nullptr ? s->changed_while_watched(c, key) : static_cast<int>(unavailable_word("plk_changed_while_watched"));
}
// Does not use unavailable_word, because the value for holding no mode is 0x10000 and not 0.
uint32_t plk_held_mode(Connection* c, uint64_t key) {
  auto* s = prov_row_lock_service();
  if (s == nullptr) {
    service_unavailable("plk_held_mode");
    return 0x10000;  // no mode held
  }
  return s->held_mode(c, key);
}
void plk_release_all(Connection* c) {
  if (auto* s = prov_row_lock_service()) s->release_all(c);
  else service_unavailable("plk_release_all");
}
uint32_t plk_last_change(uint8_t d, uint64_t key, uint32_t floor) {
  auto* s = prov_row_lock_service();
  return s != nullptr ? s->last_change(d, key, floor) : unavailable_word("plk_last_change");
}
int32_t plk_create(uint8_t d) {
  auto* s = prov_row_lock_service();
  return s != nullptr ? s->create(d) : not_available_status("plk_create");
}
void plk_destroy(uint8_t d) {
  if (auto* s = prov_row_lock_service()) s->destroy(d);
  else service_unavailable("plk_destroy");
}
void plk_visit(uint8_t d, ProviderLockVisit cb, void* user) {
  if (auto* s = prov_row_lock_service()) s->visit(d, cb, user);
  else service_unavailable("plk_visit");
}

int32_t dbu_decipher_copy(const char* src, const char* key, const char* dst) {
  auto* s = prov_file_utility_service();
  return s != nullptr ? s->decipher_copy(src, key, dst) : not_available_status("dbu_decipher_copy");
}
int32_t dbu_compress(const char* src, const char* key, const char* dst, uint32_t budget) {
  auto* s = prov_file_utility_service();
  return s != nullptr ? s->compress(src, key, dst, budget) : not_available_status("dbu_compress");
}
int32_t dbu_expand(const char* src, const char* key, const char* dst, uint32_t budget) {
  auto* s = prov_file_utility_service();
  return s != nullptr ? s->expand(src, key, dst, budget) : not_available_status("dbu_expand");
}
int32_t dbu_create_overlay(const char* o, const char* src, const char* on, const char* key, const char* sn,
                           const char* sn2) {
  auto* s = prov_file_utility_service();
  return s != nullptr ? s->create_overlay(o, src, on, key, sn, sn2) : not_available_status("dbu_create_overlay");
}
int32_t dbu_set_file_name(const char* t, const char* src, const char* name, const char* key) {
  auto* s = prov_file_utility_service();
  return s != nullptr ? s->set_file_name(t, src, name, key) : not_available_status("dbu_set_file_name");
}
int hdr_files_changed(const uint8_t* h, uint32_t* date, int except_log) {
  auto* s = prov_file_utility_service();
  return s != nullptr ? s->files_changed(h, date, except_log) : static_cast<int>(unavailable_word("hdr_files_changed"));
}
int32_t hdr_clear_names(uint8_t* h, DbFileSet* db) {
  auto* s = prov_file_utility_service();
  return s != nullptr ? s->clear_names(h, db) : not_available_status("hdr_clear_names");
}
// Goes straight to dbu_read_page, as write_page does to dbu_write_page, so both work without a
// file utility service.
int read_page(OsFile* f, uint8_t* buffer, uint32_t i, const DbFileInfo* info, int flag) {
  return dbu_read_page(f, buffer, i, info, flag != 0);
}
int write_page(OsFile* f, uint8_t* page, uint32_t i, const DbFileInfo* info, int flag) {
  return dbu_write_page(f, page, i, info, flag != 0);
}

// ---- page bitmaps, constants, long values, misc ----

void bitmap_destroy(PageBitmap* b) {
  // Passes on the bitmap's own heap_owned flag, where the table check passes true for a bitmap it
  // got from pbm_create. A null bitmap is ignored.
  if (b != nullptr) b->destroy(b->heap_owned);
}
uint32_t bitmap_next(PageBitmap* b, uint32_t p) { return b->next(p); }
uint32_t bitmap_prev(PageBitmap* b, uint32_t p) { return b->prev(p); }
int bitmap_test(PageBitmap* b, uint32_t p) { return b->test(p); }
void bitmap_set(PageBitmap* b, uint32_t p) { b->set(p); }
void bitmap_clear(PageBitmap* b, uint32_t p) { b->clear(p); }
uint32_t long_value_limit() { return LV_FIELD_SIZE; }
uint32_t constant_seven() { return 7; }
// Frees a singly linked list whose blocks keep their next pointer `next_offset` bytes from the
// start. The blocks must come from the engine heap and the last link must be null.
void free_block_list(void* first, size_t next_offset) {
  while (first != nullptr) {
    void* next;
    // The link is copied out before heap_free, since the block may not be read afterwards. memcpy
    // allows any offset, aligned or not: with offset 16 and 8-byte pointers it takes bytes 16 to
    // 23.
    std::memcpy(&next, static_cast<uint8_t*>(first) + next_offset, sizeof next);
    heap_free(first);
    first = next;
  }
}

// The entries are matched to the members of ProviderOps by position alone. Swapping two with the
// same signature, such as hdr_i_get and hdr_j_get, still compiles and silently calls the wrong
// one, so a new entry must stand at the same place here as in the struct. pbm_table_is_large fills
// two places, one under table storage and one under page bitmaps.
constexpr ProviderOps kBuiltinOps = {
    // component operations
    prov_query, prov_add_ref, prov_release, prov_destroy,
    // file header
    hdr_open_main, hdr_read_and_check, hdr_check_and_decode, hdr_ext_words, hdr_store, hdr_widen,
    hdr_get_log_position, hdr_get_version, hdr_set_version, hdr_feature_word, hdr_feature_or, hdr_feature_and_not,
    hdr_write_ext, hdr_word_flag, hdr_word_set_flag, hdr_word_value, hdr_k, hdr_l, hdr_f_get, hdr_f_set, hdr_i_get,
    hdr_i_set, hdr_j_get, hdr_j_set, hdr_get_value_h, hdr_second_page_count_differs, hdr_second_set,
    hdr_names_get_any, hdr_names_set_any, hdr_set_magic, hdr_store_dbvalue, hdr_store_h, hdr_clear_links,
    hdr_m_get, hdr_m_set,
    // page headers
    page_header_bytes, area_word, area_end, area_add, area_set, area_reset, next_link, link_pages,
    page_is_type_and_number, owner_info, set_owner, new_row_header, new_special_header, area_describe, read_word,
    store_word, check_counts,
    // database files and pages
    rowpg_storage_sizes, open_database_files, open_file, close_file, close_all, file_object, extend_file, log_file,
    file_exists, file_pages, file_name, file_changed_set, file_changed_test, new_page, new_temp_page,
    free_page_number, free_fixed_page, store_free_page, free_chain_head, fix_owned, checkpoint, reset_after_restore, images_start, images_end,
    dbf_backup_read_page, dbf_temp_stack_release,
    // directories, stored images
    dbf_dir_create, dbf_dir_lookup, dbf_dir_set, dir_free, overlay_root, page_expand_image, image_load,
    page_compact, uncompact,
    // table instances
    tinst_init, stab_drop_access_method, stab_column_value, tinst_position_release, tinst_position_pin_read,
    // row pages
    row_read, row_insert, rowpg_update, row_delete, rowpg_stream_fix, rowpg_stream_unfix, rowpg_owner_of_page,
    // table storage
    tstore_create, tstore_destroy, tchk_check_table, tstore_truncate_rows, tstore_bitmap, pbm_table_is_large,
    // B-tree indexes
    key_compare, page_sound,
    // estimate caches
    provider_est_open, provider_est_close, provider_est_save, provider_est_reset,
    provider_est_note_column, provider_est_note_value, provider_est_note_value2, provider_est_get,
    provider_est_get2, provider_est_get_column, provider_est_threshold, provider_est_threshold_for,
    // provider row-lock table
    plk_change, plk_watch, plk_watcher, plk_unwatch, plk_changed_while_watched, plk_held_mode, plk_release_all,
    plk_last_change, plk_create, plk_destroy, plk_visit,
    // file copy and backup
    dbu_decipher_copy, dbu_compress, dbu_expand, dbu_create_overlay, dbu_set_file_name, hdr_files_changed,
    hdr_clear_names, read_page, write_page,
    // page bitmaps
    pbm_create, bitmap_destroy, bitmap_next, bitmap_prev, bitmap_test, bitmap_set, bitmap_clear, pbm_table_is_large,
    // constants
    long_value_limit, constant_seven,
    // long-value chain registry
    lv_registry_create, lv_registry_free,
    // misc
    free_block_list,
};

}  // namespace

// The table is constant and lasts as long as the process, so the pointer may be kept and must not
// be freed.
const ProviderOps* prov_builtin_ops() { return &kBuiltinOps; }

// ---- the component ----

void prov_component_init(ProviderComponent* c, void* host_value1, uint16_t host_value2, ComponentHost* host) {
  // The count starts at 0 and not 1: the first reference is the one the factory gets by querying
  // the interface.
  c->ref_count.store(0);
  c->host_value1 = reinterpret_cast<uintptr_t>(host_value1);
  c->host_value2 = host_value2;
  // One global serves all components, so it names the host of the component initialised last.
  g_provider_host = host;
}

ComResult prov_query(StorageProvider* self, const InterfaceId&, void** out) {
  // Every query is answered with the component itself.
  *out = self;
  // The reference belongs to the caller, who has to match it with a release.
  self->ops->add_ref(self);
  return COM_OK;
}

uint32_t prov_add_ref(StorageProvider* self) {
  // fetch_add answers the count before the addition, so 1 is added to report the new one: the
  // first call turns 0 into 1 and returns 1.
  return static_cast<uint32_t>(static_cast<ProviderComponent*>(self)->ref_count.fetch_add(1) + 1);
}

uint32_t prov_release(StorageProvider* self) {
  auto* c = static_cast<ProviderComponent*>(self);
  // The new count is kept in a local because the component may be gone by the time it is returned.
  // The decrement is atomic, so when two threads release from a count of 2 one sees 1 and the
  // other 0, and only the latter destroys.
  const int32_t left = c->ref_count.fetch_sub(1) - 1;
  if (left == 0) self->ops->destroy(self, 1);
  return static_cast<uint32_t>(left);
}

void prov_destroy(StorageProvider* self, int free_memory) {
  auto* c = static_cast<ProviderComponent*>(self);
  StorageProvider* expected = self;
  // Withdraws the component from the global before its destructor runs, so later lookups do not
  // find it there. The exchange happens only if the global still names this component; another
  // published one stays. `expected` has to be a local because a failed exchange overwrites it.
  g_builtin_provider.compare_exchange_strong(expected, nullptr);
  // The object was built by placement new, so its destructor is called by hand and its memory
  // returned through mem_free, not delete. With free_memory 0 the memory stays with the caller.
  c->~ProviderComponent();
  if (free_memory != 0) mem_free(c);
}

int32_t prov_builtin_factory(uint32_t version, ComponentHost* host, void* host_value1, uint32_t host_value2,
                             uint32_t mark_freed_pages) {
  // Only the exact interface version is accepted, and the test comes before the allocation so that
  // there is nothing to undo.
  if (version != COMPONENT_INTERFACE_VERSION) return COM_E_NOINTERFACE;
  void* raw = mem_alloc_zeroed(sizeof(ProviderComponent));
  if (raw == nullptr) return COM_E_OUTOFMEMORY;
  auto* component = new (raw) ProviderComponent(&kBuiltinOps);
  prov_component_init(component, host_value1, static_cast<uint16_t>(host_value2), host);
  void* iface = nullptr;
  if (component->query_interface(IID_STORAGE_PROVIDER, &iface) != COM_OK || iface == nullptr) {
    // Destroys directly and does not go through release, because a failed query leaves no
    // reference whose release would bring the count to 0.
    prov_destroy(component, 1);
    return COM_E_FAIL;
  }
  auto* provider = static_cast<StorageProvider*>(iface);
  // A null host is treated like a refusal. The component is offered to the host before any global
  // names it, so on refusal it can be destroyed at once, whatever its count.
  if (host == nullptr || host->register_provider(provider, 0, host_value1, host_value2) != COM_OK) {
    prov_destroy(component, 1);
    return PROV_E_REGISTRATION_REFUSED;
  }
  g_mark_freed_pages = mark_freed_pages;
  // The first registered component serves databases without a provider of their own.
  StorageProvider* none = nullptr;
  // Publishes only while the global is still null; a later component is registered and returns
  // COM_OK too but leaves the first in place. The release half of the ordering pairs with the
  // acquire load in prov_builtin_provider, so a thread that sees the pointer also sees the
  // initialised component.
  g_builtin_provider.compare_exchange_strong(none, provider, std::memory_order_acq_rel);
  return COM_OK;
}

void prov_builtin_install() {
  // Only sets the factory pointer; no component exists until the factory is called.
  g_builtin_provider_factory = prov_builtin_factory;
  // The file utilities' operations reach the cache's copies and overlay files.
  dbu_install_file_utility_service();
}

StorageProvider* prov_builtin_provider() {
  // The usual path once a component is published: one atomic load and no call to the host.
  if (StorageProvider* p = g_builtin_provider.load(std::memory_order_acquire)) return p;
  // Installs only when no factory is set, so a factory put there earlier is not replaced.
  if (g_builtin_provider_factory == nullptr) prov_builtin_install();
  ComponentHost* host = g_component_host;
  if (host == nullptr) {
    // Storage opened without a server: a host of its own, made once and kept for the
    // process (the provider registered with it lives as long).
    static ComponentHost* own = new ComponentHost();
    host = own;
  }
  ComponentRecord* record = nullptr;
  // A failure answers null and leaves nothing remembered here, so the next call tries again. On
  // success the provider is taken from the host's record and not from the global.
  if (prov_load_component(host, COMPONENT_KIND_BUILTIN, &record) != PROV_OK || record == nullptr) return nullptr;
  return static_cast<StorageProvider*>(record->provider);
}

// ---- page bitmaps of tables ----

int pbm_table_is_large(TableStorage* ts) {
  // Answers 1 when the table's primary chain has at least PBM_LARGE_TABLE_PAGES pages. A null
  // table, or an unknown count with no file set to read from, answers 0.
  if (ts == nullptr) return 0;
  const PageChain& chain = ts->primary;
  // A known count decides without reading a page. The marker for an unknown count is ruled out
  // first, because the cast to unsigned would otherwise compare it as if it were a real count.
  if (chain.page_count != CHAIN_COUNT_UNKNOWN) return uint32_t(chain.page_count) >= PBM_LARGE_TABLE_PAGES ? 1 : 0;
  if (ts->db == nullptr) return 0;
  // The count is not known: walk the chain, stopping at 100 pages or at a link that does not
  // name a row page of this chain (a damaged link answers what was counted).
  uint32_t pages = 0;
  uint32_t page = chain.first;
  const uint8_t database = ts->db->cache_number;
  // The limit bounds the cost, since a table of 5000 pages is read no further than the threshold,
  // and it also ends the walk on a chain that loops back on itself.
  while (page != 0 && pages < PBM_LARGE_TABLE_PAGES) {
    PageReadGuard g = page_cache()->fix_read_linked(database, page);
    // The page is tested before it is counted, so a refused link, a page of another type or an
    // overflow page adds nothing and ends the walk.
    if (!g || page_type(g.data()) != PAGE_TYPE_ROW || rowpg_in_overflow_chain(g.data())) break;
    ++pages;
    page = page_next(g.data());
  }
  // A walk that stopped early is judged by the pages it had counted: with a threshold of 100, 99
  // pages answer 0 and 100 answer 1.
  return pages >= PBM_LARGE_TABLE_PAGES ? 1 : 0;
}
