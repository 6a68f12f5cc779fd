// Audit records: the security-relevant events of a database whose auditing is on
// (DBRUN_AUDIT) written as audit entries (LOGREC_AUDIT) into its transaction log, through
// the current connection's log view. The writers do not test whether auditing is on;
// callers ask audit_enabled first. A writer reports nothing: a record that cannot be written
// (no log, no connection) is the log writer's concern, and the caller's error state is kept.
//
// No writer ever receives a password: statement texts reach audit_statement_text with
// their passwords masked (audit_mask_passwords).
//
// Kinds (the integer, value, text and extra of each are in catalog/README.md):
// 0 free text, 1/2 option changes, 3 statement text, 4 user switch and outcome,
// 5 permission checks, 6 user checks, 7 connects, 8 effective-user change, 9 event runs.
//
// Thread-safety: each writer runs on the calling task; the log writer serialises records.
#pragma once

#include <cstddef>
#include <cstdint>

struct Database;
struct TableDef;
class Connection;

// The fixed texts of audit records.
inline constexpr const char* AUDIT_AUTHORITY_DBA = "DBA";
inline constexpr const char* AUDIT_AUTHORITY_RESOURCE = "RESOURCE";
inline constexpr const char* AUDIT_PREFIX_GRANT = "GRANT OPTION FOR ";
inline constexpr const char* AUDIT_PREFIX_PLAIN = "";
inline constexpr const char* const AUDIT_PRIVILEGE_NAMES[6] = {"SELECT", "INSERT", "DELETE",
                                                              "UPDATE", "REFERENCES", "ALTER"};
inline constexpr const char* AUDIT_EXECUTE_TEXT = "EXECUTE";
inline constexpr const char* AUDIT_JOIN_FORMAT = "%s.%s";      // owner.object
inline constexpr const char* AUDIT_EVENT_NUMBER_FORMAT = "event %d";
// The mask written in place of a password in an audited statement text.
inline constexpr const char* AUDIT_PASSWORD_MASK = "********";

// What the network layer answers for the connect record (comm installs it): the peer's
// address as text and the transport's name. Until installed both are empty, as for a
// connection without a network link.
class AuditPeerServices {
 public:
  virtual ~AuditPeerServices() = default;
  // Writes the peer address (at most size - 1 bytes, terminated); empty when none.
  virtual void peer_address_text(Connection* connection, char* buffer, size_t size);
  // The transport's name (static text); empty when none.
  virtual const char* link_type_name(Connection* connection);
};
void audit_set_peer_services(AuditPeerServices* services);
AuditPeerServices* audit_peer_services();

bool audit_enabled();

void audit_text(Database* db, const char* format, ...) __attribute__((format(printf, 2, 3)));
// `text` is a statement text already masked; it is masked once more here.
void audit_statement_text(const char* text, Database* db);
void audit_kind1(int32_t number, Database* db);
void audit_kind2(int32_t number, Database* db);
void audit_kind4(int32_t number, Database* db);
void audit_kind8(int32_t number, Database* db);
void audit_permission_check(uint32_t authority_bits, bool result, Database* db);
void audit_user(uint32_t user_id, int32_t number, Database* db);
// One kind-5 record per privilege bit of the low six, in bit order. `column_number` -1:
// no column.
void audit_table_permission(TableDef* table, int32_t column_number, uint32_t privileges, bool grant_form, bool result,
                            Database* db);
inline void audit_table_privileges(TableDef* table, uint32_t privileges, bool result) {
  audit_table_permission(table, -1, privileges, false, result, nullptr);
}
inline void audit_column_privileges(TableDef* table, int32_t column, uint32_t privileges, bool result) {
  audit_table_permission(table, column, privileges, false, result, nullptr);
}
inline void audit_grant_privileges(TableDef* table, uint32_t privileges, bool result, Database* db) {
  audit_table_permission(table, -1, privileges, true, result, db);
}
inline void audit_grant_column_privileges(TableDef* table, int32_t column, uint32_t privileges, bool result,
                                          Database* db) {
  audit_table_permission(table, column, privileges, true, result, db);
}
// The execute check of a procedure, named by its owner and name (the procedure cache
// resolves ids; its caller passes the names).
void audit_procedure_permission(uint32_t owner_id, const char* procedure_name, bool result, Database* db);
void audit_connect(Connection* connection, bool success, const char* user_name, Database* db);
void audit_event(const char* event_name, int32_t event_number, int32_t number, Database* db);

// Replaces the text of every password in a statement text by the mask: each quoted text
// or bare word of the comma-separated list after IDENTIFIED BY (any letter case). Answers
// the number masked.
// `out` receives the masked text (at most size - 1 bytes, terminated).
int audit_mask_passwords(const char* text, char* out, size_t size);
