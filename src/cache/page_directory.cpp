// Page directories: lookup, insertion with new levels at the root, creation, freeing, and the
// overlay directories recorded on the overlay file's roots page.
#include "cache/page_directory.h"

#include <cstdio>
#include <cstring>

#include "cache/database_file.h"
#include "cache/page_cache.h"
#include "cache/page_header.h"
#include "runtime/fatal_error.h"
#include "runtime/memory.h"
#include "runtime/error_codes.h"
#include "runtime/task.h"

namespace {

uint32_t low_key(const uint8_t* p) { return le32_get(p + DIR_OFF_LOW_KEY); }
uint32_t span_of(const uint8_t* p) { return le32_get(p + DIR_OFF_SPAN); }
uint32_t keys_per_entry(const uint8_t* p) { return le32_get(p + DIR_OFF_KEYS_PER_ENTRY); }
uint32_t entry_at(const uint8_t* p, uint32_t i) { return le32_get(p + DIR_OFF_ENTRIES + 4 * i); }
void set_entry(uint8_t* p, uint32_t i, uint32_t v) { le32_put(p + DIR_OFF_ENTRIES + 4 * i, v); }

DbFileSet* set_of(uint8_t database) {
  DbFileSet* s = dbf_set_of(database);
  if (s == nullptr) fatal_system_error(nullptr, ERR_FATAL_PAGE_READ);
  return s;
}

void check_directory(const uint8_t* data, uint32_t page) {
  if (page_type(data) == PAGE_TYPE_DIRECTORY) return;
  char detail[32];
  std::snprintf(detail, sizeof detail, "page %u", page);
  fatal_internal_error(CHECK_DIR_NOT_DIRECTORY, detail);
}

[[noreturn]] void bad_geometry(uint32_t page) {
  char detail[32];
  std::snprintf(detail, sizeof detail, "page %u", page);
  fatal_internal_error(CHECK_DIR_BAD_GEOMETRY, detail);
}

// The entry index a key (already reduced by the page's low key, at most its span) falls in;
// a page whose fields name an entry beyond its e entries is refused before anything is read.
uint32_t entry_index(const uint8_t* p, uint32_t key, uint32_t e, uint32_t page) {
  uint32_t per = keys_per_entry(p);
  uint32_t index = per <= 1 ? key : key / per;
  if (index >= e) bad_geometry(page);
  return index;
}

// A child's keys per entry must be its parent's divided by e: anything else is a damaged
// page or a link into another tree (which could also lead back up: a cycle).
void check_child(const uint8_t* child, uint32_t parent_per, uint32_t e, uint32_t page) {
  if (keys_per_entry(child) != parent_per / e) bad_geometry(page);
}

void count_directory_pages(uint8_t database, int32_t delta) {
  if (DbFileSet* s = dbf_set_of(database)) s->directory_pages.fetch_add(delta, std::memory_order_relaxed);
}

// Frees a page the caller does not hold: fixed for write and returned to its file's store.
void free_page_number(uint8_t database, uint32_t page) {
  DatabaseFile* file = db_file_of_page(database, page);
  if (file == nullptr) fatal_system_error(nullptr, ERR_FATAL_PAGE_WRITE);
  dbf_free_page(file, page_cache()->fix_write(database, page));
}

}  // namespace

uint32_t dir_span(uint64_t entries, uint64_t per_entry) {
  uint64_t keys = entries * per_entry;
  return keys > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(keys - 1);
}

void dir_page_init(uint8_t* page, uint32_t number, uint32_t page_size, uint32_t low, uint32_t per_entry,
                   bool alternate) {
  page_init_new(page, number, alternate, page_size - PAGE_HEADER_SIZE);
  page_set_type_word(page, static_cast<uint16_t>(page_type_word(page) | PAGE_TYPE_DIRECTORY));
  uint32_t e = dir_entries_per_page(page_size);
  le32_put(page + DIR_OFF_LOW_KEY, low);
  le32_put(page + DIR_OFF_SPAN, dir_span(e, per_entry));
  le32_put(page + DIR_OFF_KEYS_PER_ENTRY, per_entry);
  std::memset(page + DIR_OFF_ENTRIES, 0, page_size - DIR_OFF_ENTRIES);
}

