// Option sets: construction, copy on write, release and the text form of values.
#include "catalog/option_set.h"

#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "catalog/database_object.h"
#include "catalog/option_settings.h"
#include "runtime/connection_services.h"
#include "runtime/database_services.h"
#include "runtime/date_time.h"
#include "runtime/memory.h"
#include "runtime/names.h"

namespace {

// Value words are 64 bits wide and hold either a number or an address. These casts are valid only
// after the descriptor's type has shown which it is, since the word itself carries no mark.
InternedName* as_name(uint64_t word) { return reinterpret_cast<InternedName*>(static_cast<uintptr_t>(word)); }
OptionCounterBlock* as_block(uint64_t word) {
  return reinterpret_cast<OptionCounterBlock*>(static_cast<uintptr_t>(word));
}

// Counter blocks may be shared by sets of several tasks (a copy of a shared set takes a
// reference while another task copies the same set): their count changes atomically.
void block_add_ref(OptionCounterBlock* b) {
  // Relaxed order is enough because whoever adds a reference already holds one or copies from a
  // set that does, so the block cannot vanish meanwhile.
  __atomic_fetch_add(&b->count, 1, __ATOMIC_RELAXED);
}
// The decrement answers the new count, so 0 means the last reference is gone. Acquire-release
// order makes the other holders' earlier accesses complete before the block is freed.
void block_release(OptionCounterBlock* b) {
  if (__atomic_sub_fetch(&b->count, 1, __ATOMIC_ACQ_REL) == 0) mem_free(b);
}

// Takes one reference for a stored value word, chosen by the option's type. Number and keyword
// types fall through untouched, and a zero word is a null name or block with nothing to count.
void value_add_ref(uint32_t type, uint64_t word) {
  if (word == 0) return;
  if (opttype_holds_name(type)) {
    name_add_ref(as_name(word));
  } else if (type == OPTTYPE_COUNTER) {
    block_add_ref(as_block(word));
  }
}

// Mirror of value_add_ref. Both must be called with the same type for a word, or a number would be
// treated as an address or a reference would never be dropped.
void value_release(uint32_t type, uint64_t word) {
  if (word == 0) return;
  if (opttype_holds_name(type)) {
    name_release(as_name(word));
  } else if (type == OPTTYPE_COUNTER) {
    block_release(as_block(word));
  }
}

// Answers the extension's descriptor array with its length in *count. Without a database or an
// extension the answer is null and *count is 0, so callers can bound their loops by the count
// alone.
const OptionDescriptor* defined_descriptors(const Database* db, uint32_t* count) {
  OptionExtension* ext = db == nullptr ? nullptr : db_option_extension(db);
  if (ext == nullptr) {
    *count = 0;
    return nullptr;
  }
  *count = ext->count();
  return ext->descriptors();
}

// Passes both value arrays to the extension after a change. A set without database-defined values
// is not announced, even if a built-in option changed.
void tell_extension(OptionSet* set, Connection* connection) {
  OptionExtension* ext = set->database == nullptr ? nullptr : db_option_extension(set->database);
  if (ext != nullptr && set->defined != nullptr) ext->values_changed(connection, set->builtin, set->defined);
}

Connection* current_connection() {
  TaskContext* task = thr_current_task();
  return task == nullptr ? nullptr : task->connection;
}

// Integer division drops odd seconds: an offset of 19800 seconds gives 330 minutes, and one of
// -12600 gives -210.
int32_t local_offset_minutes() { return date_utc_offset_seconds() / 60; }

// Copies at most size - 1 bytes and terminates.
void copy_cut(const char* text, char* buffer, size_t size) {
  // A size of 0 leaves no room even for the terminator, so nothing is written. Null text gives an
  // empty string. With size 4, "Default" becomes "Def".
  if (size == 0) return;
  size_t n = text == nullptr ? 0 : std::strlen(text);
  if (n > size - 1) n = size - 1;
  if (n > 0) std::memcpy(buffer, text, n);
  buffer[n] = '\0';
}

}  // namespace

// ---- Construction ----------------------------------------------------------------------

