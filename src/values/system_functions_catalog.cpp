// System functions that read state owned by later subsystems: database properties,
// database numbers and names, users, object ids, event-handler parameters, plan
// descriptions, selectivity estimates, long-value locators and the procedure services.
// Each routine asks the owning service (catalog, server, statements, procedures,
// execution, statistics) and stores the answer; what cannot be had leaves the node NULL
// with whatever error the service reported. See system_functions.h.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "runtime/database_services.h"
#include "runtime/option_services.h"
#include "runtime/server_services.h"
#include "values/event_services.h"
#include "values/procedure_services.h"
#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "runtime/task.h"
#include "runtime/task_registry.h"
#include "values/client_channel.h"
#include "runtime/connection_services.h"
#include "runtime/request_log_services.h"
#include "runtime/server_services.h"
#include "values/conversion.h"
#include "values/date_text.h"
#include "values/expr_node.h"
#include "values/function_support.h"
#include "values/operator_environment.h"
#include "values/operator_resolution.h"
#include "values/plan_services.h"
#include "values/statistics_services.h"
#include "values/string_values.h"
#include "values/system_functions.h"
#include "values/table_access_services.h"
#include "values/value_buffer.h"

namespace {

// No bounds check is made here, so an optional operand is to be tested with has_operand before it
// is fetched. The pair may still hold a null pointer.
ExprNode* catalog_operand(ExprNode* node, uint32_t i) { return expr_pair(node, i)->operand; }
bool has_operand(ExprNode* node, uint32_t i) { return node->operand_count > i; }
// A missing operand node counts as NULL just like one flagged EXPR_NULL, so one test covers both
// before the value is read.
bool catalog_operand_null(ExprNode* node, uint32_t i) {
  ExprNode* op = catalog_operand(node, i);
  return op == nullptr || (op->flags & EXPR_NULL) != 0;
}
// Reads the value without looking at the NULL flag, so callers rule out NULL first.
int64_t catalog_operand_int(ExprNode* node, uint32_t i) { return val_int_of(catalog_operand(node, i)); }

// Both flags are needed: the NULL is a finished answer, not a node still waiting to be evaluated.
// The old value field is left as it is, so the flag alone decides.
void catalog_set_null(ExprNode* node) { node->flags |= EXPR_NULL | EXPR_EVALUATED; }
void catalog_set_text(ExprNode* node, const char* text, size_t length) {
  val_set_bytes(node, text, uint32_t(length));
}
void catalog_set_text(ExprNode* node, const char* text) { catalog_set_text(node, text, std::strlen(text)); }
// A NULL or empty text leaves the node NULL.
void set_text_or_null(ExprNode* node, const char* text) {
  if (text == nullptr || *text == '\0') return catalog_set_null(node);
  catalog_set_text(node, text);
}

// The bytes of a string operand, NUL-terminated. A text that does not fit is never cut
// (a cut name could name another object): it gives SIZE_MAX and an empty text.
constexpr size_t kTooLong = SIZE_MAX;
// `size` counts the terminator and must be at least 1: with 256 a text of 255 bytes fits and one
// of 256 gives kTooLong. A null buffer reads as an empty text, so callers test for a NULL operand
// first; otherwise NULL and '' would look the same.
size_t catalog_operand_text(ExprNode* node, uint32_t i, char* out, size_t size) {
  auto* buffer = static_cast<ValueBufferCore*>(catalog_operand(node, i)->value.ptr);
  uint32_t n = buffer == nullptr ? 0 : buffer->length;
  out[0] = '\0';
  if (n > size - 1) return kTooLong;
  uint32_t got = n == 0 ? 0 : buffer->copy_out(out, n);
  out[got] = '\0';
  return got;
}

// Going through sys_current_connection keeps these routines under the test hook that replaces the
// caller's connection.
Connection* caller() { return sys_current_connection(); }

// The database number an optional operand names, or the current database's; -1 for
// none (and for a NULL operand).
int database_number(ExprNode* node, uint32_t i) {
  // An operand that is present never falls back to the current database: NULL, -5 and 255 all give
  // -1, while 0 to 254 pass through. Whether a database with that number exists is not checked
  // here; the service asked next finds that out.
  if (has_operand(node, i)) {
    if (catalog_operand_null(node, i)) return -1;
    int64_t n = catalog_operand_int(node, i);
    return n < 0 || n > 254 ? -1 : int(n);
  }
  Database* db = db_current();
  return db == nullptr ? -1 : db_number_of(db);
}

// Shared by the property routines, which differ in the operand that holds the database number and
// in the room they grant the text. The result goes through set_text_or_null, so a property with an
// empty text reads as NULL.
void db_property_into(ExprNode* node, int property, uint32_t db_operand, size_t size) {
  int db = database_number(node, db_operand);
  if (db < 0) return catalog_set_null(node);
  char text[SYS_PROPERTY_TEXT_SIZE];
  // The caller's limit can only narrow the buffer; a larger value would let the service write past
  // `text`.
  if (size > sizeof text) size = sizeof text;
  text[0] = '\0';
  if (!db_property_text(db, property, text, size)) return catalog_set_null(node);
  set_text_or_null(node, text);
}

// ---- named values ----

int named_engine(const char*, char* out, size_t size) {
  // The argument is ignored and the answer needs no database, so this name works even when there
  // is no current one.
  std::snprintf(out, size, "%s", "Rowan");
  return 1;
}
// Ignores its argument too. A result of 0, for no current database or a property that cannot be
// read, is what makes bif_named_value answer NULL.
int named_database_text(const char*, char* out, size_t size) {
  Database* db = db_current();
  if (db == nullptr) return 0;
  return db_property_text(db_number_of(db), SYS_NAMED_DATABASE_PROPERTY, out, size) ? 1 : 0;
}
// One row of the table behind bif_named_value. `routine` writes a terminated text of at most
// `size` bytes into `out` and returns nonzero, or returns 0 for NULL; `argument` is null when the
// call has no second operand.
struct NamedValue {
  const char* name;
  int (*routine)(const char* argument, char* out, size_t size);
};
// The search stops at the row with a null name, so that row must stay last and new names go above
// it.
const NamedValue kNamedValues[] = {
    {"Engine", named_engine},
    {"DatabaseText", named_database_text},
    {nullptr, nullptr},
};

// ---- event parameters ----

void format_timestamp(ExprNode* node, const Timestamp64& t) {
  // A timestamp with both parts zero stands for a time that was never set and is shown as NULL
  // instead of being formatted as a date.
  if (t.minutes == 0 && t.microseconds == 0) return catalog_set_null(node);
  DateParts parts{};
  date_timestamp_to_parts(t, &parts);
  char text[SYS_PROPERTY_TEXT_SIZE];
  // The formatter gets one byte less than the buffer holds, which leaves room for the terminator
  // written at text[n].
  size_t n = date_format_parts_bounded(parts, text, sizeof text - 1,
                                       conv_picture_for(TYPE_TIMESTAMP));
  text[n] = '\0';
  catalog_set_text(node, text, n);
}

void set_number_text(ExprNode* node, int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters and a terminator, so 24 bytes
  // hold every int64_t.
  char text[24];
  int n = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(v));
  catalog_set_text(node, text, size_t(n));
}