uint32_t dbf_dir_find(uint8_t database, uint32_t root, uint32_t key, PageReadGuard* last) {
  if (root == 0) fatal_internal_error(CHECK_DIR_NO_ROOT);
  PageCache* c = page_cache();
  const uint32_t e = dir_entries_per_page(set_of(database)->page_size);
  PageReadGuard f;
  uint32_t page = root;
  uint32_t result = 0;
  uint32_t parent_per = 0;
  for (;;) {
    // Top-down: the child is fixed before its parent is given up.
    PageReadGuard next = c->fix_read(database, page);
    f = std::move(next);
    check_directory(f.data(), page);
    const uint8_t* p = f.data();
    if (parent_per != 0) check_child(p, parent_per, e, page);
    uint32_t low = low_key(p);
    if (key < low) break;
    key -= low;
    if (key > span_of(p)) break;
    uint32_t per = keys_per_entry(p);
    uint32_t index = entry_index(p, key, e, page);
    if (per <= 1) {
      result = entry_at(p, index);
      break;
    }
    uint32_t child = entry_at(p, index);
    if (child == 0) break;
    page = child;
    parent_per = per;
  }
  if (last != nullptr) *last = std::move(f);
  return result;
}

uint32_t dbf_dir_lookup(uint8_t database, uint32_t root, uint32_t key) {
  return dbf_dir_find(database, root, key, nullptr);
}

PageReadGuard dbf_dir_fix_target(uint8_t database, uint32_t root, uint32_t key) {
  uint32_t page = dbf_dir_lookup(database, root, key);
  if (page == 0) return {};
  PageReadGuard f = page_cache()->fix_read(database, page);
  if (page_type(f.data()) != PAGE_TYPE_HASH_BUCKET) fatal_internal_error(CHECK_DIR_NOT_BUCKET);
  return f;
}

PageWriteGuard dbf_dir_fix_target_for_update(uint8_t database, uint32_t root, uint32_t key) {
  uint32_t page = dbf_dir_lookup(database, root, key);
  if (page == 0) return {};
  PageWriteGuard f = page_cache()->fix_update(database, page);
  if (page_type(f.data()) != PAGE_TYPE_HASH_BUCKET) fatal_internal_error(CHECK_DIR_NOT_BUCKET);
  return f;
}

uint32_t dbf_dir_create(uint8_t database, uint32_t page_in_file) {
  DbFileSet* s = set_of(database);
  PageWriteGuard f = dbf_new_page(database, page_in_file & ~DBF_INDEX_MASK);
  uint32_t number = f.page();
  dir_page_init(f.data(), number, s->page_size, 0, 1, page_has_flag(f.data(), PAGE_FLAG_ALT));
  f.release();
  count_directory_pages(database, 1);
  return number;
}

