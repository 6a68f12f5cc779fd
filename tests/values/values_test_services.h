// The doubles the value tests install through the services of the modules that have not
// landed yet (catalog database, options and cursors, rows, execution, statistics, table
// access, connections, links, the server, Java classes, events and procedures). Their members are defined next to the state they read, in the test_double_*.cpp
// files; test_services_install.cpp installs one of each before the first test.
#pragma once

#include "runtime/comm_link_services.h"
#include "runtime/connection_services.h"
#include "runtime/database_services.h"
#include "runtime/option_services.h"
#include "runtime/request_log_services.h"
#include "runtime/server_services.h"
#include "values/event_services.h"
#include "values/java_class_services.h"
#include "values/procedure_services.h"
#include "values/plan_services.h"
#include "values/row_frame.h"
#include "values/statistics_services.h"
#include "values/table_access_services.h"
#include "values/table_cursor_services.h"

class ValuesTestDatabase final : public DatabaseServices {
 public:
  // test_double_database.cpp
  Database* current() override;
  uint32_t block_limit(const Database* db) override;
  const Collation* collation(const Database* db) override;
  NameTable* name_table(Database* db) override;
  HashTable* type_hash(Database* db) override;
  OrderedMap* user_type_tree(Database* db) override;
  bool month_name_fix(const Database* db) override;
  bool like_widen_lower_bound(const Database* db) override;
  uint32_t java_setting(Database* db) override;
  // test_double_db_field.cpp
  uint32_t field_node_value(const Database* db) override;
  // test_double_java_classes.cpp
  bool java_special_class_ids(Database* db, int32_t out[4]) override;
  // test_double_string_services.cpp
  bool blank_padding(const Database* db) override;
  uint16_t format_version(const Database* db) override;
  uint32_t flags_word(const Database* db) override;
  // test_double_text_services.cpp
  int charset(const Database* db) override;
  // test_double_connection_props.cpp
  uint32_t* counter_array(Database* db) override;
  // test_double_file_layer.cpp
  void report_file_error(int error, const char* file_name) override;
  // test_double_system_services.cpp
  Database* list_get(DatabaseList* list, uint32_t number, int take_use) override;
  // Takes the kind of pointer list_get returns; the take_use argument there decides whether the
  // caller has a use to give back here.
  void release_use(Database* db) override;
  int number_of(const Database* db) override;
  const char* name_text(const Database* db) override;
  // Takes a database number instead of a Database, so a caller needs no handle first. The text
  // goes to the caller's buffer of size bytes and the outcome to the bool, which keeps an empty
  // text apart from a missing one.
  bool property_text(int database_number, int property, char* buffer, size_t size) override;
  CatalogUser* user_by_id(uint32_t id) override;
  CatalogUser* user_by_name(const char* name) override;
  const char* user_name(const CatalogUser* user) override;
  uint32_t user_id_of(const CatalogUser* user) override;
  // Takes the record that user_by_id or user_by_name returned, so read user_name and user_id_of
  // before this call.
  void user_release(CatalogUser* user) override;
  bool table_name_by_id(uint32_t table_id, char* buffer, size_t size) override;
  // Returns nothing, so a caller cannot learn from the call itself whether the name was cut to fit
  // the buffer.
  void charset_name(char* buffer, size_t size) override;
  const char* current_text(const Database* db) override;
};

// Reads options by two routes: value_text starts from a Connection, while value_word and value_ptr
// need the OptionSet that ValuesTestConnection::option_set returns.
class ValuesTestOptions final : public OptionServices {
 public:
  // test_double_connection_props.cpp
  int property_number(const char* name) override;
  const char* property_name(int property_number) override;
  const char* property_second_text(int property_number) override;
  bool value_text(Connection* connection, int option_number, char* buffer, size_t size) override;
  // test_double_options.cpp
  uint32_t value_word(const OptionSet* options, int option_number) override;
  // The untyped result leaves the caller to know from the option number what it points to. It
  // cannot go through value_word, whose 32 bits do not hold a 64-bit pointer.
  void* value_ptr(const OptionSet* set, int option_number) override;
};