uint64_t dbopt_default_value(const OptionDescriptor* d, int, bool database_defined, Database* database) {
  // Text defaults are stored as plain characters and must be interned before they can be a value
  // word. Without a database there is no name table, so the value is null. The index parameter is
  // not used.
  if (opttype_holds_name(d->type)) {
    if (d->default_value == 0 || database == nullptr) return 0;
    const char* text = reinterpret_cast<const char*>(d->default_value);
    NameTable* names = db_name_table(database);
    if (names == nullptr) return 0;
    size_t length = d->default_length;
    // The fixed length applies to built-in options only, such as 10 bytes for the date format;
    // strlen would stop at a zero byte inside such a text. Database-defined options, and built-in
    // ones with length 0, need terminated text.
    if (database_defined || length == 0) length = std::strlen(text);
    return reinterpret_cast<uintptr_t>(name_table_intern(names, text, length));
  }
  if (d->type == OPTTYPE_COUNTER) {
    // The set shares the descriptor's own block and adds its count to the descriptor's, so
    // releasing the set brings the count back to where it was and never to 0.
    if (d->default_value != 0) block_add_ref(as_block(d->default_value));
    return d->default_value;
  }
  return d->default_value;
}

// Fills the built-in values first, then allocates the database-defined ones. On failure the
// built-in values already hold references, so the caller must still run dbopt_set_release.
bool dbopt_set_init(OptionSet* set, Database* database) {
  set->refs.store(1, std::memory_order_relaxed);
  set->tz_offset_minutes = local_offset_minutes();
  set->database = database;
  set->defined = nullptr;
  set->defined_count = 0;
  for (int i = 0; i < BUILTIN_OPTION_COUNT; ++i) {
    set->builtin[i] = OptionValue{dbopt_default_value(&g_option_descriptors[i], i, false, database), OPTLEVEL_DEFAULT, 0};
  }
  uint32_t count = 0;
  const OptionDescriptor* defined = defined_descriptors(database, &count);
  if (defined == nullptr || count == 0) return true;
  set->defined = static_cast<OptionValue*>(mem_alloc(sizeof(OptionValue) * count));
  if (set->defined == nullptr) return false;
  // The count is set only once the array exists, so a set never claims more entries than it has.
  set->defined_count = count;
  for (uint32_t i = 0; i < count; ++i)
    set->defined[i] = OptionValue{dbopt_default_value(&defined[i], static_cast<int>(i), true, database), OPTLEVEL_DEFAULT, 0};
  return true;
}

// Builds the new set completely and tells the extension before touching *slot. A failure therefore
// leaves the old set in place, and the old set is dropped only after the slot has stopped pointing
// to it.
bool dbopt_set_create(OptionSet** slot, Database* database, Connection* connection, bool notify) {
  auto* set = static_cast<OptionSet*>(mem_alloc(sizeof(OptionSet)));
  if (set == nullptr) return false;
  new (set) OptionSet();
  if (!dbopt_set_init(set, database)) {
    dbopt_set_release(set);
    mem_free(set);
    return false;
  }
  if (notify) tell_extension(set, connection);
  OptionSet* old = *slot;
  *slot = set;
  dbopt_set_drop(old);
  return true;
}

// The only step that can fail, the array allocation, comes before any reference is taken. After a
// false result the caller just frees the memory and must not release values.
bool dbopt_set_copy(OptionSet* copy, const OptionSet* source) {
  copy->refs.store(1, std::memory_order_relaxed);
  copy->tz_offset_minutes = source->tz_offset_minutes;
  copy->database = source->database;
  copy->defined = nullptr;
  copy->defined_count = 0;
  if (source->defined != nullptr && source->defined_count > 0) {
    copy->defined = static_cast<OptionValue*>(mem_alloc(sizeof(OptionValue) * source->defined_count));
    if (copy->defined == nullptr) return false;
  }
  for (int i = 0; i < BUILTIN_OPTION_COUNT; ++i) {
    copy->builtin[i] = source->builtin[i];
    // The copied word is a second holder of the same name or block, so it needs its own reference;
    // otherwise releasing either set would free a value the other still uses.
    value_add_ref(g_option_descriptors[i].type, copy->builtin[i].word);
  }
  if (copy->defined != nullptr) {
    uint32_t count = 0;
    const OptionDescriptor* defined = defined_descriptors(source->database, &count);
    copy->defined_count = source->defined_count;
    for (uint32_t i = 0; i < source->defined_count; ++i) {
      copy->defined[i] = source->defined[i];
      // References are taken only for entries that have a descriptor, since the type comes from
      // there. dbopt_set_release applies the same bound, which keeps the counts balanced.
      if (defined != nullptr && i < count) value_add_ref(defined[i].type, copy->defined[i].word);
    }
  }
  return true;
}

void dbopt_set_assign(OptionSet** slot, OptionSet* const* source_slot) {
  OptionSet* source = *source_slot;
  // The new reference is taken before the old set is dropped. If both slots already share one set,
  // its count goes from 1 to 2 and back instead of reaching 0 in between.
  if (source != nullptr) source->refs.fetch_add(1, std::memory_order_relaxed);
  OptionSet* old = *slot;
  // The extension is told only when one set replaces another, not when an empty slot receives its
  // first set or when the slot is cleared.
  if (old != nullptr && source != nullptr) tell_extension(source, current_connection());
  *slot = source;
  dbopt_set_drop(old);
}