// ---- long-value locators ----

// The column reference of a locator operand: the operand itself or the operand of one
// conversion over it.
const ExprNode* locator_column(const ExprNode* op) {
  if (op == nullptr) return nullptr;
  // Only one conversion is looked through; a column under two nested conversions is not found and
  // gives no locator. The type tested below is then the column's own, not the type it was
  // converted to.
  if (expr_is_conversion(op) && op->operand_count > 0) op = op->operands[0].operand;
  if (op == nullptr || (op->flags & EXPR_COLUMN_REF) == 0) return nullptr;
  const int code = op->type.descriptor == nullptr ? 0 : op->type.descriptor->type_code();
  if (code != TYPE_LONG_VARCHAR && code != TYPE_LONG_BINARY) return nullptr;
  return op;
}

// ---- estimates ----

void estimate(ExprNode* node, uint32_t accepted) {
  // Operand 0 is used as a column reference and its value is not read here; anything but a direct
  // column reference gives NULL. Operand 1 is the value compared with, null when absent, and
  // operand 2 the comparison operator, which is equality when absent.
  ExprNode* column = catalog_operand(node, 0);
  if (column == nullptr || (column->flags & EXPR_COLUMN_REF) == 0) return catalog_set_null(node);
  ExprNode* value = has_operand(node, 1) ? catalog_operand(node, 1) : nullptr;
  int mask = TYPE_CMP_EQUAL;
  if (has_operand(node, 2)) {
    // An operator given as NULL is an error, unlike an operator left out, so the message names it
    // by the word NULL.
    if (catalog_operand_null(node, 2)) {
      err_raise1(ERR_NO_MATCHING_OPERATOR, "NULL");
      return catalog_set_null(node);
    }
    char text[16];
    // An operator text of 16 bytes or more does not fit the buffer, which is then empty; "?" takes
    // its place in the lookup and in the error message.
    if (catalog_operand_text(node, 2, text, sizeof text) == kTooLong) std::strcpy(text, "?");
    if (!sys_estimate_compare_mask(text, &mask)) {
      err_raise1(ERR_NO_MATCHING_OPERATOR, text);
      return catalog_set_null(node);
    }
  }
  Database* db = db_current();
  double fraction = 0;
  uint32_t sources = 0;
  // The estimate counts only when at least one of its source bits is among those the calling
  // routine accepts. `sources` is filled by stat_estimate, so the mask test has to come after that
  // call.
  if (db == nullptr || !stat_estimate(db, column, value, mask, &fraction, &sources) ||
      (sources & accepted) == 0)
    return catalog_set_null(node);
  // The node's result type chooses the answer: a string node gets a description of where the
  // estimate came from, a numeric node gets the number itself.
  if (node->type.descriptor != nullptr && node->type.descriptor->base_code() == TYPE_STRING)
    return set_text_or_null(node, stat_estimate_source_text(db, column, sources));
  // The service answers a fraction, so 0.25 becomes 25.0. A REAL node keeps its value in the f32
  // field and any other numeric node in f64; writing the wrong field would leave the reader with
  // unrelated bytes.
  const double percent = fraction * SYS_ESTIMATE_FACTOR;
  if (node->type.descriptor != nullptr && node->type.descriptor->type_code() == TYPE_REAL)
    node->value.f32 = float(percent);
  else
    node->value.f64 = percent;
  node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED;
}

