// The database collation's set-up from the catalog and the collation-aware text routines.
#include "catalog/database_collation.h"

#include <langinfo.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <strings.h>

#include "catalog/builtin_collations.h"
#include "catalog/catalog_row.h"
#include "catalog/database_flags.h"
#include "catalog/database_header.h"
#include "catalog/database_object.h"
#include "catalog/system_tables.h"
#include "catalog/table_row_access.h"
#include "runtime/engine_heap.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/heap_tags.h"
#include "runtime/names.h"
#include "runtime/database_services.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "runtime/task_gate.h"
#include "values/charset_registry.h"
#include "values/collation.h"
#include "values/expr_node.h"
#include "values/string_values.h"
#include "values/type_descriptor.h"
#include "values/value_buffer.h"

namespace {

// Null stands for record_collation_id_in_header, which db_set_collation puts in its place at the
// moment of use. Being atomic, it can be replaced while another task is setting a collation.
std::atomic<CollationIdRecorder> g_collation_id_recorder{nullptr};

// The id kept in the database's main header, written and synced before the collation
// changes. A database without a header file (the built-in one) keeps it in memory only; a
// read-only database refuses the change (121) rather than lose it at its next open.
bool record_collation_id_in_header(Database* db, int16_t collation_id) {
  if (db_store_collation_id(db, collation_id)) return true;
  int16_t kept = 0;
  // The read only tells two refusals apart, and the value read is not used. If no id can be read
  // either, there is no header to keep it in and the change goes on in memory; if one can be read,
  // the header exists but did not take the new id.
  if (!db_read_collation_id(db, &kept)) return true;
  err_raise(ERR_DATABASE_READ_ONLY);
  return false;
}

// The collation the text routines use when the caller gives none.
const Collation* text_collation(const Collation* given) {
  if (given != nullptr) return given;
  Database* db = db_current();
  return db != nullptr ? db->collation : nullptr;
}

// Labels compare as names do in the database (ASCII case without a collation).
bool same_label(const Database* db, const char* a, const char* b) {
  // The comparison uses the collation loaded at the time of the call, so a lookup made by
  // db_set_collation follows the rules of the collation about to be replaced.
  if (db != nullptr && db->collation != nullptr) return cset_compare_names(a, b, db->collation) == 0;
  return strcasecmp(a, b) == 0;
}

// A cell's text as a terminated copy into a buffer of `size` bytes (cut to fit).
void copy_label_cell(const CatalogRow& row, uint32_t i, char* buffer, size_t size) {
  uint32_t n = 0;
  const char* text = row.text(i, &n);
  // `size` must be at least 1, since size - 1 would wrap at 0. A null cell gives an empty string.
  // With a buffer of 8 and a text of 12 bytes, k is 7 and the terminator goes to buffer[7].
  const size_t k = text == nullptr ? 0 : std::min<size_t>(n, size - 1);
  if (k > 0) std::memcpy(buffer, text, k);
  buffer[k] = 0;
}

// The database's exclusive section for a scope (nesting kept).
class CollationExclusiveScope {
 public:
  // The task is looked up once and kept, so the destructor leaves the section for the same task
  // that entered it. Code running without a task enters nothing and leaves nothing.
  CollationExclusiveScope() : task_(thr_current_task()) {
    if (task_ != nullptr) sched_enter_engine(task_, 0, 0);
  }
  ~CollationExclusiveScope() {
    if (task_ != nullptr) sched_leave_engine(task_);
  }
  // A copy would leave the section a second time for a single entry.
  CollationExclusiveScope(const CollationExclusiveScope&) = delete;
  CollationExclusiveScope& operator=(const CollationExclusiveScope&) = delete;

 private:
  TaskContext* task_;
};

bool is_builtin_database(const Database* db) {
  return (db->run_flags.load(std::memory_order_relaxed) & DBRUN_NO_FILE) != 0;
}

}  // namespace

uint32_t db_collation_image_size(const Database* db) {
  // The boundary matches db_apply_collation: format 10 still reads the short image, format 11 the
  // long one.
  return db->dictionary.format_version < 11 ? uint32_t(CPT_SHORT_IMAGE_SIZE) : uint32_t(CPT_IMAGE_SIZE);
}

bool db_collation_label(Database* db, int32_t collation_id, char* buffer, size_t length) {
  // This guards the write to buffer[0] as well as the size - 1 inside copy_label_cell.
  if (length == 0) return false;
  buffer[0] = 0;
  CatalogCursor cursor(db, SYSTAB_COLLATIONS);
  if (!cursor) return false;
  // The key on column 0 limits the cursor to the row of this id. The caller passes the positive
  // id, as the sign only marks the variant in the database header.
  tcur_key_value(cursor.get(), 0, collation_id);
  CatalogRow row;
  CatalogRowId at;
  if (tcur_fetch_row(cursor.get(), &row, &at) != 1) return false;
  copy_label_cell(row, 1, buffer, length);
  return true;
}

