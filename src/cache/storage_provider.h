// The database-file provider interface: the one table of operations through which the
// engine reaches the storage of a database. The built-in provider (kind 0) fills it with
// thin forwarding functions into the cache and row layers (access/builtin_provider.h);
// providers loaded from libraries (kinds 1 and 2, runtime/component_loader.h) fill a table
// of the same layout. The slot order below is the one order every provider and the engine
// agree on: a provider built against this header fills every slot, in this order, and the
// engine calls an operation through the table of the database's provider with the
// operation's own arguments only (the operations take no object: they act on the records
// passed to them, so one provider serves every database).
//
// The first four slots are the component operations (interface query, add a reference,
// release, destroy); the provider operations follow by family. PROV_SLOT_LIST is the list
// of record: the table type, the slot numbers and the slot names are all made from it.
//
// Thread-safety: a table is immutable once its provider is registered; the operations are
// as thread-safe as the routines they forward to. The reference count of a component
// changes atomically.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/component_host.h"

struct DbFileInfo;
struct DbFileSet;
struct DatabaseFile;
struct OsFile;
struct PageHandle;
struct CacheFrame;
class PageBitmap;
class TableStorage;
struct RowLayout;
struct RowStoreDb;
struct RowLocator;
class RowStream;
struct ExprNode;
struct BtreeIndex;
struct LongValueRegistry;
struct TableCheckIndex;
struct StabInstance;
struct RowLock;
struct Connection;
struct TempPageStack;
class StorageProvider;

// A fixed page as the slots hand it over: the frame of a page the cache holds pinned for the
// caller (for update, unless the slot says otherwise). The caller takes the pin over
// (PageWriteGuard(page_cache(), frame), or PageReadGuard for a read pin); a slot that takes a
// fixed page takes its pin. nullptr: no page.
//
// The page-owner record of the page-owner operation.
struct ProviderPageOwner {
  int32_t table_id;      // owning table of a row page below 0xF0000000, else -1
  uint32_t page;         // the page number
  uint32_t attribute;    // 1 when the page's flag 0x200 is clear (the bit reported inverted)
};

// The page-area description (row and index page kinds).
struct ProviderPageArea {
  int32_t table_id;
  uint32_t kind;
  uint32_t bytes;
};

// A row as the row-lock slots name it: its page number in the low word, its slot above.
inline constexpr uint64_t prov_row_key(uint32_t page, uint8_t slot) {
  return uint64_t(page) | (uint64_t(slot) << 32);
}
inline constexpr uint32_t prov_row_key_page(uint64_t key) { return uint32_t(key); }
inline constexpr uint8_t prov_row_key_slot(uint64_t key) { return uint8_t(key >> 32); }

// Visit callback of the row-lock table: continues while it answers non-zero.
using ProviderLockVisit = int (*)(uint8_t database, void* user, uint32_t page, uint32_t slot, uint32_t mode,
                                  uint32_t owner);

