/* What the Client-Library test programs share: message callbacks that print every message,
 * the names of result types, and the login to the server named in the FreeTDS configuration
 * (argv[1]) as argv[2] with the password from the environment variable ROWAN_TDS_PASSWORD. */
#ifndef ROWAN_TESTS_TDS_CTLIB_COMMON_H
#define ROWAN_TESTS_TDS_CTLIB_COMMON_H

#include <ctpublic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

/* Logs in; 0 when connected, 2 when the login was refused ("login refused" printed; the
 * context and connection are dropped), 1 on a usage or library error. */
static int ctlib_login(int argc, char** argv, CS_CONTEXT** context, CS_CONNECTION** connection) {
  const char* password = getenv("ROWAN_TDS_PASSWORD");
  *context = NULL;
  *connection = NULL;
  if (argc < 3 || password == NULL) return 1;
  if (cs_ctx_alloc(CS_VERSION_100, context) != CS_SUCCEED || ct_init(*context, CS_VERSION_100) != CS_SUCCEED) return 1;
  ct_callback(*context, NULL, CS_SET, CS_CLIENTMSG_CB, (CS_VOID*)client_message);
  ct_callback(*context, NULL, CS_SET, CS_SERVERMSG_CB, (CS_VOID*)server_message);
  if (ct_con_alloc(*context, connection) != CS_SUCCEED) return 1;
  ct_con_props(*connection, CS_SET, CS_USERNAME, argv[2], CS_NULLTERM, NULL);
  ct_con_props(*connection, CS_SET, CS_PASSWORD, (CS_VOID*)password, CS_NULLTERM, NULL);
  if (ct_connect(*connection, argv[1], CS_NULLTERM) != CS_SUCCEED) {
    printf("login refused\n");
    ct_con_drop(*connection);
    ct_exit(*context, CS_FORCE_EXIT);
    cs_ctx_drop(*context);
    *connection = NULL;
    *context = NULL;
    return 2;
  }
  return 0;
}

/* Logs in, prints "logged in" and allocates a command; 0 when ready, else as ctlib_login
 * (1 also when no command could be allocated). */
static int ctlib_open(int argc, char** argv, CS_CONTEXT** context, CS_CONNECTION** connection, CS_COMMAND** cmd) {
  *cmd = NULL;
  const int login = ctlib_login(argc, argv, context, connection);
  if (login != 0) return login;
  printf("logged in\n");
  return ct_cmd_alloc(*connection, cmd) == CS_SUCCEED ? 0 : 1;
}

/* Drops the command, logs out and frees the connection and context; prints "logged out". */
static void ctlib_close(CS_CONTEXT* context, CS_CONNECTION* connection, CS_COMMAND* cmd) {
  ct_cmd_drop(cmd);
  ct_close(connection, CS_UNUSED);
  ct_con_drop(connection);
  ct_exit(context, CS_UNUSED);
  cs_ctx_drop(context);
  printf("logged out\n");
}

#endif
