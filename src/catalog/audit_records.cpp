/*
 * Turns security events into audit log entries. Each audit_ event function formats its texts and
 * passes them with a kind number and one byte value to write, which looks up the current
 * connection's transaction and appends to its database's log. Statement texts pass through
 * audit_mask_passwords on the way. Connect records also ask the installed peer services, held in
 * an atomic pointer, for the address and transport. Callers are expected to test audit_enabled
 * first, since write does not.
 */
#include "catalog/audit_records.h"

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "catalog/database_flags.h"
#include "catalog/database_object.h"
#include "catalog/schema_upkeep.h"
#include "catalog/table_def.h"
#include "catalog/column_def.h"
#include "catalog/user_directory.h"
#include "runtime/database_services.h"
#include "runtime/error_state.h"
#include "runtime/names.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "txn/log_records.h"
#include "txn/log_writer.h"
#include "txn/txn_end.h"

namespace {

// Stands in until real services are installed, so g_peer is not null.
AuditPeerServices g_default_peer;
std::atomic<AuditPeerServices*> g_peer{&g_default_peer};

// Caps instead of wrapping: a plain cast would turn a length of 65536 into 0.
uint16_t clamp16(size_t n) { return static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n); }

// One audit entry through the current connection's log view; nothing without one. The
// caller's error state is kept whatever happens.
void write(Database* db, uint16_t kind, uint8_t byte_value, const char* t0, const char* t1, const char* t2) {
  (void)db;
  ErrorState saved;
  err_save_state(&saved);
  err_clear();
  CatalogTxn txn;
  // The log comes from the connection's current transaction, not from the db argument. If a link
  // in this chain is missing, the record is dropped silently.
  if (cat_current_txn(&txn) && txn.txn != nullptr && txn.txn->log != nullptr && txn.txn->database != nullptr &&
      txn.txn->database->log != nullptr) {
    LogLongText texts[3];
    const char* in[3] = {t0, t1, t2};
    for (int i = 0; i < 3; ++i) {
      // A null text leaves its slot default-constructed, so the later texts keep their positions.
      if (in[i] != nullptr) texts[i] = LogLongText{in[i], clamp16(std::strlen(in[i]))};
    }
    log_write_audit(txn.txn->database->log, txn.txn->log, kind, byte_value, texts, 3);
  }
  err_restore_state(&saved);
  err_free_saved(&saved);
}

// The byte value keeps only the low 8 bits while the text holds the whole number: 300 is recorded
// as byte 44 and text "300".
void write_number(Database* db, uint16_t kind, int32_t number) {
  char text[16];
  std::snprintf(text, sizeof(text), "%d", number);
  write(db, kind, static_cast<uint8_t>(number), text, nullptr, nullptr);
}

void owner_object(uint32_t owner_id, const char* object, char* out, size_t size) {
  CatalogUser* owner = db_user_by_id(owner_id);
  std::snprintf(out, size, AUDIT_JOIN_FORMAT, owner != nullptr ? owner->name : "", object != nullptr ? object : "");
  // Released only after the name has been copied into out.
  db_user_release(owner);
}

// Compares without regard to case, so word itself must be upper case. The end of the text counts
// as a mismatch, which stops the scan there. The next character must not continue the word:
// "by'x'" matches BY, "BYTE" does not.
bool word_is(const char* p, const char* word) {
  for (; *word != '\0'; ++p, ++word) {
    if (std::toupper(static_cast<unsigned char>(*p)) != *word) return false;
  }
  return !std::isalnum(static_cast<unsigned char>(*p)) && *p != '_';
}

}  // namespace

void AuditPeerServices::peer_address_text(Connection*, char* buffer, size_t size) {
  if (size > 0) buffer[0] = '\0';
}
const char* AuditPeerServices::link_type_name(Connection*) { return ""; }
// Null puts the default back. The object is not copied, so it must outlive its use here.
void audit_set_peer_services(AuditPeerServices* services) {
  g_peer.store(services != nullptr ? services : &g_default_peer);
}
AuditPeerServices* audit_peer_services() { return g_peer.load(std::memory_order_acquire); }

bool audit_enabled() {
  Database* db = db_current();
  if (db == nullptr || (db->run_flags.load(std::memory_order_acquire) & DBRUN_AUDIT) == 0) return false;
  TaskContext* task = thr_current_task();
  // Recovery and privileged internal work are exempt.
  return task == nullptr || (task->flags & TASK_FLAG_PRIVILEGED) == 0;
}

void audit_text(Database* db, const char* format, ...) {
  if (format == nullptr) return;
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  write(db, 0, 0, text, nullptr, nullptr);
}

void audit_statement_text(const char* text, Database* db) {
  if (text == nullptr) return;
  // The mask can be longer than a password, so 64 spare bytes are added. Texts up to 448
  // characters use the stack buffer. If many short passwords need more room, the end of the text
  // is cut off.
  const size_t size = std::strlen(text) + 64;
  char small[512];
  char* out = size <= sizeof(small) ? small : new char[size];
  audit_mask_passwords(text, out, size);
  write(db, 3, 0, out, nullptr, nullptr);
  if (out != small) delete[] out;
}

void audit_kind1(int32_t number, Database* db) { write(db, 1, static_cast<uint8_t>(number), nullptr, nullptr, nullptr); }
void audit_kind2(int32_t number, Database* db) { write_number(db, 2, number); }
void audit_kind4(int32_t number, Database* db) { write(db, 4, static_cast<uint8_t>(number), nullptr, nullptr, nullptr); }
void audit_kind8(int32_t number, Database* db) { write_number(db, 8, number); }

