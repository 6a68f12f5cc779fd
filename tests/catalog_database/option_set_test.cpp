// Option sets and the built-in option registry: every descriptor against the documented
// table, copy on write, references of text and counter values, property numbers and the
// text form of values.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "common/task_trace.h"
#include "catalog/database_open.h"
#include "catalog/option_set.h"
#include "catalog/option_settings.h"
#include "database_test_support.h"
#include "runtime/memory.h"
#include "runtime/names.h"
#include "runtime/database_services.h"
#include "runtime/task_context.h"
#include "values/operator_environment.h"

namespace option_set_test {

using dbtest::CatalogServicesTest;

// One row of the expected table. A row's position is the option's index, from which its property
// number and its option number both follow, so rows must not be reordered.
struct Documented {
  const char* name;
  uint32_t type;
  uint32_t flags;
  const char* default_text;  // null: the default has no text
};

// Short forms for the flags column. The test compares flags for equality, so a 0 also says that no
// other flag is set on the descriptor.
constexpr uint32_t P = OPTFLAG_PUBLIC_ONLY, D = OPTFLAG_NEEDS_DBA, R = OPTFLAG_OWN_RULES;

// The catalog README's table of built-in options.
const Documented kDocumented[BUILTIN_OPTION_COUNT] = {
    {"blocking", 1, 0, "On"},                       {"blocking_timeout", 2, 0, "0"},
    {"checkpoint_urgency", 16, P | D, "0"},          {"table_rewrite_logging", 1, 0, "Off"},
    {"date_format", 3, 0, "YYYY-MM-DD"},             {"date_order", 4, 0, "YMD"},
    {"row_count_limit", 2, 0, "0"},                  {"conversion_errors", 1, 0, "On"},
    {"string_truncation", 13, 0, "Warn"},            {"login_mode", 12, P | D, "Standard"},
    {"decimal_precision", 2, 0, "30"},               {"truncation_warnings", 13, 0, "Warn"},
    {"max_statement_count", 10, D, "50"},            {"max_temp_space", 11, P | D, "0"},
    {"decimal_scale", 2, 0, "6"},                    {"blank_padding", 14, P | D, "None"},
    {"login_procedure", 20, D, nullptr},             {"server_display_name", 5, 0, nullptr},
    {"timestamp_format", 3, 0, "YYYY-MM-DD HH:NN:SS.SSS"},
    {"time_format", 3, 0, "HH:NN:SS.SSS"},
    {"wait_for_commit", 1, 0, "Off"},                {"quoted_identifier", 1, 0, "On"},
    {"ansi_permissions", 1, 0, "On"},                {"default_timestamp_columns", 1, 0, "Off"},
    {"close_cursors_on_rollback", 1, 0, "Off"},      {"isolation_level", 2, 0, "0"},
    {"cooperative_commits", 1, 0, "On"},             {"delayed_commits", 1, 0, "Off"},
    {"temp_space_limit_percent", 17, P | D, "0"},    {"non_keywords", 20, 0, ""},
    {"sql_error_level", 2, 0, "0"},                  {"sql_warning_level", 2, 0, "0"},
    {"announce_fixed_length", 1, 0, "Off"},          {"overflow_errors", 1, 0, "Off"},
    {"ansi_defaults", 1, 0, "Off"},                  {"arithmetic_errors", 1, 0, "Off"},
    {"ansi_warnings", 1, 0, "Off"},                  {"ansi_blanks", 1, 0, "Off"},
    {"ansi_nulls", 1, 0, "On"},                      {"qualify_global_names", 1, 0, "Off"},
    {"referential_triggers_after", 1, 0, "Off"},     {"hex_literals_binary", 1, 0, "On"},
    {"close_on_end_of_transaction", 1, 0, "Off"},    {"century_cutoff", 2, 0, "50"},
    {"optimistic_row_flags", 1, 0, "Off"},           {"background_priority", 1, 0, "Off"},
    {"checkpoint_time", 2, P | D, "60"},             {"recovery_time", 2, P | D, "2"},
    {"empty_string_is_null", 1, 0, "Off"},           {"procedure_profiling", 1, D, "Off"},
    {"log_deadlocks", 1, P | D, "Off"},              {"float_as_double", 1, 0, "Off"},
    {"timestamp_increment", 2, 0, "1"},              {"backslash_escapes", 1, 0, "Off"},
    {"max_query_tasks", 2, 0, "0"},                  {"prefetch", 15, 0, "Conditional"},
    {"lock_rejected_rows", 1, 0, "Off"},             {"max_hash_size", 10, 0, "10"},
    {"chained_transactions", 1, 0, "On"},            {"auto_commit", 1, 0, "Off"},
    {"nulls_allowed_by_default", 1, 0, "On"},       {"lock_wait_timeout", 10, 0, "0"},
    {"collect_statistics_on_changes", 1, 0, "On"},   {"max_cursor_count", 2, 0, "50"},
    {"min_password_length", 2, P | D, "0"},          {"auditing", 1, P | D, "Off"},
    {"return_date_time_as_string", 1, 0, "Off"},     {"rtruncation_level", 2, 0, "0"},
    {"tsql_variables", 1, 0, "Off"},                 {"cursor_update_mode", 8, 0, "Default"},
    {"default_dbspace", 19, 0, "system"},            {"temp_table_dbspace", 3, 0, nullptr},
    {"truncate_with_auto_commit", 1, 0, "On"},       {"max_statement_rows", 10, P, "2147483647"},
    {"statement_nesting_limit", 2, P | D, "10"},     {"query_nesting_limit", 2, 0, "10"},
    {"optimization_goal", 7, 0, "All-rows"},         {"capture_tables", 1, P | D | R, "Off"},
    {"optimizer_capture", 1, 0, "Off"},              {"capture_store_plans", 1, 0, "Off"},
    {"capture_statement_limit", 2, 0, "1000"},       {"truncate_timestamps_to_date", 1, 0, "Off"},
    {"tsql_error_handling", 18, 0, "Stop"},          {"distinguish_char_and_varchar", 1, 0, "Off"},
    {"internal_connection_state", 9, R, nullptr},    {"first_day_of_week", 2, 0, "7"},
    {"capture_statement_text", 1, 0, "Off"},         {"request_timeout", 2, P | D, "0"},
    {"client_info_label", 3, 0, nullptr},            {"optimizer_switches", 3, 0, nullptr},
    {"user_estimates", 6, 0, "Enabled"},             {"max_plans_cached", 2, 0, "20"},
    {"max_work_tables", 10, 0, "0"},                 {"plan_residency_percent", 2, 0, "0"},
    {"client_library_label", 3, 0, nullptr},         {"percent_as_comment", 1, 0, "Off"},
};

// with_database gives a body a started database that is the task's current one. The bodies drop
// their option sets before they return, because stop_database then gives up the creator's
// reference to the database whose name table the text values use.
class OptionSets : public CatalogServicesTest {
 protected:
  // Runs `body` in a task with a running database without a file.
  void with_database(const std::function<void(Database*)>& body) {
    dbtest::in_task([&] {
      Database* db = dbtest::start_database("options");
      // A failed assertion returns from this lambda only, which is enough to keep body from
      // running on a null database.
      ASSERT_NE(db, nullptr);
      body(db);
      dbtest::stop_database(db);
    });
  }
};

// A single index i ties four things together here: the descriptor, the documented row, the value
// in a new set and the two numberings. An option inserted in the middle would therefore fail from
// its position onwards.
TEST_F(OptionSets, EveryBuiltinOptionMatchesTheDocumentedTable) {
  with_database([&](Database* db) {
    OptionSet* set = nullptr;
    // The last argument decides whether the database's option extension is told of the values;
    // false keeps it out.
    ASSERT_TRUE(dbopt_set_create(&set, db, nullptr, false));
    std::set<std::string> names;
    std::set<uint32_t> types;
    for (int i = 0; i < BUILTIN_OPTION_COUNT; ++i) {
      TASK_TRACE(i);
      const OptionDescriptor* d = dbopt_builtin_descriptor(i);
      const Documented& e = kDocumented[i];
      EXPECT_STREQ(d->name, e.name);
      EXPECT_EQ(d->type, e.type);
      EXPECT_EQ(d->flags, e.flags);
      EXPECT_TRUE(names.insert(d->name).second) << "two options named " << d->name;
      types.insert(d->type);
      EXPECT_EQ(set->builtin[i].level, OPTLEVEL_DEFAULT);
      // The formatter writes into the scratch buffer or returns a block of its own through
      // allocated. The text is compared first and the block freed after, since text may point into
      // it.
      char scratch[OPT_FORMAT_SCRATCH];
      char* allocated = nullptr;
      const char* text = dbopt_format_value(scratch, &allocated, d, set->builtin[i].word);
      if (e.default_text == nullptr) {
        EXPECT_EQ(text, nullptr);
      } else {
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, e.default_text);
      }
      if (allocated != nullptr) mem_free(allocated);
      // Both numberings name the same option.
      int number = -1;
      // The property number is 226 plus the index and the option number is twice the index. Index
      // 6, row_count_limit, has property 232 and option number 12; odd option numbers are left to
      // database-defined options.
      EXPECT_EQ(dbopt_option_of_property_in(db, bopt_property(i), &number), d);
      EXPECT_EQ(number, bopt_number(i));
      EXPECT_EQ(dbopt_property_number_in(db, d->name), bopt_property(i));
    }
    // The set keeps each type once, so its size is the number of different types the options use.
    // A type that loses its last option makes this fail.
    EXPECT_EQ(types.size(), size_t{OPTTYPE_LAST}) << "every value type 1..20 is used";
    dbopt_set_drop(set);
  });
}