// Carries one node to proc_call_setup when the scheduler calls run() on the task's base stack. It
// borrows the node and does not free it.
class NodeWork final : public TaskWork {
 public:
  explicit NodeWork(ExprNode* node) : node_(node) {}
  void run() override { proc_call_setup(node_); }

 private:
  ExprNode* node_;
};

}  // namespace

// ---- Database properties, numbers and names ------------------------------------------------

void bif_db_property(ExprNode* node) {
  if (catalog_operand_null(node, 0)) return catalog_set_null(node);
  int64_t property = catalog_operand_int(node, 0);
  // The property number is narrowed to int below, so values outside 0 to INT32_MAX are turned into
  // NULL first; otherwise a large number could wrap round to some other property.
  if (property < 0 || property > INT32_MAX) return catalog_set_null(node);
  db_property_into(node, int(property), 1, SYS_PROPERTY_TEXT_SIZE);
}

// The property is fixed, so operand 0 is the optional database number here, where bif_db_property
// has it as operand 1.
void bif_db_property_116(ExprNode* node) { db_property_into(node, 116, 0, 128); }

void bif_db_number(ExprNode* node) {
  if (!has_operand(node, 0)) {
    // Without operands database_number goes straight to the current database, so -1 can only mean
    // that there is no number to give.
    int n = database_number(node, 0);
    return n < 0 ? catalog_set_null(node) : val_set_int_result(node, n);
  }
  if (catalog_operand_null(node, 0)) return catalog_set_null(node);
  char name[SYS_PROPERTY_TEXT_SIZE];
  if (catalog_operand_text(node, 0, name, sizeof name) == kTooLong) return catalog_set_null(node);
  DatabaseList* list = srv_database_list();
  if (list == nullptr) return catalog_set_null(node);
  for (uint32_t n = 0; n <= 254; ++n) {
    // The last argument 1 is paired with db_release_use below, which has to run for each database
    // found, matching or not.
    Database* db = db_list_get(list, n, 1);
    if (db == nullptr) continue;
    const char* db_name = db_name_text(db);
    const bool match = db_name != nullptr && strcasecmp(db_name, name) == 0;
    // The name comparison and the number are both taken while the database is still held; after
    // the release neither the pointer nor the name text may be used.
    const int number = db_number_of(db);
    db_release_use(db);
    if (match) return val_set_int_result(node, number);
  }
  catalog_set_null(node);
}