bool db_read_collation_row(Database* db, uint8_t* out, size_t length, const char* name, int32_t* id_out) {
  CatalogCursor cursor(db, SYSTAB_COLLATIONS);
  if (!cursor) return false;
  // Without a name the cursor is keyed by the id with its sign removed, so a header id of -5 looks
  // for row 5. With a name no key is set and the loop below goes through the rows comparing
  // labels.
  if (name == nullptr) tcur_key_value(cursor.get(), 0, db->header.collation_id < 0 ? -db->header.collation_id
                                                                                    : db->header.collation_id);
  CatalogRow row;
  CatalogRowId at;
  while (tcur_fetch_row(cursor.get(), &row, &at) == 1) {
    if (name != nullptr) {
      char label[CAT_COLLATION_LABEL_MAX + 1];
      copy_label_cell(row, 1, label, sizeof label);
      if (!same_label(db, label, name)) continue;
    }
    uint32_t n = 0;
    const char* image = row.text(3, &n);
    // The first matching row decides. If its image is absent or too short the search ends here,
    // without trying later rows, and `out` and `id_out` stay untouched.
    if (image == nullptr || n < length) return false;
    // A longer stored image is accepted and only its first `length` bytes are taken.
    std::memcpy(out, image, length);
    if (id_out != nullptr) *id_out = int32_t(row.number(0));
    return true;
  }
  return false;
}

bool db_apply_collation(Database* db, const uint8_t* image) {
  if (db->collation == nullptr) return false;
  // Held until the return, so the maps, the case table copy and the name hashes change together as
  // far as other tasks of the database can see.
  CollationExclusiveScope exclusive;
  const uint16_t format = db->dictionary.format_version;
  Collation* c = db->collation;
  if (format > 10) {
    cpt_load_image(c, image, true);
  } else if (format < 9) {
    // The oldest images choose their case variant by header flag 0x2 or a negative id.
    const bool variant = (db->header.header_flags & 0x2) != 0 || db->header.collation_id < 0;
    // For format 8 with collation id -3, `variant` is true and the loader gets false. Because the
    // sign is read from the header here, the header id must already be the new one when this runs.
    cpt_load_short_image(c, image, !variant);
  } else {
    cpt_load_short_image(c, image, true);
  }
  // The copy has to follow the load, which is what fills upper_map; copied earlier, the block
  // would keep the previous collation's case mapping.
  if (db->case_table_block != nullptr) std::memcpy(db->case_table_block, c->upper_map, DB_CASE_TABLE_BYTES);
  // Names interned under the old collation sit where its hash put them, so lookups under the new
  // one could miss them without a rehash. Before names_ready is set there is no table to rebuild.
  if (db->names_ready) name_table_rehash(&db->names);
  return true;
}

bool db_load_collation_names(Database* db) {
  // A database without a collation object has nothing to name, which counts as success.
  if (db->collation == nullptr) return true;
  char label[CAT_COLLATION_LABEL_MAX + 1] = {};
  if (db->header.collation_id == 0) {
    std::snprintf(label, sizeof label, "%s", CAT_DEFAULT_COLLATION_LABEL);
  } else {
    const int32_t id = db->header.collation_id < 0 ? -db->header.collation_id : db->header.collation_id;
    // An id without a row leaves the present texts in place; this is not reported as a failure.
    if (!db_collation_label(db, id, label, sizeof label)) return true;
  }
  const char* texts[5] = {};
  size_t lengths[5] = {};
  if (db->dictionary.format_version < 37 || is_builtin_database(db)) {
    texts[0] = label;
    lengths[0] = std::strlen(label);
    // The label itself is tried as a character-set name first. An entry numbered 0 counts as
    // unknown, and then the locale table is asked for the character set belonging to that label.
    const CharsetEntry* entry = cset_process_registry()->find_charset(label);
    const char* charset = entry != nullptr && cset_number(entry) != 0 ? entry->name : cset_locale_charset_name(label);
    texts[1] = charset;
    // The character set may still be null here, so its length is taken only when there is one.
    // Texts 2 to 4 stay null with length 0.
    lengths[1] = charset != nullptr ? std::strlen(charset) : 0;
    return cpt_set_texts(db->collation, texts, lengths);
  }
  // Remembered so that the clear below removes only an error raised by opening the cursor, never
  // one the caller already had pending.
  const bool was_pending = err_pending();
  CatalogCursor cursor(db, SYSTAB_COLLATION_TEXTS);
  if (!cursor) {
    // A catalog made before the table existed: the collation keeps its texts.
    if (!was_pending) err_clear();
    return true;
  }
  CatalogRow row;
  CatalogRowId at;
  while (tcur_fetch_row(cursor.get(), &row, &at) == 1) {
    char row_label[CAT_COLLATION_LABEL_MAX + 1];
    copy_label_cell(row, 0, row_label, sizeof row_label);
    if (!same_label(db, row_label, label)) continue;
    // Columns 0, 2, 3, 4 and 5 are the five texts.
    const uint32_t columns[5] = {0, 2, 3, 4, 5};
    for (int i = 0; i < 5; ++i) {
      uint32_t n = 0;
      texts[i] = row.text(columns[i], &n);
      lengths[i] = n;
    }
    // The texts are handed over while the cursor still stands on the row, because the pointers
    // came from its cells. The first row with the label is the only one used.
    return cpt_set_texts(db->collation, texts, lengths);
  }
  return true;
}