void dbf_dir_set(uint8_t database, uint32_t root, uint32_t key, uint32_t page) {
  DbFileSet* s = set_of(database);
  PageCache* c = page_cache();
  const uint32_t e = dir_entries_per_page(s->page_size);
  PageWriteGuard spare;
  // One new page at a time, allocated in the root's file and kept until used.
  auto take_spare = [&]() {
    if (!spare) {
      spare = dbf_new_page(database, root & ~DBF_INDEX_MASK);
      count_directory_pages(database, 1);
    }
    return std::move(spare);
  };
  if (root == 0) fatal_internal_error(CHECK_DIR_NO_ROOT);
  PageWriteGuard f = c->fix_update(database, root);
  check_directory(f.data(), root);
  // 1. New levels at the root until its span covers the key.
  while (span_of(f.data()) < key) {
    uint8_t* r = f.data();
    uint64_t per = keys_per_entry(r);
    if (page_type_word(r) & DIR_FLAG_HOLDS_ENTRY) {
      PageWriteGuard n = take_spare();
      uint32_t number = n.page();
      uint8_t* np = n.data();
      bool alt = page_has_flag(np, PAGE_FLAG_ALT);
      dir_page_init(np, number, s->page_size, 0, static_cast<uint32_t>(per), alt);
      std::memcpy(np + DIR_OFF_SPAN, r + DIR_OFF_SPAN, 4);
      std::memcpy(np + DIR_OFF_ENTRIES, r + DIR_OFF_ENTRIES, static_cast<size_t>(e) * 4);
      page_set_type_word(np, static_cast<uint16_t>(page_type_word(np) | DIR_FLAG_HOLDS_ENTRY));
      n.release();
      std::memset(r + DIR_OFF_ENTRIES, 0, static_cast<size_t>(e) * 4);
      set_entry(r, 0, number);
    } else if (!spare) {
      // A level over an empty root needs no child yet; the descent below will.
      spare = dbf_new_page(database, root & ~DBF_INDEX_MASK);
      count_directory_pages(database, 1);
    }
    uint64_t wider = per * e;
    le32_put(r + DIR_OFF_KEYS_PER_ENTRY, static_cast<uint32_t>(wider));
    le32_put(r + DIR_OFF_SPAN, dir_span(e, wider));
  }
  // 2. Down to the leaf, making missing children from the spare.
  if (key < low_key(f.data())) bad_geometry(root);
  uint32_t k = key - low_key(f.data());
  for (;;) {
    uint8_t* p = f.data();
    uint32_t per = keys_per_entry(p);
    if (k > span_of(p)) bad_geometry(f.page());
    const uint32_t index = entry_index(p, k, e, f.page());
    if (per <= 1) {
      set_entry(p, index, page);
      page_set_type_word(p, static_cast<uint16_t>(page_type_word(p) | DIR_FLAG_HOLDS_ENTRY));
      f.release();
      break;
    }
    uint32_t slot = index;
    uint32_t child = entry_at(p, slot);
    PageWriteGuard cf;
    if (child != 0) {
      cf = c->fix_update(database, child);
      check_directory(cf.data(), child);
      check_child(cf.data(), per, e, child);
    } else {
      cf = take_spare();
      child = cf.page();
      dir_page_init(cf.data(), child, s->page_size, per * slot, per / e, page_has_flag(cf.data(), PAGE_FLAG_ALT));
      set_entry(p, slot, child);
      page_set_type_word(p, static_cast<uint16_t>(page_type_word(p) | DIR_FLAG_HOLDS_ENTRY));
    }
    // Keys are relative to the parent: the child covers the parent's entry `slot`.
    const uint32_t child_low = low_key(cf.data());
    f = std::move(cf);  // the parent's fix ends once the child is held
    if (child_low != per * slot) bad_geometry(f.page());
    k -= child_low;
  }
  if (spare) {
    // Not needed after all.
    DatabaseFile* file = db_file_of_page(database, spare.page());
    dbf_free_page(file, std::move(spare));
    count_directory_pages(database, -1);
  }
}

namespace {

// The e entries of a directory page with its keys per entry and low key, copied out so that
// no pin is held while the levels below are walked or freed.
struct LevelCopy {
  uint32_t* entries;
  uint32_t per;
  uint32_t low;
  ~LevelCopy() { mem_free(entries); }
};

// `parent_per` 0: the root. A child must follow from its parent (check_child), so a damaged
// link can neither recurse without end nor lead into another tree.
LevelCopy copy_level(uint8_t database, uint32_t page, uint32_t e, uint32_t parent_per) {
  PageReadGuard f = page_cache()->fix_read(database, page);
  check_directory(f.data(), page);
  if (parent_per != 0) check_child(f.data(), parent_per, e, page);
  auto* entries = static_cast<uint32_t*>(mem_alloc(sizeof(uint32_t) * e));
  if (entries == nullptr) fatal_system_error(nullptr, ERR_FATAL_OUT_OF_MEMORY);
  for (uint32_t i = 0; i < e; ++i) entries[i] = entry_at(f.data(), i);
  return LevelCopy{entries, keys_per_entry(f.data()), low_key(f.data())};
}

void free_level(uint8_t database, uint32_t page, bool free_targets, uint32_t e, uint32_t parent_per) {
  LevelCopy level = copy_level(database, page, e, parent_per);
  uint32_t per = level.per;
  const uint32_t* entries = level.entries;
  for (uint32_t i = 0; i < e; ++i) {
    if (entries[i] == 0) continue;
    if (per > 1) {
      free_level(database, entries[i], free_targets, e, per);
      thr_yield();
    } else if (free_targets) {
      free_page_number(database, entries[i]);
      count_directory_pages(database, -1);
      thr_yield();
    }
  }
  free_page_number(database, page);
  count_directory_pages(database, -1);
}

void for_each_level(uint8_t database, uint32_t page, uint32_t base, uint32_t e,
                    void (*visit)(void*, uint32_t, uint32_t), void* context, uint32_t parent_per) {
  LevelCopy level = copy_level(database, page, e, parent_per);
  uint32_t per = level.per;
  base += level.low;
  const uint32_t* entries = level.entries;
  for (uint32_t i = 0; i < e; ++i) {
    if (entries[i] == 0) continue;
    if (per > 1) {
      for_each_level(database, entries[i], base, e, visit, context, per);
    } else {
      visit(context, base + i, entries[i]);
    }
  }
}

}  // namespace

