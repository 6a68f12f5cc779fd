// The transaction statements through SQL text (txn_statements.h).
#include "statements/txn_statements.h"

#include "catalog/schema_upkeep.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/service_unavailable.h"
#include "sql/parse_nodes.h"
#include "sql/statement_kinds.h"
#include "statements/definition_bracket.h"
#include "txn/txn_end.h"

namespace {

// The name a transaction statement carries (a name or string text, or a simple name), or null.
const char* txn_statement_name(const StatementRecord* statement) {
  const auto* n = static_cast<const ParseNode*>(statement->detail);
  if (n == nullptr) return nullptr;
  switch (n->kind) {
    case PN_NAME_TEXT:
    case PN_STRING_TEXT: return reinterpret_cast<const TextNode*>(n)->text;
    case PN_NAME: return reinterpret_cast<const NameNode*>(n)->name;
    // A detail node of another kind counts as no name, so a ROLLBACK carrying one takes the
    // unnamed path below.
    default: return nullptr;
  }
}

// Callers skip their work on null and add no report of their own, since the failure has been
// reported here.
TxnConnection* txn_of_task() {
  CatalogTxn txn;
  if (!cat_current_txn(&txn) || txn.txn == nullptr) {
    // An error the lookup has already recorded is kept as the more exact cause.
    if (!err_pending()) service_unavailable("the transaction of a connection");
    return nullptr;
  }
  return txn.txn;
}

}  // namespace

// These are the same six kinds that stmt_execute_transaction has cases for; a kind added here
// alone would end in its default branch.
bool stmt_is_transaction_kind(int32_t kind) {
  switch (kind) {
    case STMT_ROLLBACK:
    case STMT_COMMIT:
    case STMT_SAVEPOINT:
    case STMT_RELEASE_SAVEPOINT:
    case STMT_ROLLBACK_TO_SAVEPOINT:
    case STMT_BEGIN_TRANSACTION: return true;
    default: return false;
  }
}

uint32_t stmt_execute_transaction(Connection*, StatementRecord* statement, int32_t kind) {
  const char* name = txn_statement_name(statement);
  switch (kind) {
    case STMT_COMMIT:
      if (TxnConnection* c = txn_of_task()) txn_commit_nested(c);
      break;
    case STMT_ROLLBACK:
      // With a name the rollback goes by that name; without one it is applied to the task's
      // current transaction.
      if (name != nullptr) {
        stmt_rollback_named(name);
      } else if (TxnConnection* c = txn_of_task()) {
        txn_rollback(c);
      }
      break;
    case STMT_BEGIN_TRANSACTION:
      if (TxnConnection* c = txn_of_task()) txn_begin(c);
      break;
    // The name may be null in the three savepoint calls, as nothing is checked before it is passed
    // on.
    case STMT_SAVEPOINT: stmt_savepoint(name); break;
    case STMT_RELEASE_SAVEPOINT: stmt_release_savepoint(name); break;
    case STMT_ROLLBACK_TO_SAVEPOINT: stmt_rollback_to_savepoint(name); break;
    default: service_unavailable("transaction statement"); break;
  }
  // The calls above hand back no status here, so the task's error state alone decides the result.
  return err_pending() ? err_current_number() : uint32_t(ERR_SUCCESS);
}