void dbopt_set_release(OptionSet* set) {
  for (int i = 0; i < BUILTIN_OPTION_COUNT; ++i) {
    value_release(g_option_descriptors[i].type, set->builtin[i].word);
    // Zeroing the word makes a repeated release harmless, as value_release ignores 0.
    set->builtin[i].word = 0;
  }
  if (set->defined != nullptr) {
    uint32_t count = 0;
    // The types of database-defined values come from the database's extension, so a set must be
    // released while its database and that extension can still be reached.
    const OptionDescriptor* defined = defined_descriptors(set->database, &count);
    for (uint32_t i = 0; i < set->defined_count && defined != nullptr && i < count; ++i)
      value_release(defined[i].type, set->defined[i].word);
    mem_free(set->defined);
    set->defined = nullptr;
    set->defined_count = 0;
  }
}

void dbopt_set_drop(OptionSet* set) {
  if (set == nullptr) return;
  // fetch_sub answers the count before the decrement, so 1 here means this was the last holder.
  // Any other answer leaves the set to the remaining holders.
  if (set->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  dbopt_set_release(set);
  set->~OptionSet();
  mem_free(set);
}

// ---- Values -----------------------------------------------------------------------------

OptionValue* dbopt_value_slot(OptionSet* set, int n) {
  // Negative numbers are refused first because C++ division rounds toward zero: -1 / 2 is 0, which
  // would otherwise select the first database-defined option.
  if (set == nullptr || n < 0) return nullptr;
  // Even numbers are built-in: 8 gives index 4, while 194 gives 97, which is past the last index
  // 95 and answers null. Odd numbers are database-defined: 7 gives index 3.
  if (n % 2 == 0) return n / 2 < BUILTIN_OPTION_COUNT ? &set->builtin[n / 2] : nullptr;
  uint32_t i = static_cast<uint32_t>(n / 2);
  return set->defined != nullptr && i < set->defined_count ? &set->defined[i] : nullptr;
}

// Decodes the number as dbopt_value_slot does, but bounds it by the extension's current count, not
// the set's. Built-in descriptors are found even when the set is null.
const OptionDescriptor* dbopt_descriptor_of(const OptionSet* set, int n) {
  if (n < 0) return nullptr;
  if (n % 2 == 0) return dbopt_builtin_descriptor(n / 2);
  uint32_t count = 0;
  const OptionDescriptor* defined = defined_descriptors(set == nullptr ? nullptr : set->database, &count);
  uint32_t i = static_cast<uint32_t>(n / 2);
  return defined != nullptr && i < count ? &defined[i] : nullptr;
}

// Changes one value with copy on write. Both the slot and the descriptor must exist, because the
// descriptor's type decides how references are counted. An unchanged word and level return early,
// without a copy or a notification.
bool dbopt_set_value(OptionSet** slot, int n, uint64_t value, uint32_t level, Connection* connection, bool notify) {
  OptionSet* set = *slot;
  OptionValue* v = dbopt_value_slot(set, n);
  const OptionDescriptor* d = dbopt_descriptor_of(set, n);
  if (v == nullptr || d == nullptr) return false;
  // Interned names are unique per text: equal words are equal values.
  if (v->word == value && v->level == level) return true;
  // A count of 1 means this slot is the sole holder and may change the set in place. With more
  // holders the change goes into a private copy, so the others keep seeing the old value.
  if (set->refs.load(std::memory_order_acquire) != 1) {
    auto* copy = static_cast<OptionSet*>(mem_alloc(sizeof(OptionSet)));
    if (copy == nullptr) return false;
    new (copy) OptionSet();
    if (!dbopt_set_copy(copy, set)) {
      copy->~OptionSet();
      mem_free(copy);
      return false;
    }
    *slot = copy;
    // Gives up this slot's share of the old set. The other holders may have let go since the count
    // was read, in which case this call frees it.
    dbopt_set_drop(set);
    set = copy;
    // The earlier pointer leads into the old set, which may be gone by now. The descriptor belongs
    // to the database and stays valid.
    v = dbopt_value_slot(set, n);
  }
  // Adding before releasing matters when only the level changes: the same word is then both old
  // and new, and releasing first could free it.
  value_add_ref(d->type, value);
  value_release(d->type, v->word);
  v->word = value;
  v->level = level;
  if (notify) tell_extension(set, connection);
  return true;
}

// The address points into the set itself, which may be shared. Writing through it would bypass
// copy on write, and it must not be kept past a dbopt_set_value on the same slot, which may move
// the values to a copy.
void* dbopt_set_value_ptr(const OptionSet* set, int n) {
  OptionValue* v = dbopt_value_slot(const_cast<OptionSet*>(set), n);
  return v == nullptr ? nullptr : &v->word;
}

uint32_t dbopt_set_value_word(const OptionSet* set, int n) {
  OptionValue* v = dbopt_value_slot(const_cast<OptionSet*>(set), n);
  // Keeps the low 32 bits, which suits numbers, switches and keyword codes. For types that hold an
  // address the result is only half of it; use dbopt_set_value_ptr there.
  return v == nullptr ? 0 : static_cast<uint32_t>(v->word);
}

// ---- Text forms -------------------------------------------------------------------------

const char* dbopt_format_value(char* scratch, char** allocated_out, const OptionDescriptor* d, uint64_t word) {
  if (allocated_out != nullptr) *allocated_out = nullptr;
  const uint32_t low = static_cast<uint32_t>(word);
  switch (d->type) {
    case OPTTYPE_INT:
    case OPTTYPE_INT_B:
    case OPTTYPE_INT_C:
      // The type decides the sign: a low half of 0xFFFFFFFF prints as -1 here and as 4294967295
      // under OPTTYPE_UNSIGNED.
      std::snprintf(scratch, OPT_FORMAT_SCRATCH, "%" PRId32, static_cast<int32_t>(low));
      return scratch;
    case OPTTYPE_UNSIGNED:
      std::snprintf(scratch, OPT_FORMAT_SCRATCH, "%" PRIu32, low);
      return scratch;
    case OPTTYPE_COUNTER: {
      const OptionCounterBlock* b = as_block(word);
      // The longest 64-bit number, -9223372036854775808, takes 20 characters and a terminator,
      // well within the scratch size. A null block reads as 0.
      std::snprintf(scratch, OPT_FORMAT_SCRATCH, "%" PRId64, b == nullptr ? int64_t{0} : b->value);
      return scratch;
    }
    case OPTTYPE_TEXT:
    case OPTTYPE_TEXT_B:
      return word == 0 ? nullptr : name_text(as_name(word));
    case OPTTYPE_TEXT_OR_DEFAULT:
      return word == 0 ? g_option_null_default_text : name_text(as_name(word));
    case OPTTYPE_DISPLAY_TEXT: {
      // The display form of a stored name is the name's text in a block of its own (the
      // character-set conversion for display belongs to the client layer).
      if (word == 0) return nullptr;
      const InternedName* name = as_name(word);
      char* copy = static_cast<char*>(mem_dup(name_text(name), std::strlen(name_text(name)) + 1));
      if (allocated_out != nullptr) *allocated_out = copy;
      return copy;
    }
    case OPTTYPE_HIDDEN:
      return nullptr;
    default:
      return dbopt_keyword_text(d->type, low);
  }
}

namespace {
// Copies the text out before freeing the block that may hold it. The result is 1 even for a value
// without text, which leaves an empty string; 0 is kept for unknown options.
int value_text(const OptionDescriptor* d, uint64_t word, char* buffer, size_t size) {
  char scratch[OPT_FORMAT_SCRATCH];
  char* allocated = nullptr;
  const char* text = dbopt_format_value(scratch, &allocated, d, word);
  copy_cut(text, buffer, size);
  if (allocated != nullptr) mem_free(allocated);
  return 1;
}
}  // namespace

int dbopt_set_value_text(const OptionSet* set, int n, char* buffer, size_t size) {
  const OptionDescriptor* d = dbopt_descriptor_of(set, n);
  OptionValue* v = dbopt_value_slot(const_cast<OptionSet*>(set), n);
  if (d == nullptr || v == nullptr) {
    copy_cut(nullptr, buffer, size);
    return 0;
  }
  return value_text(d, v->word, buffer, size);
}

int dbopt_builtin_value_text(const OptionValue* values, int i, char* buffer, size_t size) {
  // For an index out of range the buffer is not written, so the caller must check the result
  // before reading it.
  if (i < 0 || i >= BUILTIN_OPTION_COUNT) return 0;
  return value_text(&g_option_descriptors[i], values[i].word, buffer, size);
}

int dbopt_value_text_of_property(Connection* connection, int p, char* buffer, size_t size) {
  OptionSet* set = connection == nullptr ? nullptr : conn_option_set(connection);
  int n = 0;
  // The lookup uses the set's own database, not the current one, so the number found matches the
  // set's database-defined values. Property 230, for example, becomes option number 8.
  const OptionDescriptor* d =
      dbopt_option_of_property_in(set == nullptr ? nullptr : set->database, p, &n);
  if (d == nullptr || set == nullptr) {
    copy_cut(nullptr, buffer, size);
    return 0;
  }
  return dbopt_set_value_text(set, n, buffer, size);
}

// ---- Names and property numbers ----------------------------------------------------------

int dbopt_property_number_in(const Database* database, const char* name) {
  if (name == nullptr) return -1;
  const Collation* collation = database == nullptr ? nullptr : database->collation;
  auto equal = [&](const char* option_name) {
    // The database's collation decides which names are equal; without one, the comparison just
    // ignores case.
    return collation != nullptr ? cset_compare_names(option_name, name, collation) == 0
                                : strcasecmp(option_name, name) == 0;
  };
  // Built-in options are searched first, so a database-defined option with an equal name is never
  // found by name. A database-defined entry without a name is skipped but still keeps its place in
  // the numbering.
  for (int i = 0; i < BUILTIN_OPTION_COUNT; ++i)
    if (equal(g_option_descriptors[i].name)) return PROP_FIRST_BUILTIN_OPTION + i;
  uint32_t count = 0;
  const OptionDescriptor* defined = defined_descriptors(database, &count);
  for (uint32_t i = 0; defined != nullptr && i < count; ++i)
    if (defined[i].name != nullptr && equal(defined[i].name)) return PROP_FIRST_DEFINED_OPTION + static_cast<int>(i);
  return -1;
}

const OptionDescriptor* dbopt_option_of_property_in(const Database* database, int p, int* option_number) {
  if (p < PROP_FIRST_BUILTIN_OPTION) return nullptr;
  if (p < PROP_FIRST_DEFINED_OPTION) {
    // 226..321: built-in options 0..95.
    if (option_number != nullptr) *option_number = 2 * (p - PROP_FIRST_BUILTIN_OPTION);
    return &g_option_descriptors[p - PROP_FIRST_BUILTIN_OPTION];
  }
  uint32_t count = 0;
  const OptionDescriptor* defined = defined_descriptors(database, &count);
  const uint32_t i = static_cast<uint32_t>(p - PROP_FIRST_DEFINED_OPTION);
  if (defined == nullptr || i >= count) return nullptr;
  // Property 325 gives index 3 and so option number 7. When null is answered, *option_number keeps
  // its former content.
  if (option_number != nullptr) *option_number = 2 * static_cast<int>(i) + 1;
  return &defined[i];
}

const OptionDescriptor* dbopt_option_of_property(int p, int* option_number) {
  // Uses the calling task's current database, so a database-defined property may mean different
  // options in different databases, while built-in ones mean the same everywhere.
  return dbopt_option_of_property_in(db_current(), p, option_number);
}

// ---- The OptionServices implementation ----------------------------------------------------

namespace {

// Adapts the runtime's OptionServices interface to the routines above. It adds no state, so one
// instance serves all callers.
class CatalogOptionServices final : public OptionServices {
 public:
  int property_number(const char* name) override { return dbopt_property_number_in(db_current(), name); }
  const char* property_name(int p) override {
    const OptionDescriptor* d = dbopt_option_of_property(p, nullptr);
    return d == nullptr ? nullptr : d->name;
  }
  // The second text of an option property (its description): options carry none.
  const char* property_second_text(int p) override {
    // Null marks an unknown property, while the empty string marks a known option without a
    // description.
    return dbopt_option_of_property(p, nullptr) == nullptr ? nullptr : "";
  }
  bool value_text(Connection* connection, int n, char* buffer, size_t size) override {
    OptionSet* set = connection == nullptr ? nullptr : conn_option_set(connection);
    if (set == nullptr) {
      copy_cut(nullptr, buffer, size);
      return false;
    }
    return dbopt_set_value_text(set, n, buffer, size) != 0;
  }
  uint32_t value_word(const OptionSet* set, int n) override { return dbopt_set_value_word(set, n); }
  void* value_ptr(const OptionSet* set, int n) override { return dbopt_set_value_ptr(set, n); }
  // The connection's options into the task record (catalog/option_settings.h).
  void apply_to_task(Connection* connection, TaskContext* task) override {
    // Without a connection or a set the task record keeps its present settings.
    OptionSet* set = connection == nullptr ? nullptr : conn_option_set(connection);
    if (set != nullptr) dbopt_apply_set_to_task(set, set->database, task);
  }
};

CatalogOptionServices g_option_services;

}  // namespace

// Answers the one static instance, which callers must not free.
OptionServices* cat_option_services() { return &g_option_services; }
