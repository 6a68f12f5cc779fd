// The initial catalog of a new database (new_database.h).
#include "catalog/new_database.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "access/stored_table.h"
#include "catalog/builtin_collations.h"
#include "cache/checkpoint_journal.h"
#include "cache/db_header.h"
#include "cache/page_header.h"
#include "catalog/catalog_row.h"
#include "catalog/catalog_store.h"
#include "catalog/database_storage.h"
#include "catalog/option_descriptors.h"
#include "catalog/option_set.h"
#include "catalog/option_settings.h"
#include "catalog/system_tables.h"
#include "catalog/table_row_access.h"
#include "catalog/user_directory.h"
#include "platform/file_io.h"
#include "runtime/digest.h"

namespace {

bool valid_page_size(uint32_t size) { return size >= 1024 && size <= 32768 && (size & (size - 1)) == 0; }

uint32_t stamp_of(const NewDatabaseDesc& desc) {
  if (desc.stamp != 0) return desc.stamp;
  // Any value tells this database's files from another's; the clock gives a different one
  // to each database made.
  const uint64_t t = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                     uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
  // Bit 0 of the stamp marks an enciphered database, which this routine does not make.
  const uint32_t s = uint32_t(t ^ (t >> 32)) & ~DB_STAMP_ENCRYPTED;
  return s != 0 ? s : 2;
}

// The header and the first pages, as the storage open expects a new database's file.
int32_t write_first_pages(const NewDatabaseDesc& desc, int16_t collation_id) {
  DbFileInfo info;
  dbinfo_init(&info);
  info.page_size = desc.page_size;
  info.usable_page_size = desc.page_size - PAGE_HEADER_SIZE;
  info.stamp = stamp_of(desc);
  info.format_version = CAT_NEW_DATABASE_FORMAT;
  info.ext_options[0] = desc.ext_options0;
  const size_t page = desc.page_size;
  std::vector<uint8_t> bytes(CAT_NEW_DATABASE_PAGES * page, 0);
  hdr_build(bytes.data(), &info, CAT_NEW_DATABASE_FORMAT, 0);
  le32_put(bytes.data() + HDR_OFF_PAGE_COUNT, CAT_NEW_DATABASE_PAGES);
  hdr_set_collation_id(bytes.data(), collation_id);
  hdr_set_file_word(bytes.data(), 0, CAT_NEW_DATABASE_PAGES);
  const PageTransform plain{desc.page_size, nullptr, 0, false};
  std::vector<uint8_t> image(page);
  for (uint32_t i = 1; i < CAT_NEW_DATABASE_PAGES; ++i) {
    std::memset(image.data(), 0, page);
    if (i == CAT_NEW_DATABASE_JOURNAL_PAGE) {
      cjn_format_state_page(image.data(), i);
    } else {
      page_init_new(image.data(), i, false, desc.page_size - PAGE_HEADER_SIZE);
      page_set_type_word(image.data(), PAGE_FLAG_NEW | PAGE_TYPE_ROW);
    }
    page_transform_for_write(plain, image.data(), bytes.data() + i * page, i);
  }
  dbinfo_release(&info);
  const int fd = plat_file_create_new(desc.file, 0600);
  if (fd < 0) return -fd;
  int32_t status = 0;
  // The platform calls answer their error; errno may be left from an earlier call.
  const int64_t written = plat_file_write_at(fd, bytes.data(), bytes.size(), 0);
  if (written != int64_t(bytes.size())) status = written < 0 ? int32_t(-written) : EIO;
  if (status == 0) status = plat_file_sync(fd);
  plat_file_close(fd);
  return status;
}

bool insert_row(CatalogStore* store, uint32_t table_id, const CatalogRow& row) {
  StoredTableRef* table = cat_store_table(store, table_id);
  if (table == nullptr) return false;
  TableRowAccess c(table, nullptr, nullptr);
  return c.usable() && cat_store_assign_row(&c, row) && c.insert() == STAB_OK;
}

// A built-in user's SYSTAB_USERS row: no password, the authority letters of its bits.
CatalogRow user_row(uint32_t id, const char* name, uint8_t bits) {
  static const char kYes[2] = {CAT_LETTER_YES, 0};
  static const char kNo[2] = {CAT_LETTER_NO, 0};
  CatalogRow row;
  row.set_number(USERS_COL_ID, id);
  row.set_text(USERS_COL_NAME, name);
  row.set_null(USERS_COL_PASSWORD);
  for (const AuthorityColumn& a : USERS_AUTHORITY_COLUMNS) {
    if (CAT_NEW_DATABASE_FORMAT < a.min_format) continue;
    row.set_text(a.column, (bits & a.bit) != 0 ? kYes : kNo, 1);
  }
  return row;
}

bool valid_admin(const NewDatabaseAdmin& admin) {
  if (admin.name == nullptr) return true;
  const size_t length = std::strlen(admin.name);
  return length > 0 && length <= 128 && admin.password != nullptr && admin.password[0] != '\0';
}

// The administrator's SYSTAB_USERS row (DBA and RESOURCE, the password's salted digest) and
// its PUBLIC membership.
bool write_admin_rows(CatalogStore* store, const NewDatabaseAdmin& admin) {
  uint8_t digest[DIGEST_SIZE];
  if (!digest_make_salted(digest, admin.name, std::strlen(admin.name), admin.password, std::strlen(admin.password),
                          false))
    return false;
  CatalogRow row = user_row(CAT_ADMIN_USER_ID, admin.name, AUTH_DBA | AUTH_RESOURCE);
  row.set_text(USERS_COL_PASSWORD, reinterpret_cast<const char*>(digest), DIGEST_SIZE);  // the row points at it
  const bool written = insert_row(store, SYSTAB_USERS, row);
  std::memset(digest, 0, sizeof digest);
  CatalogRow member;
  member.set_number(0, USER_ID_PUBLIC);
  member.set_number(1, CAT_ADMIN_USER_ID);
  return written && insert_row(store, SYSTAB_GROUP_MEMBERS, member);
}

// PUBLIC's SYSTAB_OPTION_SETTINGS row of every built-in option that has a text form, holding
// its default: SET OPTION changes only options PUBLIC has a row of. A text option without a
// default gets an empty text.
bool write_public_option_rows(CatalogStore* store) {
  for (int i = 0; i < BUILTIN_OPTION_COUNT; ++i) {
    const OptionDescriptor* d = dbopt_builtin_descriptor(i);
    if (d == nullptr || d->name == nullptr || d->type == OPTTYPE_HIDDEN) continue;
    std::string text;
    if (opttype_holds_name(d->type)) {
      const char* deflt = reinterpret_cast<const char*>(d->default_value);
      if (deflt != nullptr) text.assign(deflt, d->default_length != 0 ? d->default_length : std::strlen(deflt));
    } else {
      char scratch[OPT_FORMAT_SCRATCH];
      const char* shown = dbopt_format_value(scratch, nullptr, d, d->default_value);
      if (shown == nullptr) continue;
      text = shown;
    }
    CatalogRow row;
    row.set_number(0, OPT_PUBLIC_USER_ID);
    row.set_text(1, d->name);
    row.set_text(2, text.c_str(), uint32_t(text.size()));
    if (!insert_row(store, SYSTAB_OPTION_SETTINGS, row)) return false;
  }
  return true;
}

// The rows beyond the system tables' own (which cat_store_create wrote).
bool write_initial_rows(CatalogStore* store, const char* file, const NewDatabaseAdmin& admin) {
  CatalogRow main_file;
  main_file.set_number(0, 0);
  main_file.set_text(1, file);
  main_file.set_text(2, CAT_MAIN_DBSPACE_NAME);
  main_file.set_number(3, CAT_MAIN_FILE_STORE_TYPE);
  return insert_row(store, SYSTAB_FILES, main_file) &&
         insert_row(store, SYSTAB_USERS, user_row(USER_ID_SYSTEM, USER_NAME_SYSTEM, AUTH_BUILTIN_OWNER)) &&
         insert_row(store, SYSTAB_USERS, user_row(USER_ID_PUBLIC, USER_NAME_PUBLIC, AUTH_GROUP)) &&
         (admin.name == nullptr || write_admin_rows(store, admin)) && write_public_option_rows(store);
}

}  // namespace