void dbf_dir_free(uint8_t database, uint32_t root, bool free_targets) {
  if (root == 0) fatal_internal_error(CHECK_DIR_NO_ROOT);
  free_level(database, root, free_targets, dir_entries_per_page(set_of(database)->page_size), 0);
}

void dbf_dir_for_each(uint8_t database, uint32_t root, void (*visit)(void*, uint32_t, uint32_t), void* context) {
  if (root == 0) fatal_internal_error(CHECK_DIR_NO_ROOT);
  for_each_level(database, root, 0, dir_entries_per_page(set_of(database)->page_size), visit, context, 0);
}

// ---- directories read from a file ----

namespace {

// A directory page named by a link read from a file: empty when the cache refuses it
// (outside its file, another page's image, freed, counts that fail the read check) or it is
// not a directory page.
PageReadGuard fix_directory_linked(uint8_t database, uint32_t page) {
  PageReadGuard g = page_cache()->fix_read_linked(database, page);
  if (g && page_type(g.data()) != PAGE_TYPE_DIRECTORY) g.release();
  return g;
}

// Whether a directory page's fields are those the directory code makes: keys per entry a
// power of e (the root's) or its parent's divided by e (a child's), a span no wider than its
// e entries cover, and the low key its parent's entry puts it at (0 for a root).
bool level_sound(const uint8_t* p, uint32_t e, uint32_t parent_per, uint32_t expected_low) {
  const uint32_t per = keys_per_entry(p);
  if (parent_per != 0) {
    if (per != parent_per / e || per == 0) return false;
  } else {
    uint64_t power = 1;
    while (power < per) power *= e;
    if (power != per) return false;
  }
  return span_of(p) <= dir_span(e, per) && low_key(p) == expected_low;
}

struct TreeCheck {
  uint8_t database;
  uint32_t e;
  bool (*target_sound)(void* context, uint32_t page);
  void* context;
};

// The damaged page under `page` (itself included), or 0. The keys per entry fall by a
// factor of e at each level, so no link can lead round in a circle.
uint32_t check_level(const TreeCheck& t, uint32_t page, uint32_t parent_per, uint32_t expected_low) {
  PageReadGuard g = fix_directory_linked(t.database, page);
  if (!g || !level_sound(g.data(), t.e, parent_per, expected_low)) return page;
  const uint32_t per = keys_per_entry(g.data());
  for (uint32_t i = 0; i < t.e; ++i) {
    const uint32_t entry = entry_at(g.data(), i);
    if (entry == 0) continue;
    if (per <= 1) {
      if (t.target_sound != nullptr && !t.target_sound(t.context, entry)) return page;
      continue;
    }
    if (const uint32_t damaged = check_level(t, entry, per, per * i); damaged != 0) return damaged;
  }
  return 0;
}

// An overlay directory's target: a page of the overlay file inside it, neither its header,
// its roots page nor file 0's directory root (the overlaid files' headers and names pages
// as the overlay sees them are targets).
bool overlay_target_sound(void* context, uint32_t page) {
  const DatabaseFile* overlay = static_cast<const DatabaseFile*>(context);
  if ((page & ~DBF_INDEX_MASK) != overlay->page_base) return false;
  const uint32_t index = page - overlay->page_base;
  return index >= OVERLAY_MAIN_HEADER_PAGE - OVERLAY_HEADER_PAGE &&
         index < overlay->page_limit.load(std::memory_order_acquire);
}

}  // namespace