void bif_next_database(ExprNode* node) {
  // The operand is the number to continue after, so feeding each answer back in walks through the
  // databases until NULL. With databases 0 and 3, a start of NULL gives 0, 0 gives 3 and 3 gives
  // NULL.
  int64_t after = -1;
  if (has_operand(node, 0) && !catalog_operand_null(node, 0)) after = catalog_operand_int(node, 0);
  if (after < -1) after = -1;
  DatabaseList* list = srv_database_list();
  if (list == nullptr) return catalog_set_null(node);
  for (int64_t n = after + 1; n <= 254; ++n) {
    // The pointer is only tested for null and not used further. The last argument is 0 here, and
    // no db_release_use follows, unlike in bif_db_number.
    Database* db = db_list_get(list, uint32_t(n), 0);
    if (db != nullptr) return val_set_int_result(node, n);
  }
  catalog_set_null(node);
}

void bif_db_name_by_number(ExprNode* node) {
  if (catalog_operand_null(node, 0)) return catalog_set_null(node);
  int db = database_number(node, 1);
  if (db < 0) return catalog_set_null(node);
  char text[SYS_PROPERTY_TEXT_SIZE];
  if (catalog_operand_text(node, 0, text, sizeof text) == kTooLong) return catalog_set_null(node);
  // `text` goes in holding operand 0 and the answer is taken from the same buffer after the call,
  // so the operand's text must not be relied on from here on.
  if (!srv_db_name_by_number(db, text, sizeof text)) return catalog_set_null(node);
  catalog_set_text(node, text);
}

void bif_named_value(ExprNode* node) {
  if (catalog_operand_null(node, 0)) return catalog_set_null(node);
  char name[SYS_PROPERTY_TEXT_SIZE];
  if (catalog_operand_text(node, 0, name, sizeof name) == kTooLong) return catalog_set_null(node);
  char argument_text[SYS_PROPERTY_TEXT_SIZE];
  const char* argument = nullptr;
  if (has_operand(node, 1)) {
    // A second operand that is NULL makes the result NULL before any name is looked up, whereas
    // one left out reaches the routine as a null argument.
    if (catalog_operand_null(node, 1)) return catalog_set_null(node);
    if (catalog_operand_text(node, 1, argument_text, sizeof argument_text) == kTooLong)
      return catalog_set_null(node);
    argument = argument_text;
  }
  Database* db = db_current();
  // Names follow the current database's collation; without a database or a collation the
  // comparison falls back to ignoring case by strcasecmp.
  const Collation* collation = db == nullptr ? nullptr : db_collation(db);
  for (const NamedValue* row = kNamedValues; row->name != nullptr; ++row) {
    const bool equal = collation != nullptr ? cset_compare_names(name, row->name, collation) == 0
                                            : strcasecmp(name, row->name) == 0;
    if (!equal) continue;
    char out[SYS_NAMED_VALUE_SIZE];
    out[0] = '\0';
    if (row->routine(argument, out, sizeof out) == 0) return catalog_set_null(node);
    // Terminates the text even if a routine filled the buffer to its last byte, since
    // catalog_set_text measures it with strlen.
    out[sizeof out - 1] = '\0';
    return catalog_set_text(node, out);
  }
  catalog_set_null(node);
}

// ---- Users and objects ----------------------------------------------------------------------

void bif_user_name(ExprNode* node) {
  uint32_t id;
  if (has_operand(node, 0)) {
    if (catalog_operand_null(node, 0)) return catalog_set_null(node);
    int64_t v = catalog_operand_int(node, 0);
    // User ids are 32 bits wide; without this test 4294967296 would be cut to 0 and name a
    // different user.
    if (v < 0 || v > UINT32_MAX) return catalog_set_null(node);
    id = uint32_t(v);
  } else {
    Connection* c = caller();
    if (c == nullptr) return catalog_set_null(node);
    id = conn_user_id(c);
  }
  CatalogUser* user = db_user_by_id(id);
  if (user == nullptr) return catalog_set_null(node);
  const char* name = db_user_name(user);
  // The name belongs to the user record, so it has to be stored in the node before
  // db_user_release. Both branches reach the release, and an early return here would leak the
  // hold.
  if (name == nullptr) catalog_set_null(node);
  else catalog_set_text(node, name);
  db_user_release(user);
}