TEST_F(OptionSets, FixedDefaultTextsAreInternedWithTheirLengths) {
  with_database([&](Database* db) {
    OptionSet* set = nullptr;
    ASSERT_TRUE(dbopt_set_create(&set, db, nullptr, false));
    const struct {
      int option;
      uint16_t length;
    } fixed[] = {{BOPT_DATE_FORMAT, 10}, {BOPT_TIMESTAMP_FORMAT, 23}, {BOPT_TIME_FORMAT, 12}, {BOPT_NON_KEYWORDS, 64}};
    for (const auto& f : fixed) {
      // The word of a text option is a pointer to an InternedName, not to characters, so it has to
      // be cast before the length can be read. The length leaves out any terminator: YYYY-MM-DD
      // counts 10, and with a space and the 12 characters of the time it makes 23.
      auto* name = reinterpret_cast<InternedName*>(set->builtin[f.option].word);
      ASSERT_NE(name, nullptr) << f.option;
      EXPECT_EQ(name->text_len, f.length) << f.option;
    }
    // Other text options start empty.
    EXPECT_EQ(set->builtin[BOPT_OPTIMIZER_SWITCHES].word, 0u);
    dbopt_set_drop(set);
  });
}

// Option sets are shared by reference count, and the copy is put off until a holder really changes
// something. dbopt_set_value takes the address of the holder's pointer because it may have to
// replace the set behind it.
TEST_F(OptionSets, FirstChangeCopiesASharedSetAndTheSameValueAllocatesNothing) {
  with_database([&](Database* db) {
    OptionSet* database_set = nullptr;
    ASSERT_TRUE(dbopt_set_create(&database_set, db, nullptr, false));
    OptionSet* first = nullptr;
    OptionSet* second = nullptr;
    dbopt_set_assign(&first, &database_set);
    dbopt_set_assign(&second, &database_set);
    EXPECT_EQ(first, database_set);
    // The creator holds one reference and each of the two assignments adds one.
    EXPECT_EQ(database_set->refs.load(), 3);

    const int n = bopt_number(BOPT_ROW_COUNT_LIMIT);
    ASSERT_TRUE(dbopt_set_value(&first, n, 25, OPTLEVEL_TEMPORARY, nullptr, false));
    ASSERT_NE(first, database_set) << "a shared set is copied before the change";
    EXPECT_EQ(first->refs.load(), 1);
    // The copy starts with one reference of its own, and first gives up its share of the old set,
    // so that count falls from 3 to 2.
    EXPECT_EQ(database_set->refs.load(), 2);
    EXPECT_EQ(dbopt_set_value_word(first, n), 25u);
    EXPECT_EQ(first->builtin[BOPT_ROW_COUNT_LIMIT].level, OPTLEVEL_TEMPORARY);
    // The other holders still read the old value. A change made in place would have reached both
    // of them.
    EXPECT_EQ(dbopt_set_value_word(database_set, n), 0u);
    EXPECT_EQ(dbopt_set_value_word(second, n), 0u);

    // Owned now: a further change and the same value again keep the set.
    OptionSet* owned = first;
    ASSERT_TRUE(dbopt_set_value(&first, n, 26, OPTLEVEL_TEMPORARY, nullptr, false));
    // With a single reference nobody else can see the set, so it is changed where it is.
    EXPECT_EQ(first, owned);
    // The same value on a shared set allocates nothing and keeps sharing.
    ASSERT_TRUE(dbopt_set_value(&second, n, 0, OPTLEVEL_DEFAULT, nullptr, false));
    EXPECT_EQ(second, database_set);
    EXPECT_EQ(database_set->refs.load(), 2);
    // The same value at another level is a change.
    ASSERT_TRUE(dbopt_set_value(&second, n, 0, OPTLEVEL_USER, nullptr, false));
    // The level is part of the stored value: 0 was the value already, but moving it from the
    // default level to the user level is enough to force the copy.
    EXPECT_NE(second, database_set);
    // Unknown option numbers: odd without an extension, beyond 95.
    EXPECT_FALSE(dbopt_set_value(&first, 1, 1, OPTLEVEL_TEMPORARY, nullptr, false));
    EXPECT_FALSE(dbopt_set_value(&first, OPTION_NUMBER_NONE, 1, OPTLEVEL_TEMPORARY, nullptr, false));
    EXPECT_EQ(dbopt_set_value_ptr(first, 1), nullptr);
    EXPECT_EQ(dbopt_set_value_word(first, OPTION_NUMBER_NONE), 0u);
    // After the two copies each set has exactly one holder left, so each drop here is the last one
    // for its set.
    dbopt_set_drop(first);
    dbopt_set_drop(second);
    dbopt_set_drop(database_set);
  });
}