namespace {

// A shipped collation (builtin_collations.h) applied and named, for an id or label that
// table 14 has no row of. False only when memory ran out.
bool apply_shipped_collation(Database* db, const BuiltinCollation* shipped) {
  uint8_t image[CPT_IMAGE_SIZE];
  shipped->build_image(image);
  if (!db_apply_collation(db, image)) return false;
  const char* texts[5] = {shipped->label, shipped->charset, shipped->description, shipped->sort_order,
                          shipped->case_rule};
  size_t lengths[5];
  // All five strings of a shipped collation must be non-null, as strlen is taken of each; in table
  // rows, by contrast, a cell may be absent.
  for (int i = 0; i < 5; ++i) lengths[i] = std::strlen(texts[i]);
  return cpt_set_texts(db->collation, texts, lengths);
}

}  // namespace

bool db_open_collation(Database* db) {
  // The id the file keeps (0 in files made before it was kept); without a header file the
  // database keeps the id it was started with.
  int16_t kept = 0;
  // Done before the check for a collation object, so the header record gets the stored id even
  // when there are no tables to load.
  if (db_read_collation_id(db, &kept)) db->header.collation_id = kept;
  if (db->collation == nullptr) return true;
  if (db->header.collation_id != 0) {
    const bool was_pending = err_pending();
    uint8_t image[CPT_IMAGE_SIZE];
    if (db_read_collation_row(db, image, db_collation_image_size(db), nullptr, nullptr)) {
      // The result can be ignored: db_apply_collation fails only without a collation object, and
      // that case has already returned.
      db_apply_collation(db, image);
    } else {
      // A missing table or row is expected here, so its error is dropped, unless an error was
      // pending before the read.
      if (!was_pending) err_clear();
      // No row (or no table) for the id: a shipped collation of that id, else the default.
      const int32_t id = db->header.collation_id < 0 ? -db->header.collation_id : db->header.collation_id;
      // A shipped collation brings its own texts, so this path returns without
      // db_load_collation_names. If none has the id, control falls through and the tables stay as
      // they were.
      if (const BuiltinCollation* shipped = cat_builtin_collation_by_id(id); shipped != nullptr)
        return apply_shipped_collation(db, shipped);
    }
  }
  return db_load_collation_names(db);
}

void db_set_collation_id_recorder(CollationIdRecorder recorder) {
  // The release store pairs with the acquire load in db_set_collation, so whatever the installer
  // prepared beforehand is visible to the task that calls the recorder.
  g_collation_id_recorder.store(recorder, std::memory_order_release);
}

uint32_t db_set_collation(Database* db, const char* source) {
  const char* name = source != nullptr ? source : "";
  uint8_t image[CPT_IMAGE_SIZE];
  int32_t id = 0;
  const BuiltinCollation* shipped = nullptr;
  const bool was_pending = err_pending();
  if (!db_read_collation_row(db, image, CPT_IMAGE_SIZE, name, &id)) {
    // No row of that label: a shipped collation of it, else unknown.
    shipped = was_pending ? nullptr : cat_builtin_collation_by_label(name);
    // With an error pending on entry, no shipped collation is tried and that error's number is
    // returned. An error raised by the read itself is likewise kept in preference to the
    // unknown-collation one.
    if (shipped == nullptr) {
      if (!err_pending()) err_raise1(ERR_UNKNOWN_COLLATION, name);
      return err_current_number();
    }
    // Only an error of the failed row read can be pending here, since a shipped collation is
    // looked up only when none was pending on entry.
    err_clear();
    id = shipped->id;
    shipped->build_image(image);
  }
  // The sign carries the variant choice: a row id of 7 is stored as -7 for the variant label and
  // as 7 for any other. Readers of the tables take the absolute value again.
  const int16_t stored = int16_t(same_label(db, name, CAT_VARIANT_COLLATION_LABEL) ? -id : id);
  CollationIdRecorder recorder = g_collation_id_recorder.load(std::memory_order_acquire);
  if (recorder == nullptr) recorder = record_collation_id_in_header;
  // A recorder may refuse without raising an error; the caller then gets ERR_FATAL, so a refusal
  // is not mistaken for success.
  if (!recorder(db, stored)) return err_pending() ? err_current_number() : uint32_t(ERR_FATAL);
  // Must come after the recorder has agreed and before the collation is applied, because
  // db_apply_collation and db_load_collation_names both read the id from the header.
  db->header.collation_id = stored;
  if (shipped != nullptr ? !apply_shipped_collation(db, shipped)
                         : (!db_apply_collation(db, image) || !db_load_collation_names(db))) {
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    return err_current_number();
  }
  return ERR_SUCCESS;
}