void bif_user_id(ExprNode* node) {
  if (!has_operand(node, 0)) {
    Connection* c = caller();
    if (c == nullptr) return catalog_set_null(node);
    // Without a name the caller's own id comes from its connection, with no catalog lookup and
    // nothing to release.
    return val_set_int_result(node, conn_user_id(c));
  }
  if (catalog_operand_null(node, 0)) return catalog_set_null(node);
  char name[SYS_PROPERTY_TEXT_SIZE];
  if (catalog_operand_text(node, 0, name, sizeof name) == kTooLong) return catalog_set_null(node);
  CatalogUser* user = db_user_by_name(name);
  if (user == nullptr) return catalog_set_null(node);
  // The id is read while the user record is held; the release comes last.
  val_set_int_result(node, db_user_id_of(user));
  db_user_release(user);
}

void bif_object_id(ExprNode* node) {
  if (catalog_operand_null(node, 0)) return catalog_set_null(node);
  // Room for two parts of 128 bytes, the dot and the terminator: 258 bytes in all.
  char text[2 * SYS_NAME_PART_SIZE + 2];
  size_t n = catalog_operand_text(node, 0, text, sizeof text);
  if (n == kTooLong) return catalog_set_null(node);
  char owner[SYS_NAME_PART_SIZE + 1], table[SYS_NAME_PART_SIZE + 1];
  // The first dot divides the name, so "a.b.c" is table "b.c" of owner "a". For "dba.t1", n is 6
  // and the dot is at 3, which gives 3 bytes of owner and 6 - 3 - 1 = 2 bytes of table.
  const char* dot = static_cast<const char*>(std::memchr(text, '.', n));
  // The record points at the `table` buffer, which is filled below before the record is used. The
  // owner stays null when the text has no dot, which tells the lookup that none was named.
  TableNameRecord name{nullptr, table};
  // Each part is at most SYS_NAME_PART_SIZE bytes; a longer part names no table.
  auto copy_part = [](char* out, const char* from, size_t length) {
    if (length > SYS_NAME_PART_SIZE) return false;
    std::memcpy(out, from, length);
    out[length] = '\0';
    return true;
  };
  if (dot != nullptr) {
    if (!copy_part(owner, text, size_t(dot - text)) ||
        !copy_part(table, dot + 1, n - size_t(dot - text) - 1))
      return catalog_set_null(node);
    name.owner = owner;
  } else if (!copy_part(table, text, n)) {
    return catalog_set_null(node);
  }
  CheckedTable* t = auth_open_table_checked(&name, 0);
  if (t == nullptr) return catalog_set_null(node);
  // The id is copied out before the table is released, because `t` must not be touched afterwards.
  const uint64_t id = auth_checked_table_id(t);
  auth_checked_table_release(t);
  // An unsigned bigint node takes the id directly, so ids above INT64_MAX keep their value; the
  // general path below passes through a signed number.
  if (node->type.descriptor != nullptr && node->type.descriptor->type_code() == TYPE_UNSIGNED_BIGINT) {
    node->value.u64 = id;
    node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED;
    return;
  }
  val_set_int_result(node, int64_t(id));
}

void bif_is_date(ExprNode* node) {
  // NULL answers 0 rather than NULL, so this routine gives a definite 0 or 1 for each input.
  if (catalog_operand_null(node, 0)) return val_set_int_result(node, 0);
  char text[SYS_PROPERTY_TEXT_SIZE];
  // A text too long to be a date is not one (its head alone might parse).
  if (catalog_operand_text(node, 0, text, sizeof text) == kTooLong) return val_set_int_result(node, 0);
  DateParts parts{};
  // Only the success of the parse matters; the parts are thrown away. The parse depends on the
  // connection, so the same text may count as a date for one connection and not for another.
  val_set_int_result(node, date_parse_for_connection(text, &parts, nullptr) ? 1 : 0);
}

// ---- Event parameters ---------------------------------------------------------------------