// test_double_string_services.cpp
class ValuesTestRows final : public RowServices {
 public:
  uint32_t long_reference_size(const Database* db) override;
};

// test_double_system_services.cpp, but column_row_position: test_double_string_services.cpp
class ValuesTestPlans final : public PlanServices {
 public:
  void explain_statement_text(ExprNode* node, int format) override;
  void node_service(ExprNode* node) override;
  void node_service_flagged(ExprNode* node, int flag) override;
  void statement_report(ExprNode* node, ExprNode* text) override;
  // Returns nothing, so a result can reach the caller only through the node or other shared state.
  void run_subquery(ExprNode* node) override;
  bool column_table_excludes_locators(const ExprNode* column) override;
  bool column_row_position(const ExprNode* node, ValueRowPosition* out) override;
};

// test_double_system_services.cpp
class ValuesTestStatistics final : public StatisticsServices {
 public:
  // Gives two results through pointers, the fraction and a word of sources; that word has the type
  // estimate_source_text takes to put it into text.
  bool estimate(Database* db, ExprNode* column, ExprNode* value, int mask, double* fraction,
                uint32_t* sources) override;
  const char* estimate_source_text(Database* db, ExprNode* column, uint32_t sources) override;
};

// test_double_system_services.cpp
class ValuesTestTableAccess final : public TableAccessServices {
 public:
  CheckedTable* open_table_checked(const TableNameRecord* name, int flags) override;
  // The id has 64 bits, but table_name_by_id takes 32: an id of 4294967297 passed there would
  // arrive as 1.
  uint64_t checked_table_id(const CheckedTable* table) override;
  void checked_table_release(CheckedTable* table) override;
};

// test_double_table_cursor.cpp
class ValuesTestCursors final : public TableCursorServices {
 public:
  // The returned cursor is the handle for the other four members: keys are set before the fetch
  // they are to narrow, columns are read after it, and release comes last.
  TableCursor* open_system_table(void* statement, int table, void* plan, int flags) override;
  // The key is signed, so an unsigned id of 4294967295 arrives as -1 and has to be compared as
  // such.
  void key_int(TableCursor* cursor, int column, int32_t value) override;
  int fetch(TableCursor* cursor, int mode) override;
  ExprNode* column_node(TableCursor* cursor, int column) override;
  void release(TableCursor* cursor) override;
};

// The connection, link, request-log, server, Java-class, event and procedure services the
// value functions reach, which their owners (server, comm, host, java, procs) install in the
// engine.

class ValuesTestConnection final : public ConnectionServices {
 public:
  // test_double_connection.cpp
  int32_t* random_state(Connection*) override;
  // test_double_connection_props.cpp
  Connection* find_locked(uint32_t id) override;
  // Ends what find_locked began, on the same Connection pointer.
  void unlock(Connection*) override;
  // Only a pointer comes back, with no element count, so the caller must keep its index within the
  // array.
  uint32_t* counter_array(Connection* c) override;
  const char* name_text(const Connection* c) override;
  int database_number(const Connection*) override;
  const char* login_user_name(const Connection* c) override;
  const char* option_name_text(const Connection*, int) override;
  int last_request_type(const Connection*) override;
  // The stream returned is what the members of ValuesTestLinks take, so link properties are
  // reached in two steps from a connection.
  SessionStream* comm_link(const Connection*) override;
  uint32_t slot_value(const Connection* c) override;
  uint32_t statistic(const Connection*, int) override;
  uint32_t related_id(const Connection*) override;
  uint64_t task_value(const Connection*) override;
  uint64_t undo_log_size(const Connection*) override;
  uint32_t flags_word(const Connection*) override;
  bool channel_text(const Connection*, int, char*, size_t) override;
  const char* referenced_object_name(const Connection*) override;
  bool test(const Connection*) override;
  const char* parameter_text(const Connection* c) override;
  const char* held_text(const Connection*) override;
  bool user_has_dba(const Connection* c) override;
  uint32_t user_id(const Connection* c) override;
  // test_double_options.cpp
  OptionSet* option_set(const Connection* c) override;
  // test_double_string_services.cpp
  ClientChannel* client_channel(Connection* c) override;
  // Asked per connection, unlike ValuesTestDatabase::blank_padding, which is asked per database;
  // the two answers can differ.
  bool client_blank_padding(const Connection* c) override;
  // test_double_system_services.cpp
  EventRunRecord* event_run(Connection* connection) override;
  // test_double_text_services.cpp
  const ErrorState* last_error(const Connection*) override;
};

