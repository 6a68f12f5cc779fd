/* A small Client-Library program: logs in to the server named in the FreeTDS configuration
 * (argv[1]) as argv[2] with the password in the environment variable ROWAN_TDS_PASSWORD,
 * prints the TDS version and a few capabilities as FreeTDS decoded them, and logs out.
 * Exit status 0 when the login succeeded, 2 when it was refused, 1 on a usage error. */
#include "tds_ctlib_common.h"

static void print_capability(CS_CONNECTION* connection, CS_INT kind, CS_INT which, const char* name) {
  CS_BOOL value = CS_FALSE;
  if (ct_capability(connection, CS_GET, kind, which, &value) == CS_SUCCEED) {
    printf("capability %s %s\n", name, value == CS_TRUE ? "yes" : "no");
  }
}

int main(int argc, char** argv) {
  CS_CONTEXT* context = NULL;
  CS_CONNECTION* connection = NULL;
  const int login = ctlib_login(argc, argv, &context, &connection);
  if (login != 0) return login;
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