void bif_event_parameter(ExprNode* node) {
  Connection* c = caller();
  // The run record hangs on the connection that executes the handler, so outside an event run
  // there is none and the result is NULL.
  EventRunRecord* run = c == nullptr ? nullptr : conn_event_run(c);
  if (run == nullptr || catalog_operand_null(node, 0)) return catalog_set_null(node);
  char name[SYS_PROPERTY_TEXT_SIZE];
  if (catalog_operand_text(node, 0, name, sizeof name) == kTooLong) return catalog_set_null(node);
  // The names given when the event was triggered come first.
  for (size_t i = 0, count = evr_pair_count(run); i < count; ++i) {
    const char* pair_name = nullptr;
    const char* value = nullptr;
    // A name supplied at the trigger hides a built-in parameter of the same name, compared without
    // regard to case. If its value is null the answer is NULL at once, with no fallback to the
    // built-in one.
    if (evr_pair(run, i, &pair_name, &value) && pair_name != nullptr &&
        strcasecmp(pair_name, name) == 0)
      return value == nullptr ? catalog_set_null(node) : catalog_set_text(node, value);
  }
  const int index = evh_parameter_index(name);
  switch (index) {
    case 0: {
      uint32_t id = evr_firing_connection_id(run);
      // Id 0 means that no connection fired the event, so it reads as NULL, not as the text "0".
      return id == 0 ? catalog_set_null(node) : set_number_text(node, id);
    }
    case 1: {
      const char* user = evr_firing_user_name(run);
      // The recorded text is used only when no user name can be had; if that is null or empty as
      // well, the result is NULL.
      return set_text_or_null(node, user != nullptr ? user : evr_recorded_text(run));
    }
    case 2:
      return set_text_or_null(node, evr_event_name(run));
    case 3:
      return set_number_text(node, evr_run_count(run));
    case 4:
      return format_timestamp(node, evr_previous_run_time(run));
    case 5:
      return format_timestamp(node, evr_queued_time(run));
    case 6: {
      char table[SYS_PROPERTY_TEXT_SIZE];
      // Slot 6 holds a table id, which is translated to the table's name; a table that can no
      // longer be found gives NULL.
      if (!db_table_name_by_id(uint32_t(evr_param_slot(run, 6)), table, sizeof table))
        return catalog_set_null(node);
      return set_text_or_null(node, table);
    }
    case 7:
      return set_text_or_null(node, evr_event_text(run));
    default:
      // The remaining slots are plain numbers returned as text. The bounds keep evr_param_slot
      // within the slots, and an index outside them, as for an unknown name, gives NULL.
      if (index >= 8 && index < EVENT_PARAM_SLOTS)
        return set_number_text(node, evr_param_slot(run, index));
      return catalog_set_null(node);
  }
}

void bif_event_parameter_number(ExprNode* node) {
  Connection* c = caller();
  EventRunRecord* run = c == nullptr ? nullptr : conn_event_run(c);
  if (run == nullptr || catalog_operand_null(node, 0)) return catalog_set_null(node);
  char name[SYS_PROPERTY_TEXT_SIZE];
  if (catalog_operand_text(node, 0, name, sizeof name) == kTooLong) return catalog_set_null(node);
  const int index = evh_parameter_index(name);
  // Looks only at the built-in numeric slots 9 to 21, and not at the names given at the trigger.
  // The result is an integer, where bif_event_parameter returns the same slot as text.
  if (index < 9 || index > 21) return catalog_set_null(node);
  val_set_int_result(node, evr_param_slot(run, index));
}

void bif_event_parameter_name(ExprNode* node) {
  if (catalog_operand_null(node, 0)) return catalog_set_null(node);
  int64_t n = catalog_operand_int(node, 0);
  // Callers count from 0 while the numeric parameters start at index 9: 0 asks for the name at
  // index 9 and 13 for the one at 22. The range test comes before the narrowing to int.
  if (n < 0 || n > 13) return catalog_set_null(node);
  set_text_or_null(node, evh_parameter_name(int(n) + 9));
}

// ---- Plans, reports and procedure services --------------------------------------------------

void bif_plan_explain_tree(ExprNode* node) { plan_explain_statement_text(node, PLAN_FORMAT_TREE); }
// This routine and its neighbours differ only in the format number passed on, so the routine
// pointer in the node is what selects the plan format.
void bif_plan_explain_4(ExprNode* node) { plan_explain_statement_text(node, 4); }
void bif_plan_explain_2(ExprNode* node) { plan_explain_statement_text(node, 2); }
void bif_plan_explain_1(ExprNode* node) { plan_explain_statement_text(node, 1); }
void bif_plan_explain_17(ExprNode* node) { plan_explain_statement_text(node, 17); }
void bif_plan_explain_65(ExprNode* node) { plan_explain_statement_text(node, 65); }
void bif_plan_explain_33(ExprNode* node) { plan_explain_statement_text(node, 33); }
void bif_plan_call_a(ExprNode* node) { plan_node_service(node); }
// The b and c forms share one service and differ only in the flag, 1 here and 0 in the other.
void bif_plan_call_b(ExprNode* node) { plan_node_service_flagged(node, 1); }
void bif_plan_call_c(ExprNode* node) { plan_node_service_flagged(node, 0); }
void bif_statement_report(ExprNode* node) { plan_statement_report(node, catalog_operand(node, 0)); }
void bif_plan_subquery(ExprNode* node) { plan_run_subquery(node); }
// A node is recognised by its routine pointer, so wrapping or replacing bif_plan_subquery would
// make this test fail for such nodes.
bool expr_is_plan_subquery(const ExprNode* node) { return node->routine == bif_plan_subquery; }

