// The explain functions' statement services over statement execution (see
// explain_statements.h).
#include "server/explain_statements.h"

#include <string>

#include "exec/explain_functions.h"
#include "runtime/database_services.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "server/connection.h"
#include "sql/sql_engine_calls.h"
#include "statements/statement_execution.h"
#include "values/value_buffer.h"

namespace {

// Gives the explain functions a statement's whole path: parse copies the text out of its value
// buffer and parses it, bind accepts only what the parse already bound, statement_text prints it
// back as SQL, and release frees it. The object has no fields; the user set aside during an
// explanation is kept on the connection, so one instance serves all of them.
class ServerExplainStatements final : public ExplainStatementServices {
 public:
  StatementRecord* parse(Connection* connection, ValueBuffer* text, uint32_t* error_offset) override {
    std::string bytes(text->length, '\0');
    // An empty text skips the copy and reaches the parser with length 0; a short copy is reported
    // as out of memory, so a truncated statement is not parsed.
    if (text->length != 0 && text->copy_out(bytes.data(), text->length) != text->length) {
      err_raise(ERR_OUT_OF_MEMORY);
      return nullptr;
    }
    return stmt_exec_parse_quiet(connection, bytes.data(), static_cast<uint32_t>(bytes.size()), error_offset);
  }

  // Queries and data changes were bound by their parse; other statements have no plan to
  // explain.
  bool bind(Connection*, StatementRecord* statement, bool) override {
    if (stmt_exec_bound(statement)) return true;
    err_raise1(ERR_STATEMENT_NOT_SUPPORTED, "explain");
    return false;
  }

  ValueBuffer* statement_text(Connection*, StatementRecord* statement, int mode) override {
    ValueBuffer* printed = nullptr;
    if (mode == STATEMENT_TEXT_PLAIN) {
      printed = sql_unparse_to_buffer(nullptr, statement);
    } else {
      printed = sql_unparse_batch(nullptr, statement, mode == STATEMENT_TEXT_DEFAULT_DIALECT ? 1 : 0);
    }
    // An error the printer raised itself is kept; a null without one gets a reason here.
    if (printed == nullptr && !err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    return printed;
  }

  void release(Connection*, StatementRecord* statement) override { stmt_exec_free(statement); }

  // The connection's own security record is its login user: the effective user (a SETUSER)
  // is kept aside until the explanation ends.
  void use_own_security_user(Connection* connection, bool on) override {
    if (connection == nullptr) return;
    if (on) {
      // With a user already set aside, a second switch on must not replace it with the login user.
      if (connection->explain_saved_effective_user != nullptr || connection->login_user == nullptr) return;
      connection->explain_saved_effective_user = connection->effective_user;
      connection->effective_user = db_user_by_id(db_user_id_of(connection->login_user));
    } else if (connection->explain_saved_effective_user != nullptr) {
      // Only the user fetched at switch-on is released; the saved pointer moves back with the
      // reference it had. Switching off with nothing set aside changes nothing.
      if (connection->effective_user != nullptr) db_user_release(connection->effective_user);
      connection->effective_user = connection->explain_saved_effective_user;
      connection->explain_saved_effective_user = nullptr;
    }
  }

  char* tree_block(Connection*, StatementRecord* statement, size_t size) override {
    return static_cast<char*>(stmt_exec_tree_block(statement, size));
  }
};

ServerExplainStatements g_server_explain_statements;

}  // namespace

void srv_install_explain_statements() { explain_set_statement_services(&g_server_explain_statements); }
void srv_remove_explain_statements() { explain_set_statement_services(nullptr); }