// A set owns one reference on each text or counter it holds. Sharing a set adds none, copying a
// set adds one for each such value, and the last drop of a set gives them back.
TEST_F(OptionSets, ReleasesDropExactlyTheReferencesTheValuesHold) {
  with_database([&](Database* db) {
    InternedName* text = name_table_intern(db_name_table(db), "0123456789", 10);
    // Counts are compared with this starting value, because the name table may hand out a text
    // that others already refer to.
    const int32_t before = text->refs.load();
    OptionSet* shared = nullptr;
    ASSERT_TRUE(dbopt_set_create(&shared, db, nullptr, false));
    const int n = bopt_number(BOPT_OPTIMIZER_SWITCHES);
    ASSERT_TRUE(dbopt_set_value(&shared, n, reinterpret_cast<uintptr_t>(text), OPTLEVEL_PUBLIC, nullptr, false));
    EXPECT_EQ(text->refs.load(), before + 1);
    OptionSet* connection = nullptr;
    dbopt_set_assign(&connection, &shared);
    // Another option is changed on purpose: the text itself is untouched, yet the copy made for
    // the row limit has to take a reference on it.
    ASSERT_TRUE(dbopt_set_value(&connection, bopt_number(BOPT_ROW_COUNT_LIMIT), 3, OPTLEVEL_TEMPORARY, nullptr, false));
    EXPECT_EQ(text->refs.load(), before + 2) << "the copy holds its own reference";
    dbopt_set_drop(connection);
    EXPECT_EQ(text->refs.load(), before + 1);
    dbopt_set_drop(shared);
    EXPECT_EQ(text->refs.load(), before) << "the last release drops exactly one reference";

    // A counter value: its block goes with the last set that holds it (ASan: no leak).
    auto* block = static_cast<OptionCounterBlock*>(mem_alloc(sizeof(OptionCounterBlock)));
    *block = OptionCounterBlock{1234567890123, 1, 0};
    OptionSet* a = nullptr;
    ASSERT_TRUE(dbopt_set_create(&a, db, nullptr, false));
    const int c = bopt_number(BOPT_MAX_TEMP_SPACE);
    ASSERT_TRUE(dbopt_set_value(&a, c, reinterpret_cast<uintptr_t>(block), OPTLEVEL_USER, nullptr, false));
    // Storing the block raised its count from 1 to 2. Giving up the caller's share leaves the set
    // as sole holder, so the later counts are those of the sets alone.
    __atomic_sub_fetch(&block->count, 1, __ATOMIC_ACQ_REL);  // the caller's own reference
    OptionSet* b = nullptr;
    dbopt_set_assign(&b, &a);
    ASSERT_TRUE(dbopt_set_value(&b, bopt_number(BOPT_ROW_COUNT_LIMIT), 1, OPTLEVEL_TEMPORARY, nullptr, false));
    // The change to another option copied the set for b, so a and b now hold the block once each.
    EXPECT_EQ(block->count, 2);
    char buffer[32];
    EXPECT_EQ(dbopt_set_value_text(b, c, buffer, sizeof buffer), 1);
    // The value does not fit in 32 bits, whose largest number is 4294967295, so the full digits
    // show that the 64-bit counter is read.
    EXPECT_STREQ(buffer, "1234567890123");
    dbopt_set_drop(a);
    EXPECT_EQ(block->count, 1);
    // This is the last reference, so the block must not be read after it.
    dbopt_set_drop(b);
    name_release(text);  // the test's own
  });
}

