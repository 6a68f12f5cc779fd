// Format version and capability set of a database's main header (see database_header.h).
#include "catalog/database_header.h"

#include "cache/database_file.h"
#include "cache/db_header.h"
#include "cache/page_cache.h"
#include "cache/page_guard.h"
#include "cache/storage_provider.h"
#include "catalog/catalog_store.h"
#include "catalog/database.h"
#include "catalog/database_dictionary.h"
#include "catalog/database_object.h"
#include "runtime/fatal_error.h"

namespace {

// What one header change needs: the database's files, dictionary and provider, and the
// page number of its main header (0, or 0xE0000000 with the header in the overlay file).
struct HeaderTarget {
  DbFileSet* set = nullptr;
  DbDictionary* dict = nullptr;
  const ProviderOps* ops = nullptr;
  uint32_t page = 0;
};

// False for a read-only database (unless only reading) and for one without an open header
// file or provider.
bool header_target(Database* db, HeaderTarget* out, bool reading = false) {
  if (db == nullptr) return false;
  DbDictionary* d = db_dictionary(db);
  CatalogStore* store = cat_store_of(db);
  if (d == nullptr || store == nullptr) return false;
  DbFileSet* s = dbf_set_of(store->rows.cache_number);
  if (s == nullptr || s->files[s->header_number] == nullptr) return false;
  if (!reading && ((d->start_flags & DB_START_READ_ONLY_FLAG) != 0 || (s->start_flags & DB_START_READ_ONLY) != 0))
    return false;
  StorageProvider* p = prov_of_database(s->database);
  if (p == nullptr || p->ops == nullptr) return false;
  out->set = s;
  out->dict = d;
  out->ops = p->ops;
  out->page = uint32_t{s->header_number} << 28;
  return true;
}

// The change is made on the fixed page (its checkpoint copy taken by the fix), the page's
// write started and waited for (a read fix waits for a write under way), then the file is
// synced: the header is on disk when this returns. A failed write or sync is fatal in the
// file layer.
// Waits for a started write of the header page (a read fix waits for a write under way),
// then syncs its file.
void sync_header_page(const HeaderTarget& t, uint32_t page) {
  { PageReadGuard written = page_cache()->fix_read(t.set->database, page); }
  if (DatabaseFile* f = db_file_of_page(t.set->database, page)) f->flush();
}

template <typename Change>
void change_header_page(const HeaderTarget& t, uint32_t page, Change&& change) {
  PageWriteGuard g = page_cache()->fix_update(t.set->database, page);
  change(g.data());
  g.release_and_write();
  sync_header_page(t, page);
}

// Writes the capability set to a header, with the header flag that makes it read back.
void store_capability_set(const HeaderTarget& t, uint8_t* header, const uint32_t words[4]) {
  t.ops->hdr_feature_set(header, DB_HEADER_CAPABILITY_SET);
  t.dict->header_flags |= DB_HEADER_CAPABILITY_SET;
  t.ops->hdr_write_ext_option_words(header, words);
}

// Adds `bit` to the header's capability set (a header of a format without one first gets a
// fresh set, when `fresh_for_old_formats`) and to the database's.
void add_capability(const HeaderTarget& t, uint8_t* header, uint32_t bit, bool fresh_for_old_formats) {
  uint32_t words[4];
  t.ops->hdr_ext_option_words(header, words);
  const uint16_t version = t.ops->hdr_format_version(header);
  if (fresh_for_old_formats && (version < 41 || (version >= 1000 && version <= 1006))) {
    t.ops->hdr_feature_set(header, DB_HEADER_CAPABILITY_SET);
    t.dict->header_flags |= DB_HEADER_CAPABILITY_SET;
    const uint32_t ids = (t.dict->header_flags & DB_HEADER_PROPERTY_RECORD) != 0 ? DB_CAP_WIDE_IDS
                                                                               : DB_CAP_STORAGE_CLASS_COLUMN;
    words[0] = ids | DB_CAP_INDEX_DEFAULT;
    words[1] = words[2] = words[3] = 0;
    t.dict->capabilities = words[0];
    for (uint32_t& w : t.dict->capabilities_upper) w = 0;
  }
  words[0] |= bit;
  t.dict->capabilities |= bit;
  store_capability_set(t, header, words);
}

}  // namespace

bool db_set_format_version(Database* db, uint16_t version) {
  HeaderTarget t;
  if (!header_target(db, &t)) return false;
  DbDictionary* d = t.dict;
  const uint16_t current = d->format_version;
  if (!d->has_capability(DB_CAP_STORAGE_CLASS_COLUMN) && !d->has_capability(DB_CAP_WIDE_IDS) && d->collation_flag &&
      version > 39 && current >= 37 && current <= 39) {
    fatal_internal_error(CHECK_DB_FORMAT_STEP, "format version step not allowed for this database");
  }
  if (version == 36 && !d->collation_flag) version = 35;
  bool format25 = false;
  change_header_page(t, t.page, [&](uint8_t* header) {
    if (t.ops->hdr_format_version(header) == 25) {
      t.ops->hdr_feature_set(header, DB_HEADER_FORMAT25);
      d->header_flags |= DB_HEADER_FORMAT25;
      format25 = true;
    }
    t.ops->hdr_set_format_version(header, version);
  });
  d->format_version = version;
  t.set->format_version = version;
  if (t.page == 0xE0000000u) {
    change_header_page(t, 0, [&](uint8_t* header) {
      if (format25) t.ops->hdr_feature_set(header, DB_HEADER_FORMAT25);
      t.ops->hdr_set_format_version(header, version);
    });
  }
  // The connection's parse options follow the format version: the SQL layer refills them
  // from the database when it next fills them (it reads the dictionary's version).
  return true;
}

bool db_enable_capability_400(Database* db) {
  HeaderTarget t;
  if (!header_target(db, &t)) return false;
  change_header_page(t, t.page, [&](uint8_t* header) { add_capability(t, header, DB_CAP_CAPTURE, true); });
  // The database's own copy answers the option rules and capture from now on, not only
  // after the next open.
  db->header.capabilities[0] |= DB_CAP_CAPTURE;
  return true;
}

bool db_enable_capability_8000(Database* db, uint32_t argument) {
  HeaderTarget t;
  if (!header_target(db, &t)) return false;
  if (!t.dict->has_capability(DB_CAP_HEADER_WORD)) {
    change_header_page(t, t.page, [&](uint8_t* header) { add_capability(t, header, DB_CAP_HEADER_WORD, false); });
    // The provider reads and writes the header word only in a database whose set has it.
    t.set->ext_options0 |= DB_CAP_HEADER_WORD;
  }
  if (t.ops->hdr_value_m_set(t.set, argument) == 0) return false;
  // The provider started the write of its change: on disk before this returns.
  sync_header_page(t, t.page);
  return true;
}

bool db_store_collation_id(Database* db, int16_t collation_id) {
  HeaderTarget t;
  if (!header_target(db, &t)) return false;
  change_header_page(t, t.page, [&](uint8_t* header) { hdr_set_collation_id(header, collation_id); });
  if (t.page == 0xE0000000u) {
    change_header_page(t, 0, [&](uint8_t* header) { hdr_set_collation_id(header, collation_id); });
  }
  return true;
}

bool db_read_collation_id(Database* db, int16_t* collation_id) {
  HeaderTarget t;
  if (!header_target(db, &t, true)) return false;
  PageReadGuard g = page_cache()->fix_read(t.set->database, t.page);
  *collation_id = hdr_get_collation_id(g.data());
  return true;
}