// X(name, result type, parameter list). The order is the interface's slot order.
#define PROV_SLOT_LIST(X)                                                                                        \
  /* ---- component operations ---- */                                                                        \
  X(query, ComResult, (StorageProvider * self, const InterfaceId& id, void** out))                             \
  X(add_ref, uint32_t, (StorageProvider * self))                                                               \
  X(release, uint32_t, (StorageProvider * self))                                                               \
  X(destroy, void, (StorageProvider * self, int free_memory))                                                  \
  /* ---- file header ---- */                                                                                  \
  X(hdr_open_main, int32_t,                                                                                    \
    (OsFile * file, DbFileInfo * info, uint8_t * header, bool alternate, bool compressed, const char* key))     \
  X(hdr_read_and_check, int32_t,                                                                               \
    (DbFileInfo * info, uint8_t * header, OsFile * file, uint32_t tag1, uint32_t tag2, bool alternate))        \
  X(hdr_check_and_decode, int32_t, (DbFileInfo * info, uint8_t * header, const char* key))                    \
  X(hdr_ext_option_words, void, (const uint8_t* header, uint32_t* words_out))                                  \
  X(hdr_store, uint8_t*, (const DbFileInfo* info, uint8_t* header, uint32_t value_k, uint16_t value_l))        \
  X(hdr_widen_log_position, uint8_t*, (uint8_t * header))                                                      \
  X(hdr_log_position, uint64_t, (const uint8_t* header))                                                       \
  X(hdr_format_version, uint16_t, (const uint8_t* header))                                                     \
  X(hdr_set_format_version, uint16_t, (uint8_t * header, uint16_t version))                                    \
  X(hdr_feature_test, uint32_t, (const uint8_t* header, uint32_t mask))                                        \
  X(hdr_feature_set, uint8_t*, (uint8_t * header, uint32_t mask))                                              \
  X(hdr_features_clear, uint8_t*, (uint8_t * header, uint32_t mask))                                           \
  X(hdr_write_ext_option_words, void, (uint8_t * header, const uint32_t* words))                               \
  X(hdr_file_word_flag, uint32_t, (const uint8_t* header, uint32_t n))                                         \
  X(hdr_file_word_set_flag, uint8_t*, (uint8_t * header, uint32_t n, int on))                                  \
  X(hdr_file_word_value, uint32_t, (const uint8_t* header, uint32_t n))                                        \
  X(hdr_value_k, uint32_t, (const uint8_t* header))                                                            \
  X(hdr_value_l, uint16_t, (const uint8_t* header))                                                            \
  X(hdr_value_f_get, void, (const uint8_t* header, uint32_t* words_out))                                       \
  X(hdr_value_f_set, void, (uint8_t * header, const uint32_t* words))                                          \
  X(hdr_value_i_get, void, (const uint8_t* header, uint32_t* words_out))                                       \
  X(hdr_value_i_set, void, (uint8_t * header, const uint32_t* words))                                          \
  X(hdr_value_j_get, void, (const uint8_t* header, uint32_t* words_out))                                       \
  X(hdr_value_j_set, void, (uint8_t * header, const uint32_t* words))                                          \
  X(hdr_value_h, uint64_t, (const uint8_t* header))                                                            \
  X(hdr_second_page_count_test, int, (const uint8_t* header, uint32_t count))                                  \
  X(hdr_second_page_count_set, uint8_t*, (uint8_t * header, uint32_t count))                                   \
  X(hdr_names_get, int32_t, (const uint8_t* header, DbFileSet* db, const char** first_out,                     \
                             const char** second_out, PageHandle* names_page))                                 \
  X(hdr_names_set, int32_t, (uint8_t * header, DbFileSet * db, const char* first, const char* second,          \
                             uint8_t* names_page))                                                             \
  X(hdr_set_main_magic, int32_t, (DbFileSet * db, uint32_t magic, uint32_t* old_magic_out))                    \
  X(hdr_store_database_value, int32_t, (DbFileSet * db, uint16_t value))                                       \
  X(hdr_store_value_h, int32_t, (DbFileSet * db, uint32_t low, uint32_t high))                                 \
  X(hdr_clear_chain_links, int32_t, (DbFileSet * db))                                                          \
  X(hdr_value_m_get, int, (DbFileSet * db, uint32_t* out))                                                     \
  X(hdr_value_m_set, int, (DbFileSet * db, uint32_t value))                                                    \
  /* ---- page headers ---- */                                                                                 \
  X(page_header_size, uint32_t, ())                                                                            \
  X(page_area_word, uint16_t, (const uint8_t* page))                                                           \
  X(page_area_end, int32_t, (const uint8_t* page))                                                             \
  X(page_area_add, uint8_t*, (uint8_t * page, int32_t n))                                                      \
  X(page_area_set, uint8_t*, (uint8_t * page, uint16_t value))                                                 \
  X(page_area_reset, uint8_t*, (uint8_t * page))                                                               \
  X(page_next_link, uint32_t, (const uint8_t* page))                                                           \
  X(page_link, void, (uint8_t * page, uint8_t * next_page))                                                    \
  X(page_is, int, (const uint8_t* page, uint16_t type, uint32_t number))                                       \
  X(page_owner_info, void, (const uint8_t* page, ProviderPageOwner* out))                                      \
  X(page_set_owner_table, void, (uint8_t * page, uint32_t table_id))                                           \
  X(page_new_row_header, uint8_t*, (uint8_t * page, uint32_t table_id))                                        \
  X(page_new_special_header, uint8_t*, (uint8_t * page, uint32_t page_size, int clear))                        \
  X(page_area_describe, void, (const uint8_t* page, uint32_t size_value, ProviderPageArea* out))              \
  X(page_read_word, uint32_t, (const uint8_t* at))                                                             \
  X(page_store_word, void, (uint8_t * at, uint32_t value))                                                     \
  X(page_check_counts, int, (const uint8_t* page, uint32_t usable_size, int reading))                          \
  /* ---- database files and pages ---- */                                                                     \
  X(dbf_set_page_size, void, (RowStoreDb * db, uint32_t page_size))                                            \
  X(dbf_open_database_files, int32_t, (DbFileSet * db, const char* name, uint32_t flags, const char* base))    \
  X(dbf_open_file, DatabaseFile*,                                                                              \
    (DbFileSet * db, const char* name, uint32_t n, uint32_t flags, const char* base, int32_t* status))         \
  X(dbf_close_file, void, (DbFileSet * db, uint32_t n, int remove))                                            \
  X(dbf_close_all, void, (DbFileSet * db, int drop))                                                           \
  X(dbf_file_object, DatabaseFile*, (DbFileSet * db, uint32_t n))                                              \
  X(dbf_extend_file, void, (DbFileSet * db, uint32_t n, uint32_t pages))                                       \
  X(dbf_log_file, DatabaseFile*, (DbFileSet * db))                                                             \
  X(dbf_file_exists, int, (DbFileSet * db, uint32_t n))                                                        \
  X(dbf_file_pages, uint32_t, (DbFileSet * db, uint32_t n))                                                    \
  X(dbf_file_name, const char*, (DbFileSet * db, uint32_t n))                                                  \
  X(dbf_file_changed_set, void, (DbFileSet * db, uint32_t n, int on))                                          \
  X(dbf_file_changed_test, int, (DbFileSet * db, uint32_t n))                                                  \
  X(dbf_new_page, CacheFrame*, (uint8_t database, uint32_t page_in_file))                                        \
  X(dbf_new_temp_page, CacheFrame*, (uint8_t database))                                                          \
  X(dbf_free_page_number, void, (uint8_t database, uint32_t page))                                               \
  X(dbf_free_page, void, (CacheFrame * page))                                                                    \
  X(dbf_store_free_page, void, (DatabaseFile * file, uint32_t entry, int keep_in_b))                           \
  X(dbf_free_chain_head, CacheFrame*, (Connection * c, CacheFrame * head))                                      \
  X(dbf_fix_owned, CacheFrame*, (uint8_t database, uint32_t page, int for_update, uint32_t table_id))            \
  X(dbf_checkpoint, int32_t, (DbFileSet * db, const uint64_t* log_position, const uint64_t* undo_chains))      \
  X(dbf_reset_after_restore, int32_t, (DbFileSet * db))                                                        \
  X(dbf_saved_images_start, int32_t, (DbFileSet * db))                                                         \
  X(dbf_saved_images_end, int32_t, (DbFileSet * db))                                                           \
  X(dbf_backup_read_page, int, (DbFileSet * db, uint32_t n, uint32_t index, uint8_t* buffer))                  \
  X(dbf_temp_stack_release, void, (DbFileSet * db, TempPageStack * stack))                                     \
  /* ---- page directories, special pages, stored images ---- */                                               \
  X(dir_create, uint32_t, (uint8_t database, uint32_t page_in_file))                                           \
  X(dir_lookup, uint32_t, (uint8_t database, uint32_t root, uint32_t key))                                     \
  X(dir_set, void, (uint8_t database, uint32_t root, uint32_t key, uint32_t page))                             \
  X(dir_free, void, (uint8_t database, uint32_t root, int free_targets))                                       \
  X(dir_overlay_root, uint32_t, (uint8_t database, uint32_t n, int create))                                    \
  X(image_expand, uint8_t*, (uint8_t * out, const uint8_t* in, const uint8_t* in_end, uint8_t* out_end))       \
  X(image_load, void,                                                                                          \
    (uint32_t page_size, uint8_t * page, uint32_t base, uint32_t length, uint32_t index, int check))           \
  X(page_compact, uint32_t, (uint32_t page_size, uint8_t * page))                                              \
  X(page_uncompact, int, (uint32_t page_size, uint8_t * page))                                                 \
  /* ---- table instances ---- */                                                                              \
  X(tinst_init, void, (StabInstance * inst, TableStorage * ts, const RowLayout* layout, uint32_t object,      \
                       RowLock* lock, RowLock* spare))                                                         \
  X(tinst_release_access_method, void, (StabInstance * inst))                                                  \
  X(tinst_column_value, int, (StabInstance * inst, ExprNode* const* values, uint32_t column))                 \
  X(tinst_position_release, void, (StabInstance * inst))                                                      \
  X(tinst_position_pin_read, PageHandle*, (StabInstance * inst))                                               \
  /* ---- row pages ---- */                                                                                    \
  X(row_read, void, (const RowLocator* row, const TableStorage* ts, const RowLayout* layout,                  \
                     ExprNode* const* dest))                                                                   \
  X(row_insert, void, (RowLocator * out, TableStorage * ts, const RowLayout* layout, ExprNode* const* values)) \
  X(row_update, void, (const RowLocator* row, TableStorage* ts, const RowLayout* layout,                      \
                       ExprNode* const* values))                                                               \
  X(row_delete, void, (const RowLocator* row, TableStorage* ts, const RowLayout* layout, int keep_marked))     \
  X(row_stream_fix, uint32_t, (RowStream * stream))                                                            \
  X(row_stream_unfix, void, (RowStream * stream))                                                              \
  X(row_page_owner, int32_t, (const RowStoreDb* db, uint32_t page))                                            \
  /* ---- table storage ---- */                                                                                \
  X(tstore_create, TableStorage*, (void* heap, RowStoreDb* db, int32_t percent_free))                          \
  X(tstore_destroy, void, (TableStorage * ts))                                                                 \
  X(tstore_check, int, (TableStorage * ts, const RowLayout* layout, const TableCheckIndex* indexes,            \
                        uint32_t count, int mode, const char* name))                                           \
  X(tstore_truncate, int, (TableStorage * ts, const RowLayout* layout, BtreeIndex* const* indexes,             \
                           uint32_t count, int drop_all))                                                      \
  X(tstore_page_bitmap, PageBitmap*, (TableStorage * ts))                                                      \
  X(tstore_is_large, int, (TableStorage * ts))                                                                 \
  /* ---- B-tree indexes ---- */                                                                               \
  X(btree_key_compare, int, (const BtreeIndex* index, const uint8_t* a, uint32_t a_length, const uint8_t* b,  \
                             uint32_t b_length, uint32_t columns))                                             \
  X(btree_page_check, int, (const uint8_t* page, uint32_t page_size, int wide))                                \
  /* ---- estimate caches ---- */                                                                              \
  X(est_open, int32_t, (uint8_t database))                                                                     \
  X(est_close, void, (uint8_t database))                                                                       \
  X(est_save, void, (uint8_t database))                                                                        \
  X(est_reset, int32_t, (uint8_t database))                                                                    \
  X(est_note_column, void, (void* table, uint32_t column, double f, uint32_t extra))                           \
  X(est_note_value, void, (void* column, void* statistics, ExprNode* value, uint32_t op, double f,             \
                           double lower, uint32_t extra))                                                      \
  X(est_note_value2, void, (void* column, void* statistics, ExprNode* value, double f, double lower,           \
                            uint32_t extra))                                                                   \
  X(est_get, double, (void* table, uint32_t column, uint32_t op, ExprNode* value))                             \
  X(est_get2, double, (void* table, uint32_t column, ExprNode* value))                                         \
  X(est_get_column, double, (void* table, uint32_t column))                                                    \
  X(est_threshold, double, (uint8_t database))                                                                 \
  X(est_threshold_for, double, (void* column, ExprNode* value))                                                \
  /* ---- provider row-lock table ---- */                                                                      \
  X(plk_change, uint32_t, (Connection * c, uint64_t key, uint32_t mode_a, uint32_t mode_b, uint32_t* holder))  \
  X(plk_watch, uint32_t, (Connection * c))                                                                     \
  X(plk_watcher, Connection*, (uint8_t database))                                                              \
  X(plk_unwatch, void, (Connection * c))                                                                       \
  X(plk_changed_while_watched, int, (Connection * c, uint64_t key))                                            \
  X(plk_held_mode, uint32_t, (Connection * c, uint64_t key))                                                   \
  X(plk_release_all, void, (Connection * c))                                                                   \
  X(plk_last_change, uint32_t, (uint8_t database, uint64_t key, uint32_t floor))                               \
  X(plk_create, int32_t, (uint8_t database))                                                                   \
  X(plk_destroy, void, (uint8_t database))                                                                     \
  X(plk_visit, void, (uint8_t database, ProviderLockVisit callback, void* user))                               \
  /* ---- file copy and backup ---- */                                                                         \
  X(dbu_decipher_copy, int32_t, (const char* source, const char* key, const char* target))                     \
  X(dbu_compress, int32_t, (const char* source, const char* key, const char* target, uint32_t budget))         \
  X(dbu_expand, int32_t, (const char* source, const char* key, const char* target, uint32_t budget))           \
  X(dbu_create_overlay, int32_t, (const char* overlay, const char* source, const char* overlay_name,           \
                                  const char* key, const char* source_name, const char* second_name))          \
  X(dbu_set_file_name, int32_t, (const char* target, const char* source, const char* name, const char* key))  \
  X(hdr_files_changed, int, (const uint8_t* header, uint32_t* date_out, int except_log))                       \
  X(hdr_clear_names, int32_t, (uint8_t * header, DbFileSet * db))                                              \
  X(dbu_read_page, int, (OsFile * file, uint8_t * buffer, uint32_t index, const DbFileInfo* info, int flag))   \
  X(dbu_write_page, int, (OsFile * file, uint8_t * page, uint32_t index, const DbFileInfo* info, int flag))    \
  /* ---- page bitmaps ---- */                                                                                 \
  X(pbm_create, PageBitmap*, (uint32_t page_size, uint32_t base_page, uint8_t database))                       \
  X(pbm_destroy, void, (PageBitmap * bitmap))                                                                  \
  X(pbm_next, uint32_t, (PageBitmap * bitmap, uint32_t page))                                                  \
  X(pbm_prev, uint32_t, (PageBitmap * bitmap, uint32_t page))                                                  \
  X(pbm_test, int, (PageBitmap * bitmap, uint32_t page))                                                       \
  X(pbm_set, void, (PageBitmap * bitmap, uint32_t page))                                                       \
  X(pbm_clear, void, (PageBitmap * bitmap, uint32_t page))                                                     \
  X(pbm_table_is_large, int, (TableStorage * ts))                                                              \
  /* ---- constants ---- */                                                                                    \
  X(const_long_value_limit, uint32_t, ())                                                                      \
  X(const_seven, uint32_t, ())                                                                                 \
  /* ---- long-value chain registry ---- */                                                                    \
  X(lv_registry_create, LongValueRegistry*, ())                                                                \
  X(lv_registry_free, void, (LongValueRegistry * registry))                                                    \
  /* ---- misc ---- */                                                                                         \
  X(free_block_list, void, (void* first, size_t next_offset))