void db_charset_name(Database* db, char* buffer, size_t size) {
  if (size == 0) return;
  buffer[0] = 0;
  CharsetRegistry* registry = cset_process_registry();
  const char* os_name = nl_langinfo(CODESET);
  const CharsetEntry* entry = os_name != nullptr ? registry->find_charset(os_name) : nullptr;
  const char* name = nullptr;
  // An operating system name that the registry lists under number 0 is passed over like an unknown
  // one, and the choice moves on to the collation's text.
  if (entry != nullptr && cset_number(entry) != 0) {
    name = entry->name;
  } else if (db != nullptr && db->collation != nullptr && db->collation->texts[1] != nullptr &&
             db->collation->texts[1][0] != 0) {
    name = db->collation->texts[1];
  } else if (const LocaleEntry* locale = cset_default_locale(); locale != nullptr) {
    const CharsetEntry* fallback = cset_entry(locale->charset);
    name = fallback != nullptr ? fallback->name : nullptr;
  }
  // A name longer than the buffer is cut and still terminated. If no source gave a name, the
  // buffer keeps the empty string set at the start.
  if (name != nullptr) std::snprintf(buffer, size, "%s", name);
}

uint32_t text_char_length(const ExprNode* value, const Collation* collation) {
  // The order of the tests matters: the descriptor is checked for null before its class flags are
  // read, and the value pointer before val_buffer is used.
  if (value == nullptr || (value->flags & EXPR_NULL) != 0 || value->type.descriptor == nullptr ||
      (value->type.descriptor->class_flags() & TYPE_CLASS_STRING) == 0 || value->value.ptr == nullptr)
    return 0;
  return vbuf_char_count(val_buffer(value), text_collation(collation));
}

char* value_to_text(const ExprNode* value, uint32_t max_length) {
  if (value == nullptr || (value->flags & EXPR_NULL) != 0 || value->type.descriptor == nullptr ||
      (value->type.descriptor->class_flags() & TYPE_CLASS_STRING) == 0 || value->value.ptr == nullptr)
    return nullptr;
  ValueBufferCore* buffer = val_buffer(value);
  const uint32_t n = std::min(buffer->length, max_length);
  // Widening to size_t before adding 1 for the terminator keeps the sum from wrapping to 0 when n
  // is the largest 32-bit value.
  auto* text = static_cast<char*>(heap_alloc(nullptr, HEAP_TAG_VALUE_BUFFER, size_t(n) + 1));
  if (text == nullptr) {
    err_raise(ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  const uint32_t copied = n == 0 ? 0 : buffer->copy_out(text, n);
  // The terminator goes after the bytes copy_out reports, which need not be n. An empty string
  // value gives an allocated empty text, whereas NULL gives a null pointer.
  text[copied] = 0;
  return text;
}

char* value_to_text_limited(Database* db, const ExprNode* value) {
  // One byte is left for the terminator: a largest block of 4096 gives a limit of 4095 and an
  // allocation of 4096. With no database or no known block size the limit is 0, and a string value
  // comes back as an empty text.
  const uint32_t limit = db != nullptr && db->max_block_size > 0 ? db->max_block_size - 1 : 0;
  return value_to_text(value, limit);
}

int text_similarity(const uint8_t* a, size_t a_length, const uint8_t* b, size_t b_length,
                    const Collation* collation) {
  return coll_similarity(a, a + a_length, b, b + b_length, text_collation(collation));
}

uint16_t text_soundex(const uint8_t* text, size_t length, const Collation* collation) {
  return coll_soundex(text, length, text_collation(collation));
}

int text_difference(const uint8_t* a, size_t a_length, const uint8_t* b, size_t b_length,
                    const Collation* collation) {
  // Resolved once, so both codes are computed under the same collation.
  const Collation* c = text_collation(collation);
  return coll_soundex_difference(coll_soundex(a, a_length, c), coll_soundex(b, b_length, c));
}