// A database-defined option table of two options, for the property numbering.
class TwoDefinedOptions final : public OptionExtension {
 public:
  const OptionDescriptor* descriptors() override { return table_; }
  uint32_t count() override { return 2; }
  // Counts notifications only; the values passed in are not looked at.
  void values_changed(Connection*, OptionValue*, OptionValue*) override { ++changes; }
  int changes = 0;

 private:
  // The fourth field is the default: a plain number for an integer option, the address of a C
  // string for a text option. The set turns the latter into its own text value.
  OptionDescriptor table_[2] = {{"first_defined", OPTTYPE_INT, 0, 7, 0, 0},
                                {"second_defined", OPTTYPE_TEXT, 0, reinterpret_cast<uintptr_t>("abc"), 0, 0}};
};

TEST_F(OptionSets, PropertyNumbersOfBuiltinAndDatabaseDefinedOptions) {
  with_database([&](Database* db) {
    int n = -1;
    // Built-in properties fill 226 to 321, which is 226 plus the indexes 0 to 95. The first
    // database-defined one therefore gets 322.
    EXPECT_EQ(dbopt_property_number_in(db, "blocking"), 226);
    EXPECT_EQ(dbopt_property_number_in(db, "BLOCKing"), 226) << "compared under the collation";
    EXPECT_EQ(dbopt_property_number_in(db, "percent_as_comment"), 321);
    EXPECT_EQ(dbopt_property_number_in(db, "no_such_option"), -1);
    // The name is unknown now and is found below, once the extension is installed.
    EXPECT_EQ(dbopt_property_number_in(db, "first_defined"), -1);
    EXPECT_EQ(dbopt_option_of_property_in(db, 225, &n), nullptr) << "property 225 has no option";
    EXPECT_EQ(dbopt_option_of_property_in(db, 322, &n), nullptr) << "no database-defined options";

    TwoDefinedOptions extension;
    // The database keeps only a pointer to this local object, so it has to be reset before the
    // body returns.
    db->option_extension = &extension;
    EXPECT_EQ(dbopt_property_number_in(db, "First_Defined"), 322);
    EXPECT_EQ(dbopt_property_number_in(db, "second_defined"), 323);
    const OptionDescriptor* d = dbopt_option_of_property_in(db, 323, &n);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, "second_defined");
    // Database-defined options take the odd numbers: position 0 is number 1 and position 1 is
    // number 3, that is twice the position plus 1.
    EXPECT_EQ(n, 3);
    EXPECT_EQ(dbopt_option_of_property_in(db, 324, &n), nullptr);

    // Sets of such a database carry the defined values; notification goes to the extension.
    OptionSet* set = nullptr;
    ASSERT_TRUE(dbopt_set_create(&set, db, nullptr, true));
    // Creating a set with true as the last argument already counts as one notification, before any
    // value is changed.
    EXPECT_EQ(extension.changes, 1);
    EXPECT_EQ(dbopt_set_value_word(set, 1), 7u);
    char text[8];
    EXPECT_EQ(dbopt_set_value_text(set, 3, text, sizeof text), 1);
    EXPECT_STREQ(text, "abc");
    ASSERT_TRUE(dbopt_set_value(&set, 1, 9, OPTLEVEL_TEMPORARY, nullptr, true));
    // One reference means that the set is changed in place; the extension is told once more all
    // the same.
    EXPECT_EQ(extension.changes, 2);
    dbopt_set_drop(set);
    // stop_database runs after the body, when the extension no longer exists, so the pointer is
    // cleared here. The set with the defined values is dropped before that.
    db->option_extension = nullptr;
  });
}

