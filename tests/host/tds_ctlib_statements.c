/* A small Client-Library program: logs in to the server named in the FreeTDS configuration
 * (argv[1]) as argv[2] (password in ROWAN_TDS_PASSWORD), then prepares, executes with a
 * parameter and deallocates a dynamic statement, declares, opens (10 rows per fetch) and
 * closes a cursor, runs a batch, and logs out. Every step prints its results and the
 * messages it gets; the exit status is 0 when the session ended normally, 2 when the login
 * was refused, 1 on a library error. */
#include "tds_ctlib_common.h"

static void results(CS_COMMAND* cmd, const char* step) {
  CS_INT type = 0;
  CS_RETCODE r;
  if (ct_send(cmd) != CS_SUCCEED) {
    printf("%s: send failed\n", step);
    return;
  }
  while ((r = ct_results(cmd, &type)) == CS_SUCCEED) {
    printf("%s: %s\n", step, result_name(type));
    if (type == CS_ROW_RESULT || type == CS_CURSOR_RESULT || type == CS_PARAM_RESULT || type == CS_STATUS_RESULT) {
      ct_cancel(NULL, cmd, CS_CANCEL_CURRENT);
    }
  }
  printf("%s: %s\n", step, r == CS_END_RESULTS ? "end" : "results failed");
  if (r != CS_END_RESULTS) ct_cancel(NULL, cmd, CS_CANCEL_ALL);
}

int main(int argc, char** argv) {
  CS_CONTEXT* context = NULL;
  CS_CONNECTION* connection = NULL;
  CS_COMMAND* cmd = NULL;
  const int opened = ctlib_open(argc, argv, &context, &connection, &cmd);
  if (opened != 0) return opened;

  ct_dynamic(cmd, CS_PREPARE, "s1", CS_NULLTERM, "select ?", CS_NULLTERM);
  results(cmd, "prepare");
  ct_dynamic(cmd, CS_EXECUTE, "s1", CS_NULLTERM, NULL, CS_UNUSED);
  CS_DATAFMT format;
  memset(&format, 0, sizeof format);
  format.datatype = CS_INT_TYPE;
  format.maxlength = sizeof(CS_INT);
  format.status = CS_INPUTVALUE;
  CS_INT value = 42;
  ct_param(cmd, &format, &value, sizeof value, 0);
  results(cmd, "execute");
  ct_dynamic(cmd, CS_DEALLOC, "s1", CS_NULLTERM, NULL, CS_UNUSED);
  results(cmd, "deallocate");

  ct_cursor(cmd, CS_CURSOR_DECLARE, "c1", CS_NULLTERM, "select 1", CS_NULLTERM, CS_READ_ONLY);
  ct_cursor(cmd, CS_CURSOR_ROWS, NULL, CS_UNUSED, NULL, CS_UNUSED, 10);
  ct_cursor(cmd, CS_CURSOR_OPEN, NULL, CS_UNUSED, NULL, CS_UNUSED, CS_UNUSED);
  results(cmd, "cursor open");
  ct_cursor(cmd, CS_CURSOR_CLOSE, NULL, CS_UNUSED, NULL, CS_UNUSED, CS_DEALLOC);
  results(cmd, "cursor close");

  ct_command(cmd, CS_LANG_CMD, "select 1", CS_NULLTERM, CS_UNUSED);
  results(cmd, "batch");

  ctlib_close(context, connection, cmd);
  return 0;
}