void bif_procedure_value(ExprNode* node) {
  Connection* c = caller();
  if (c == nullptr || !proc_value_for_node(c, node)) return catalog_set_null(node);
  // On success the service has placed a value in the node, and EXPR_OWNS_VALUE records that the
  // node is now responsible for it. The flag is not set on the NULL path, where there is nothing
  // to own.
  node->flags = (node->flags & ~EXPR_NULL) | EXPR_EVALUATED | EXPR_OWNS_VALUE;
}

void bif_on_base_stack(ExprNode* node) {
  // `work` lives in this stack frame, so the scheduler call must have finished with it before it
  // returns.
  NodeWork work(node);
  sched_call_on_base_stack(thr_current_task(), &work);
}

// ---- Estimates and locators -------------------------------------------------------------------

void bif_estimate(ExprNode* node) { estimate(node, STAT_SOURCE_ANY); }
// Shares estimate() with the other two; an estimate whose source bits do not meet STAT_SOURCE_16
// gives NULL, even though the statistics had an answer.
void bif_estimate_16(ExprNode* node) { estimate(node, STAT_SOURCE_16); }
void bif_estimate_12(ExprNode* node) { estimate(node, STAT_SOURCE_12); }

bool bif_long_value_locator_into(const ExprNode* op, uint8_t out[16]) {
  // Clearing first is what lets every false return below leave 16 zero bytes, as promised to
  // callers that use the record without testing the result.
  std::memset(out, 0, 16);
  const ExprNode* column = locator_column(op);
  // Tables that rule out locators are turned away before the row position is asked for. A column
  // with no row position at the moment also gives false.
  if (column == nullptr || exec_column_table_excludes_locators(column)) return false;
  ValueRowPosition position{};
  if (!exec_column_row_position(column, &position)) return false;
  sys_long_value_locator(position.page, position.slot, position.table_id, out);
  return true;
}

void bif_long_value_locator(ExprNode* node) {
  // The locator names the row the column stands on, not its value: the node is made a
  // dependent of its operand so that the next row makes it stale (a leaf node's operands
  // are otherwise never threaded). A column is not read for it; a conversion over one is
  // evaluated, which threads the column under it.
  if (has_operand(node, 0) && catalog_operand(node, 0) != nullptr) {
    ExprOperandPair* pair = expr_pair(node, 0);
    if ((pair->operand->flags & EXPR_COLUMN_REF) != 0) {
      expr_thread_operand(pair);
    } else {
      expr_operand(pair);
    }
  }
  uint8_t locator[16];
  if (!bif_long_value_locator_into(catalog_operand(node, 0), locator)) return catalog_set_null(node);
  // The locator is binary and may contain zero bytes, so its length is passed explicitly; the
  // strlen form would cut it at the first one.
  catalog_set_text(node, reinterpret_cast<const char*>(locator), sizeof locator);
}

// ---- Result hooks -------------------------------------------------------------------------