// The interface table: one function pointer per slot, in slot order.
struct ProviderOps {
#define PROV_DECLARE_SLOT(name, result, params) result(*name) params;
  PROV_SLOT_LIST(PROV_DECLARE_SLOT)
#undef PROV_DECLARE_SLOT
};

enum ProviderSlot : uint32_t {
#define PROV_SLOT_ENUM(name, result, params) PROV_SLOT_##name,
  PROV_SLOT_LIST(PROV_SLOT_ENUM)
#undef PROV_SLOT_ENUM
      PROV_SLOT_COUNT
};

static_assert(sizeof(ProviderOps) == PROV_SLOT_COUNT * sizeof(void (*)()),
              "the interface table is exactly one pointer per slot");

// The slot's name as written in PROV_SLOT_LIST; nullptr beyond the table.
const char* prov_slot_name(uint32_t slot);
// The function in slot `slot` of a table, as an untyped pointer (for tables of slots).
inline void (*prov_slot_function(const ProviderOps* ops, uint32_t slot))() {
  return reinterpret_cast<void (*const*)()>(ops)[slot];
}

// Interface id of the provider interface.
inline constexpr InterfaceId IID_STORAGE_PROVIDER = {{0x524F574Eu, 0x0010u, 0x2600u, 0x1u, 0x0u}};

