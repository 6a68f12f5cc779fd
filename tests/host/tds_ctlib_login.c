/* A small Client-Library program: logs in to the server named in the FreeTDS configuration
 * (argv[1]) as argv[2] with the password in the environment variable ROWAN_TDS_PASSWORD,
 * prints the TDS version and a few capabilities as FreeTDS decoded them, and logs out.
 * Exit status 0 when the login succeeded, 2 when it was refused, 1 on a usage error. */
#include <ctpublic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static CS_RETCODE server_message(CS_CONTEXT* context, CS_CONNECTION* connection, CS_SERVERMSG* message) {
  (void)context;
  (void)connection;
  printf("server message %d class %d: %s\n", (int)message->msgnumber, (int)message->severity, message->text);
  return CS_SUCCEED;
}

static CS_RETCODE client_message(CS_CONTEXT* context, CS_CONNECTION* connection, CS_CLIENTMSG* message) {
  (void)context;
  (void)connection;
  printf("client message %d: %s\n", (int)message->msgnumber, message->msgstring);
  return CS_SUCCEED;
}

static void print_capability(CS_CONNECTION* connection, CS_INT kind, CS_INT which, const char* name) {
  CS_BOOL value = CS_FALSE;
  if (ct_capability(connection, CS_GET, kind, which, &value) == CS_SUCCEED) {
    printf("capability %s %s\n", name, value == CS_TRUE ? "yes" : "no");
  }
}

int main(int argc, char** argv) {
  const char* password = getenv("ROWAN_TDS_PASSWORD");
  if (argc < 3 || password == NULL) return 1;
  CS_CONTEXT* context = NULL;
  CS_CONNECTION* connection = NULL;
  if (cs_ctx_alloc(CS_VERSION_100, &context) != CS_SUCCEED || ct_init(context, CS_VERSION_100) != CS_SUCCEED) return 1;
  ct_callback(context, NULL, CS_SET, CS_SERVERMSG_CB, (CS_VOID*)server_message);
  ct_callback(context, NULL, CS_SET, CS_CLIENTMSG_CB, (CS_VOID*)client_message);
  if (ct_con_alloc(context, &connection) != CS_SUCCEED) return 1;
  ct_con_props(connection, CS_SET, CS_USERNAME, argv[2], CS_NULLTERM, NULL);
  ct_con_props(connection, CS_SET, CS_PASSWORD, (CS_VOID*)password, CS_NULLTERM, NULL);
  if (ct_connect(connection, argv[1], CS_NULLTERM) != CS_SUCCEED) {
    printf("login refused\n");
    ct_con_drop(connection);
    ct_exit(context, CS_FORCE_EXIT);
    cs_ctx_drop(context);
    return 2;
  }
  CS_INT version = 0;
  if (ct_con_props(connection, CS_GET, CS_TDS_VERSION, &version, CS_UNUSED, NULL) == CS_SUCCEED) {
    printf("tds version %d\n", (int)version);
  }
  print_capability(connection, CS_CAP_REQUEST, CS_REQ_LANG, "request language");
  print_capability(connection, CS_CAP_REQUEST, CS_REQ_RPC, "request rpc");
  print_capability(connection, CS_CAP_REQUEST, CS_DATA_INT4, "request int4");
  print_capability(connection, CS_CAP_RESPONSE, CS_RES_NOEED, "response no eed");
  printf("logged in\n");
  CS_RETCODE closed = ct_close(connection, CS_UNUSED);
  printf("logged out %s\n", closed == CS_SUCCEED ? "cleanly" : "with an error");
  ct_con_drop(connection);
  ct_exit(context, CS_UNUSED);
  cs_ctx_drop(context);
  return closed == CS_SUCCEED ? 0 : 3;
}