void audit_permission_check(uint32_t authority_bits, bool result, Database* db) {
  // The DBA bits win: 0x85 has both kinds of bit and is recorded as DBA.
  const char* name = (authority_bits & 0x81) != 0 ? AUDIT_AUTHORITY_DBA
                     : (authority_bits & 0x4) != 0 ? AUDIT_AUTHORITY_RESOURCE
                                                   : "";
  write(db, 5, result ? 1 : 0, name, nullptr, nullptr);
}

void audit_user(uint32_t user_id, int32_t number, Database* db) {
  CatalogUser* user = db_user_by_id(user_id);
  write(db, 6, static_cast<uint8_t>(number), user != nullptr ? user->name : "", nullptr, nullptr);
  db_user_release(user);
}

void audit_table_permission(TableDef* table, int32_t column_number, uint32_t privileges, bool grant_form, bool result,
                            Database* db) {
  if (table == nullptr) return;
  const char* column = nullptr;
  // An unknown column number gives the same record as -1, without a column name.
  if (column_number != -1) {
    if (ColumnDef* c = cat_table_column_by_number(table, static_cast<uint32_t>(column_number))) column = c->name_text();
  }
  char object[300];
  owner_object(table->owner, table->name != nullptr ? name_text(table->name) : "", object, sizeof(object));
  // Privileges 0x9 write two records, SELECT and UPDATE. Bits above the sixth are ignored, and 0
  // writes none.
  for (uint32_t bit = 0; bit < 6; ++bit) {
    if ((privileges & (1u << bit)) == 0) continue;
    char text[64];
    std::snprintf(text, sizeof(text), "%s%s", grant_form ? AUDIT_PREFIX_GRANT : AUDIT_PREFIX_PLAIN,
                  AUDIT_PRIVILEGE_NAMES[bit]);
    write(db, 5, result ? 1 : 0, text, object, column);
  }
}

void audit_procedure_permission(uint32_t owner_id, const char* procedure_name, bool result, Database* db) {
  char object[300];
  owner_object(owner_id, procedure_name, object, sizeof(object));
  write(db, 5, result ? 1 : 0, AUDIT_EXECUTE_TEXT, object, nullptr);
}

void audit_connect(Connection* connection, bool success, const char* user_name, Database* db) {
  char address[81] = {};
  const char* transport = "";
  if (connection != nullptr) {
    audit_peer_services()->peer_address_text(connection, address, sizeof(address));
    transport = audit_peer_services()->link_type_name(connection);
  }
  // The user name is recorded only for a successful connect; a failed one leaves that text out.
  write(db, 7, success ? 1 : 0, success && user_name != nullptr ? user_name : nullptr, address,
        transport != nullptr ? transport : "");
}

void audit_event(const char* event_name, int32_t event_number, int32_t number, Database* db) {
  char text[64];
  // The number is used only without a name: event 12 becomes "event 12".
  if (event_name != nullptr) {
    std::snprintf(text, sizeof(text), "%s", event_name);
  } else {
    std::snprintf(text, sizeof(text), AUDIT_EVENT_NUMBER_FORMAT, event_number);
  }
  write(db, 9, static_cast<uint8_t>(number), text, nullptr, nullptr);
}

// Copies the text while replacing passwords, so IDENTIFIED BY abc, 'x''y' becomes IDENTIFIED BY
// ********, ******** and answers 2. Size 0 writes nothing, not even a terminator.
int audit_mask_passwords(const char* text, char* out, size_t size) {
  if (size == 0) return 0;
  size_t o = 0;
  int masked = 0;
  // Keeps one byte for the terminator. Once out is full, further characters are dropped but
  // scanning and counting go on.
  auto put = [&](char ch) {
    if (o + 1 < size) out[o++] = ch;
  };
  const char* p = text;
  while (*p != '\0') {
    // IDENTIFIED <spaces> BY <spaces> password
    if ((p == text || !std::isalnum(static_cast<unsigned char>(p[-1]))) && word_is(p, "IDENTIFIED")) {
      const char* q = p + 10;
      while (std::isspace(static_cast<unsigned char>(*q))) ++q;
      if (word_is(q, "BY")) {
        q += 2;
        while (std::isspace(static_cast<unsigned char>(*q))) ++q;
        // Copied from the source, so its letter case and spacing survive.
        for (const char* c = p; c < q; ++c) put(*c);
        // The passwords: a list of quoted texts (doubled quotes inside) or words.
        for (;;) {
          if (*q == '\'' || *q == '"') {
            const char quote = *q++;
            // An unclosed quote runs to the end of the text, so everything after it is masked.
            while (*q != '\0') {
              if (*q == quote && q[1] == quote) {
                q += 2;
                continue;
              }
              if (*q++ == quote) break;
            }
          } else {
            while (*q != '\0' && !std::isspace(static_cast<unsigned char>(*q)) && *q != ',' && *q != ';') ++q;
          }
          // The mask's fixed length does not reveal the password's length. It is also written and
          // counted when nothing follows BY.
          for (const char* m = AUDIT_PASSWORD_MASK; *m != '\0'; ++m) put(*m);
          ++masked;
          const char* r = q;
          while (std::isspace(static_cast<unsigned char>(*r))) ++r;
          // Without a comma the list ends, and the spaces skipped here are left for the main loop
          // to copy.
          if (*r != ',') break;
          ++r;
          while (std::isspace(static_cast<unsigned char>(*r))) ++r;
          for (const char* c = q; c < r; ++c) put(*c);
          q = r;
        }
        p = q;
        continue;
      }
    }
    put(*p++);
  }
  out[o] = '\0';
  return masked;
}