// A provider as the engine holds it: a component object whose first field after the
// COM operations is its interface table. The COM operations reach slots 0 to 2, so the host
// (which holds providers as ComObjects) and the engine (which calls `ops`) meet one object.
class StorageProvider : public ComObject {
 public:
  explicit StorageProvider(const ProviderOps* table) : ops(table) {}
  ComResult query_interface(const InterfaceId& id, void** out) override { return ops->query(this, id, out); }
  uint32_t add_ref() override { return ops->add_ref(this); }
  uint32_t release() override { return ops->release(this); }

  const ProviderOps* ops;

 protected:
  ~StorageProvider() = default;
};

// The component object of a provider: the interface, its reference count (starts at 0) and
// the two values the host passed to the factory, kept for the host's registration call.
class ProviderComponent : public StorageProvider {
 public:
  explicit ProviderComponent(const ProviderOps* table) : StorageProvider(table) {}
  std::atomic<int32_t> ref_count{0};
  uintptr_t host_value1 = 0;  // 32-bit in the stored form; a pointer-sized word here
  uint16_t host_value2 = 0;
};

// The provider of a database's cache number: the one set with prov_set_database_provider,
// else the built-in provider once its factory ran; nullptr when neither.
StorageProvider* prov_of_database(uint8_t database);
void prov_set_database_provider(uint8_t database, StorageProvider* provider);
// The first built-in provider registered (set by its factory, cleared at its destroy).
extern std::atomic<StorageProvider*> g_builtin_provider;

