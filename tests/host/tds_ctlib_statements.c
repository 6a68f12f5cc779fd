/* A small Client-Library program: logs in to the server named in the FreeTDS configuration
 * (argv[1]) as argv[2] (password in ROWAN_TDS_PASSWORD), then prepares, executes with a
 * parameter and deallocates a dynamic statement, declares, opens (10 rows per fetch) and
 * closes a cursor, runs a batch, and logs out. Every step prints its results and the
 * messages it gets; the exit status is 0 when the session ended normally, 2 when the login
 * was refused, 1 on a library error. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <ctpublic.h>

static CS_RETCODE CS_PUBLIC client_message(CS_CONTEXT* context, CS_CONNECTION* connection, CS_CLIENTMSG* message) {
  (void)context;
  (void)connection;
  printf("client message %d: %s\n", (int)message->msgnumber, message->msgstring);
  return CS_SUCCEED;
}

static CS_RETCODE CS_PUBLIC server_message(CS_CONTEXT* context, CS_CONNECTION* connection, CS_SERVERMSG* message) {
  (void)context;
  (void)connection;
  printf("server message %d class %d: %s\n", (int)message->msgnumber, (int)message->severity, message->text);
  return CS_SUCCEED;
}

static const char* result_name(CS_INT type) {
  switch (type) {
    case CS_ROW_RESULT: return "rows";
    case CS_CURSOR_RESULT: return "cursor rows";
    case CS_PARAM_RESULT: return "parameters";
    case CS_STATUS_RESULT: return "status";
    case CS_DESCRIBE_RESULT: return "description";
    case CS_CMD_DONE: return "done";
    case CS_CMD_SUCCEED: return "succeeded";
    case CS_CMD_FAIL: return "failed";
    default: return "other";
  }
}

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
  const char* password = getenv("ROWAN_TDS_PASSWORD");
  if (argc < 3 || password == NULL) return 1;
  CS_CONTEXT* context = NULL;
  CS_CONNECTION* connection = NULL;
  CS_COMMAND* cmd = NULL;
  if (cs_ctx_alloc(CS_VERSION_100, &context) != CS_SUCCEED || ct_init(context, CS_VERSION_100) != CS_SUCCEED) return 1;
  ct_callback(context, NULL, CS_SET, CS_CLIENTMSG_CB, (CS_VOID*)client_message);
  ct_callback(context, NULL, CS_SET, CS_SERVERMSG_CB, (CS_VOID*)server_message);
  if (ct_con_alloc(context, &connection) != CS_SUCCEED) return 1;
  ct_con_props(connection, CS_SET, CS_USERNAME, argv[2], CS_NULLTERM, NULL);
  ct_con_props(connection, CS_SET, CS_PASSWORD, (CS_VOID*)password, CS_NULLTERM, NULL);
  if (ct_connect(connection, argv[1], CS_NULLTERM) != CS_SUCCEED) {
    printf("login refused\n");
    return 2;
  }
  printf("logged in\n");
  if (ct_cmd_alloc(connection, &cmd) != CS_SUCCEED) return 1;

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

  ct_cmd_drop(cmd);
  ct_close(connection, CS_UNUSED);
  ct_con_drop(connection);
  ct_exit(context, CS_UNUSED);
  cs_ctx_drop(context);
  printf("logged out\n");
  return 0;
}