// The result 1 says that the option exists, not that its text fitted: a cut text also gives 1.
TEST_F(OptionSets, ValueTextIsCutToSizeLessOne) {
  with_database([&](Database* db) {
    OptionSet* set = nullptr;
    ASSERT_TRUE(dbopt_set_create(&set, db, nullptr, false));
    const int n = bopt_number(BOPT_DATE_FORMAT);
    char buffer[5];
    // The filling makes a missing terminator visible. Five bytes take four characters and the
    // terminator, so YYYY-MM-DD comes out as YYYY.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(dbopt_set_value_text(set, n, buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "YYYY");
    char one[1] = {'x'};
    // A buffer of one byte has room for the terminator only.
    EXPECT_EQ(dbopt_set_value_text(set, n, one, sizeof one), 1);
    EXPECT_EQ(one[0], '\0');
    // A text option without a value gives an empty text; an unknown option 0.
    char empty[4] = "abc";
    EXPECT_EQ(dbopt_set_value_text(set, bopt_number(BOPT_OPTIMIZER_SWITCHES), empty, sizeof empty), 1);
    EXPECT_STREQ(empty, "");
    // This function takes an index, not an option number: 96 is one past the last index, while as
    // an option number it would mean index 48.
    EXPECT_EQ(dbopt_builtin_value_text(set->builtin, 96, empty, sizeof empty), 0);
    EXPECT_EQ(dbopt_builtin_value_text(set->builtin, BOPT_DATE_ORDER, empty, sizeof empty), 1);
    EXPECT_STREQ(empty, "YMD");
    // Through the installed service, by option number.
    EXPECT_EQ(dbopt_value_word(set, bopt_number(BOPT_DECIMAL_PRECISION)), 30u);
    EXPECT_EQ(*static_cast<uint32_t*>(dbopt_value_ptr(set, bopt_number(BOPT_CENTURY_CUTOFF))), 50u);
    dbopt_set_drop(set);
  });
}