class ValuesTestLinks final : public CommLinkServices {
 public:
  // test_double_connection_props.cpp
  void session_peer_address_text(SessionStream*, char* buffer, size_t size) override;
  // Signed 16 bits are too narrow for a port: 40000 would read as -25536, while link_port returns
  // it whole as unsigned.
  int16_t link_value(const SessionStream*, int) override;
  uint16_t link_port(const SessionStream*) override;
  bool link_test(const SessionStream*) override;
  const char* link_text(const SessionStream*, int) override;
};

// Turns a request number into its name; ValuesTestConnection::last_request_type returns such a
// number as an int.
class ValuesTestRequestLog final : public RequestLogServices {
 public:
  // test_double_connection_props.cpp
  const char* request_name(int) override;
};

class ValuesTestServer final : public ServerServices {
 public:
  // test_double_string_services.cpp
  bool converts_characters() override;
  // test_double_system_services.cpp
  DatabaseList* database_list() override;
  bool db_name_by_number(int database_number, char* text, size_t size) override;
  bool charset_record_text(int record, char* text, size_t size) override;
  // test_double_text_services.cpp
  int charset() override;
  CharsetRegistry* charset_registry() override;
};

class ValuesTestJavaClasses final : public JavaClassServices {
 public:
  // test_double_java_classes.cpp
  JavaClassNode* find_installed(const char* name) override;
  JavaClassNode* by_id(int32_t class_id, int) override;
  // Type ids have 16 bits and class ids 32, so the two lookups are not interchangeable: a class id
  // of 70000 passed here would narrow to 4464.
  JavaClassNode* by_type_id(int16_t type_id, int) override;
  const char* name_text(const JavaClassNode* node) override;
  // Has a second result, written through out_key, besides the node it returns.
  JavaClassNode* lookup_with_key(const char* name, void** out_key) override;
  void mark_linked(JavaClassNode* node) override;
  void set_class_id(UserType* type, int32_t class_id) override;
};

// Answers from an EventRunRecord, which a caller gets from ValuesTestConnection::event_run. The
// two parameter lookups take no record, so their answers do not depend on a run.
class ValuesTestEvents final : public EventServices {
 public:
  // test_double_system_services.cpp
  uint32_t firing_connection_id(const EventRunRecord* run) override;
  const char* firing_user_name(const EventRunRecord* run) override;
  const char* recorded_text(const EventRunRecord* run) override;
  const char* event_name(const EventRunRecord* run) override;
  const char* event_text(const EventRunRecord* run) override;
  uint32_t run_count(const EventRunRecord* run) override;
  Timestamp64 previous_run_time(const EventRunRecord* run) override;
  Timestamp64 queued_time(const EventRunRecord* run) override;
  int32_t param_slot(const EventRunRecord* run, int slot) override;
  // Gives the bound for the index i of pair, which returns one name and value per call.
  size_t pair_count(const EventRunRecord* run) override;
  bool pair(const EventRunRecord* run, size_t i, const char** name, const char** value) override;
  int parameter_index(const char* name) override;
  const char* parameter_name(int row) override;
};

class ValuesTestProcedures final : public ProcedureServices {
 public:
  // test_double_system_services.cpp
  int value_for_node(Connection*, ExprNode*) override;
  // Gets the node alone, while value_for_node is also given the connection.
  void call_setup(ExprNode*) override;
};