// ---- services the built-in provider forwards to ----------------------------------------
// Three families of the interface are built by modules of their own: the row-lock table of
// the provider, the estimate caches and the file copy utilities. Each installs its service
// at start-up; until then the slots answer "not available" (internal error row 291) with
// their failure value (0, -1.0, or DBFILE_NOT_AVAILABLE for statuses).

class ProviderRowLockService {
 public:
  virtual uint32_t change(Connection* c, uint64_t key, uint32_t mode_a, uint32_t mode_b, uint32_t* holder) = 0;
  virtual uint32_t watch(Connection* c) = 0;
  virtual Connection* watcher(uint8_t database) = 0;
  virtual void unwatch(Connection* c) = 0;
  virtual int changed_while_watched(Connection* c, uint64_t key) = 0;
  virtual uint32_t held_mode(Connection* c, uint64_t key) = 0;
  virtual void release_all(Connection* c) = 0;
  virtual uint32_t last_change(uint8_t database, uint64_t key, uint32_t floor) = 0;
  virtual int32_t create(uint8_t database) = 0;
  virtual void destroy(uint8_t database) = 0;
  virtual void visit(uint8_t database, ProviderLockVisit callback, void* user) = 0;

 protected:
  ~ProviderRowLockService() = default;
};

class ProviderEstimateService {
 public:
  virtual int32_t open(uint8_t database) = 0;
  virtual void close(uint8_t database) = 0;
  virtual void save(uint8_t database) = 0;
  virtual int32_t reset(uint8_t database) = 0;
  virtual void note_column(void* table, uint32_t column, double f, uint32_t extra) = 0;
  virtual void note_value(void* column, void* statistics, ExprNode* value, uint32_t op, double f, double lower,
                          uint32_t extra) = 0;
  virtual void note_value2(void* column, void* statistics, ExprNode* value, double f, double lower,
                           uint32_t extra) = 0;
  virtual double get(void* table, uint32_t column, uint32_t op, ExprNode* value) = 0;
  virtual double get2(void* table, uint32_t column, ExprNode* value) = 0;
  virtual double get_column(void* table, uint32_t column) = 0;
  virtual double threshold(uint8_t database) = 0;
  virtual double threshold_for(void* column, ExprNode* value) = 0;