// The descriptors are one global table, so the change reaches sets created later by any database.
// The old default and flags are kept first and written back at the end.
TEST_F(OptionSets, StartupDefaultReplacesTheDefaultOfNewSets) {
  with_database([&](Database* db) {
    const uintptr_t saved = dbopt_startup_default(BOPT_TIMESTAMP_INCREMENT);
    const uint32_t saved_flags = dbopt_builtin_descriptor(BOPT_TIMESTAMP_INCREMENT)->flags;
    OptionDescriptor* d = dbopt_set_startup_default(BOPT_TIMESTAMP_INCREMENT, 5000);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d->flags & OPTFLAG_STARTUP_DEFAULT, 0u);
    // Index 96 is past the last built-in option; nothing is changed and null comes back.
    EXPECT_EQ(dbopt_set_startup_default(96, 1), nullptr);
    OptionSet* set = nullptr;
    ASSERT_TRUE(dbopt_set_create(&set, db, nullptr, false));
    EXPECT_EQ(dbopt_set_value_word(set, bopt_number(BOPT_TIMESTAMP_INCREMENT)), 5000u);
    dbopt_set_drop(set);
    d->default_value = saved;
    // The added startup flag has to go as well as the value: the comparison with the documented
    // table demands equal flags.
    d->flags = saved_flags;
    EXPECT_EQ(dbopt_descriptor_table(), g_option_descriptors);
  });
}

// The blank-padding flag that text comparisons read (db_blank_padding) follows the
// database's blank_padding option: off with the default (None), on once PUBLIC's value is
// Full or Trailing, off again at None. Without it every comparison of a text answered
// "not available".
TEST_F(OptionSets, BlankPaddingFollowsTheDatabaseOption) {
  with_database([](Database* db) {
    // Opening comes first, because the checks below work on the options of the database itself,
    // and the next line makes sure that they exist.
    ASSERT_EQ(db_open(db, DatabaseOpenArgs{}, nullptr), 0);
    ASSERT_NE(db->options, nullptr);
    EXPECT_FALSE(db_blank_padding(db));
    const int n = bopt_number(BOPT_BLANK_PADDING);
    for (uint64_t value : {1u, 2u}) {
      // Here the database's own options are changed instead of a separate set, and the flag
      // follows at once, with no step to apply it.
      ASSERT_TRUE(db_options_set_public(db, n, value));
      EXPECT_TRUE(db_blank_padding(db)) << "value " << value;
    }
    // Going back to 0 shows that the flag is derived again on each change and not merely switched
    // on once.
    ASSERT_TRUE(db_options_set_public(db, n, 0));
    EXPECT_FALSE(db_blank_padding(db));
    EXPECT_EQ(err_current_number(), uint32_t(ERR_SUCCESS));
  });
}