uint32_t dbf_dir_find_checked(uint8_t database, uint32_t root, uint32_t key, uint32_t* result) {
  *result = 0;
  DbFileSet* s = dbf_set_of(database);
  if (s == nullptr || root == 0) return root != 0 ? root : 1;
  const uint32_t e = dir_entries_per_page(s->page_size);
  uint32_t page = root;
  uint32_t parent_per = 0;
  uint32_t expected_low = 0;
  for (;;) {
    PageReadGuard g = fix_directory_linked(database, page);
    if (!g || !level_sound(g.data(), e, parent_per, expected_low)) return page;
    const uint8_t* p = g.data();
    // A child's low key is where its parent put it, so the key is never below it here.
    if (key < low_key(p)) return 0;
    key -= low_key(p);
    if (key > span_of(p)) return 0;
    const uint32_t per = keys_per_entry(p);
    const uint32_t index = per <= 1 ? key : key / per;
    if (index >= e) return page;
    const uint32_t entry = entry_at(p, index);
    if (per <= 1) {
      *result = entry;
      return 0;
    }
    if (entry == 0) return 0;
    page = entry;
    parent_per = per;
    expected_low = per * index;
  }
}

uint32_t dbf_overlay_directory_damage(uint8_t database, uint32_t file_number) {
  DbFileSet* s = dbf_set_of(database);
  if (s == nullptr) return 0;
  DatabaseFile* overlay = s->files[DBF_FILE_OVERLAY];
  if (overlay == nullptr || overlay->os_file == nullptr || overlay->os_file->handle < 0) return 0;
  const uint32_t e = dir_entries_per_page(s->page_size);
  if (file_number >= e) return 0;
  uint32_t root;
  {
    // The roots page is one page of one entry per file.
    PageReadGuard r = fix_directory_linked(database, OVERLAY_ROOTS_PAGE);
    if (!r || !level_sound(r.data(), e, 0, 0) || keys_per_entry(r.data()) != 1) return OVERLAY_ROOTS_PAGE;
    root = entry_at(r.data(), file_number);
  }
  if (root == 0) return 0;
  const TreeCheck t{database, e, overlay_target_sound, overlay};
  return check_level(t, root, 0, 0);
}

uint32_t dbf_overlay_directory(uint8_t database, uint32_t file_number, bool create) {
  DbFileSet* s = dbf_set_of(database);
  if (s == nullptr) return 0;
  DatabaseFile* overlay = s->files[DBF_FILE_OVERLAY];
  if (overlay == nullptr || overlay->os_file == nullptr || overlay->os_file->handle < 0) return 0;
  if (file_number >= dir_entries_per_page(s->page_size)) return 0;
  PageCache* c = page_cache();
  uint32_t root;
  {
    PageReadGuard f = c->fix_read(database, OVERLAY_ROOTS_PAGE);
    check_directory(f.data(), OVERLAY_ROOTS_PAGE);
    root = entry_at(f.data(), file_number);
  }
  if (root != 0 || !create) return root;
  uint32_t made = dbf_dir_create(database, OVERLAY_HEADER_PAGE);
  {
    PageWriteGuard f = c->fix_update(database, OVERLAY_ROOTS_PAGE);
    uint8_t* p = f.data();
    root = entry_at(p, file_number);
    if (root == 0) {
      set_entry(p, file_number, made);
      page_set_type_word(p, static_cast<uint16_t>(page_type_word(p) | DIR_FLAG_HOLDS_ENTRY));
    }
  }
  if (root == 0) return made;
  // Another task recorded a directory meanwhile: its directory stays.
  dbf_dir_free(database, made, false);
  return root;
}