namespace {

// Conversions are built by the builder that is resolving the current expression, so that its rules
// and errors apply; the default builder serves when no resolution is under way.
ExprBuilder* hook_builder() {
  ExprBuilder* b = op_resolving_builder();
  return b != nullptr ? b : &g_default_expr_builder;
}

// Converts operand i to the type when it is not of its family yet; false when the
// conversion cannot be built (the builder reported why).
bool convert_catalog_operand(ExprNode* node, uint32_t i, int type_code) {
  // An absent operand counts as success, which lets one hook serve calls with and without their
  // optional operands.
  if (node->operand_count <= i) return true;
  ExprOperandPair* pair = expr_pair(node, i);
  ExprNode* op = pair->operand;
  if (op == nullptr || op->type.descriptor == nullptr) return true;
  const TypeDescriptor* target = type_descriptor_for(type_code);
  // The comparison is by base code, so an operand already in the target's family keeps its exact
  // type and gets no extra conversion node.
  if (target != nullptr && op->type.descriptor->base_code() == target->base_code()) return true;
  const bool implicit = (node->flags & EXPR_IMPLICIT_CONVERSION) != 0;
  ExprBuilder* b = hook_builder();
  ExprNode* converted = b->convert_to_type(op, type_code, implicit, 0);
  // The builder signals failure either by null or by its error_result node. Neither may be linked
  // in, so the pair keeps its old operand.
  if (converted == nullptr || converted == b->error_result()) return false;
  pair->operand = converted;
  return true;
}

// Common to the three 254-byte text hooks. A null return tells the resolver that an operand could
// not be converted; the length and the keep-NULL flag are set only after the conversions succeed.
ExprNode* text_254(ExprNode* node, bool first, bool second) {
  if (first && !convert_catalog_operand(node, 0, TYPE_STRING)) return nullptr;
  if (second && !convert_catalog_operand(node, 1, TYPE_STRING)) return nullptr;
  node->type.param = 254;
  node->flags |= EXPR_KEEP_NULL;
  return node;
}

}  // namespace

ExprNode* hook_text_254(void*, ExprNode* node) { return text_254(node, true, false); }
ExprNode* hook_text_254_second(void*, ExprNode* node) { return text_254(node, false, true); }
ExprNode* hook_text_254_both(void*, ExprNode* node) { return text_254(node, true, true); }

ExprNode* hook_text_128(void*, ExprNode* node) {
  node->type.param = 128;
  node->flags |= EXPR_KEEP_NULL;
  return node;
}

// Sets the length alone; unlike hook_text_128 it leaves the NULL handling of the node unchanged.
ExprNode* hook_length_14(void*, ExprNode* node) {
  node->type.param = 14;
  return node;
}

ExprNode* hook_binary_254(void*, ExprNode* node) {
  val_init_type(&node->type, TYPE_LONG_BINARY, 0);
  // Set after val_init_type, since that call fills in the same type record and could overwrite the
  // length.
  node->type.param = 254;
  return node;
}

ExprNode* hook_int_result(void*, ExprNode* node) {
  val_init_type(&node->type, TYPE_INT, 0);
  return node;
}

ExprNode* hook_int_leaf(void*, ExprNode* node) {
  val_init_type(&node->type, TYPE_INT, 0);
  // EXPR_LEAF means the operands are not threaded for re-evaluation, so a routine on such a node
  // must link any operand it depends on itself, as bif_long_value_locator does.
  node->flags |= EXPR_NULL_TOLERANT | EXPR_KEEP_NULL | EXPR_LEAF;
  return node;
}

ExprNode* hook_default_one(void*, ExprNode* node) {
  node->flags |= EXPR_KEEP_NULL;
  // Only a call with exactly one operand is completed, so an explicit second operand is never
  // replaced.
  if (node->operand_count != 1) return node;
  // A node block always holds two pairs, so the second operand fits in place.
  ExprNode* one = expr_new_null_detached(nullptr, TYPE_UNSIGNED_INT);
  // If the constant cannot be allocated the node goes on with its single operand, and its routine
  // then has to cope without the second.
  if (one == nullptr) return node;
  one->value.u32 = 1;
  // The node was created as a NULL, so that flag must be cleared or the 1 would be ignored.
  // Marking it evaluated and constant means that it is never computed again.
  one->flags = (one->flags & ~EXPR_NULL) | EXPR_EVALUATED | EXPR_CONSTANT;
  ExprOperandPair* pair = expr_pair(node, 1);
  pair->link = EXPR_NO_VALUE_LINK;
  pair->operand = one;
  // The count is raised last, once the second pair is completely filled in.
  node->operand_count = 2;
  return node;
}

ExprNode* hook_explain(void*, ExprNode* node) {
  node->flags |= EXPR_NULL_TOLERANT | EXPR_KEEP_NULL;
  // Operand 2 is the optional third one; a call without it passes. Null is returned only when the
  // conversion cannot be built, and the result type is then left unchanged.
  if (!convert_catalog_operand(node, 2, TYPE_VARCHAR)) return nullptr;
  if (node->type.descriptor != nullptr && node->type.descriptor->base_code() == TYPE_STRING)
    val_init_type(&node->type, TYPE_LONG_VARCHAR, 0);
  return node;
}