// The task's conversion-error bit follows the conversion_errors option and is a bit of its
// own (it shared 0x20 with table rewrite, which no option set: failed conversions gave NULL
// without an error).
TEST_F(OptionSets, ConversionErrorBitFollowsItsOptionAlone) {
  with_database([](Database* db) {
    ASSERT_EQ(db_open(db, DatabaseOpenArgs{}, nullptr), 0);
    TaskContext* task = thr_current_task();
    // The test works on a set of its own reference, so the changes below stay away from the
    // database's options.
    OptionSet* set = db_options_copy(db);
    ASSERT_NE(set, nullptr);
    dbopt_apply_set_to_task(set, db, task);
    EXPECT_NE(task->flags & TASK_FLAG_CONVERSION_ERRORS, 0u);  // the default is On
    EXPECT_EQ(task->flags & TASKOPT_TABLE_REWRITE, 0u);         // its default is Off
    ASSERT_TRUE(dbopt_set_value(&set, bopt_number(BOPT_CONVERSION_ERRORS), 0, OPTLEVEL_PUBLIC, nullptr, false));
    // Changing a set does not touch the task. Its bits are written only when the set is applied,
    // so each change is followed by an apply before the flags are read.
    dbopt_apply_set_to_task(set, db, task);
    EXPECT_EQ(task->flags & TASK_FLAG_CONVERSION_ERRORS, 0u);
    dbopt_set_drop(set);
  });
}

// The task's lock-wait settings by name: `blocking` is its may-wait bit and
// `blocking_timeout` its time-out, `lock_wait_timeout` the time-out when that is 0. The names
// used to sit on options that fed nothing, and `nulls_allowed_by_default` Off refused every
// lock wait.
TEST_F(OptionSets, LockWaitSettingsFollowTheBlockingOptions) {
  with_database([](Database* db) {
    ASSERT_EQ(db_open(db, DatabaseOpenArgs{}, nullptr), 0);
    TaskContext* task = thr_current_task();
    OptionSet* set = db_options_copy(db);
    ASSERT_NE(set, nullptr);
    // Options are found by name, so the test also proves that the name belongs to the option that
    // drives the lock wait. The property number leads back to the option number: lock_wait_timeout
    // has property 287, index 61 and number 122.
    auto set_by_name = [&](const char* name, uint64_t value) {
      const int property = dbopt_property_number_in(db, name);
      // An unknown name gives -1, which the formula below would turn into the number -454.
      ASSERT_GE(property, 226) << name;
      ASSERT_TRUE(dbopt_set_value(&set, 2 * (property - 226), value, OPTLEVEL_PUBLIC, nullptr, false)) << name;
    };
    dbopt_apply_set_to_task(set, db, task);
    EXPECT_NE(task->flags & TASK_FLAG_MAY_WAIT_FOR_LOCKS, 0u) << "blocking is On by default";
    EXPECT_EQ(task->lock_timeout_ms, 0u);
    set_by_name("nulls_allowed_by_default", 0);
    dbopt_apply_set_to_task(set, db, task);
    EXPECT_NE(task->flags & TASK_FLAG_MAY_WAIT_FOR_LOCKS, 0u) << "another option took the lock-wait bit";
    set_by_name("blocking", 0);
    dbopt_apply_set_to_task(set, db, task);
    EXPECT_EQ(task->flags & TASK_FLAG_MAY_WAIT_FOR_LOCKS, 0u);
    set_by_name("lock_wait_timeout", 700);
    dbopt_apply_set_to_task(set, db, task);
    // blocking_timeout is still 0, so the second option supplies the time. It is taken over even
    // though waiting is switched off at this point.
    EXPECT_EQ(task->lock_timeout_ms, 700u);
    set_by_name("blocking_timeout", 250);
    dbopt_apply_set_to_task(set, db, task);
    // Both time-outs are set now, 250 and 700, and a minimum would give the same result; together
    // with the step before, it shows that 700 counts only while the first is 0.
    EXPECT_EQ(task->lock_timeout_ms, 250u) << "blocking_timeout comes first";
    set_by_name("blocking", 1);
    dbopt_apply_set_to_task(set, db, task);
    EXPECT_NE(task->flags & TASK_FLAG_MAY_WAIT_FOR_LOCKS, 0u);
    dbopt_set_drop(set);
    // The last apply left 250 on the task. It is cleared so that stopping the database, which runs
    // in the same task, does not work under the test's time-out.
    task->lock_timeout_ms = 0;
  });
}

}  // namespace option_set_test