int32_t cat_write_new_database_file(const NewDatabaseDesc& desc) {
  if (desc.file == nullptr || desc.file[0] == '\0' || !valid_page_size(desc.page_size) ||
      (desc.stamp & DB_STAMP_ENCRYPTED) != 0)
    return EINVAL;
  const int32_t collation_id = cat_builtin_collation_id(desc.collation);
  if (collation_id < 0) return EINVAL;
  const int32_t status = write_first_pages(desc, int16_t(collation_id));
  if (status != 0 && status != EEXIST) plat_file_unlink(desc.file);
  return status;
}

int32_t cat_create_new_database(const NewDatabaseDesc& desc) {
  if (!valid_admin(desc.admin)) return EINVAL;
  int32_t status = cat_write_new_database_file(desc);
  if (status != 0) return status;
  DatabaseStorage storage;
  DatabaseStorageConfig config;
  config.number = desc.cache_number;
  config.file = desc.file;
  config.catalog = CatalogOpen::CREATE;
  status = db_storage_open(&storage, config);
  if (status != 0) {
    plat_file_unlink(desc.file);
    return status;
  }
  if (!write_initial_rows(&storage.catalog, desc.file, desc.admin)) {
    db_storage_abandon(&storage);
    plat_file_unlink(desc.file);
    return EIO;
  }
  // The clean close: its checkpoint writes the rows and the figures, then the header.
  storage.services.enter_exclusive();
  db_storage_close(&storage, nullptr);
  storage.services.leave_exclusive();
  return 0;
}
