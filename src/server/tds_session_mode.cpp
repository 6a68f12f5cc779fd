// The commit mode of a TDS session (tds_channel.h).
//
// TDS clients expect unchained transactions: a statement that runs outside an explicit
// transaction (BEGIN TRANSACTION ... COMMIT) commits as it ends, so that a client that never
// says COMMIT keeps its changes. A session therefore starts with the connection's
// chained_transactions option off (temporary, for this connection only); `set chained on`
// (or the option) turns chained mode on, in which a transaction begins implicitly and lasts
// until COMMIT or ROLLBACK. The commit comes before the statement's DONE goes out, so a
// client that has its answer has a durable change. The rows of a bulk copy are not
// committed one by one: the end of their message commits them as one unit (tds_bulk.cpp).
#include "catalog/option_descriptors.h"
#include "catalog/option_set.h"
#include "catalog/option_settings.h"
#include "runtime/error_codes.h"
#include "runtime/error_state.h"
#include "runtime/option_services.h"
#include "runtime/task.h"
#include "runtime/task_context.h"
#include "server/connection.h"
#include "server/tds_channel.h"
#include "txn/txn_end.h"

void TdsChannel::begin_unchained() {
  TaskContext* task = thr_current_task();
  Connection* c = task != nullptr ? task->connection : nullptr;
  if (c == nullptr || c->client_channel != this || c->options == nullptr) return;
  if (!dbopt_set_value(&c->options, bopt_number(BOPT_CHAINED_TRANSACTIONS), 0, OPTLEVEL_TEMPORARY, c, true)) {
    if (!err_pending()) err_raise(ERR_OUT_OF_MEMORY);
    return;
  }
  dbopt_apply_set_to_task(c->options, c->database, task);
}

bool TdsChannel::autocommit(Connection* c) {
  if (c == nullptr || c->client_channel != this || c->options == nullptr) return true;
  // Inside an atomic operation (a procedure's statement, say) the statement is not the
  // client's: its end commits nothing.
  if (bulk_active_ || err_pending() || c->txn.nesting != 0 || c->txn.atomic_op_start != -1) return true;
  if (dbopt_value_word(c->options, bopt_number(BOPT_CHAINED_TRANSACTIONS)) != 0) return true;
  txn_commit_nested(&c->txn);
  if (!err_pending()) return true;
  // A commit that fails (a deferred check, say) fails its statement: the work goes back and
  // the commit's error stays pending for the answer.
  txn_rollback(&c->txn);
  return false;
}