 protected:
  ~ProviderEstimateService() = default;
};

class ProviderFileUtilityService {
 public:
  virtual int32_t decipher_copy(const char* source, const char* key, const char* target) = 0;
  virtual int32_t compress(const char* source, const char* key, const char* target, uint32_t budget) = 0;
  virtual int32_t expand(const char* source, const char* key, const char* target, uint32_t budget) = 0;
  virtual int32_t create_overlay(const char* overlay, const char* source, const char* overlay_name,
                                 const char* key, const char* source_name, const char* second_name) = 0;
  virtual int32_t set_file_name(const char* target, const char* source, const char* name, const char* key) = 0;
  virtual int files_changed(const uint8_t* header, uint32_t* date_out, int except_log) = 0;
  virtual int32_t clear_names(uint8_t* header, DbFileSet* db) = 0;

 protected:
  ~ProviderFileUtilityService() = default;
};

// nullptr uninstalls. Installed once at start-up, before databases open.
void prov_install_row_lock_service(ProviderRowLockService* service);
void prov_install_estimate_service(ProviderEstimateService* service);
void prov_install_file_utility_service(ProviderFileUtilityService* service);
ProviderRowLockService* prov_row_lock_service();
ProviderEstimateService* prov_estimate_service();
ProviderFileUtilityService* prov_file_utility_service();
