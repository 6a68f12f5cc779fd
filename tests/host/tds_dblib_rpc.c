/* A small DB-Library program: logs in to the server named in the FreeTDS configuration
 * (argv[1]) as argv[2] (password in ROWAN_TDS_PASSWORD), calls the procedure named argv[3]
 * as a remote procedure call with an integer and a text parameter, prints every message
 * and the call's outcome, runs a batch afterwards to show that the session goes on, and
 * logs out. Exit status 0 when the session ended normally, 2 when the login was refused,
 * 1 on a usage or library error. */
#include <string.h>

#include "tds_dblib_common.h"

static void drain(DBPROCESS* process, const char* what) {
  RETCODE r;
  while ((r = dbresults(process)) != NO_MORE_RESULTS) {
    if (r == FAIL) {
      printf("%s results failed\n", what);
      break;
    }
    while (dbnextrow(process) != NO_MORE_ROWS) {
    }
  }
}

int main(int argc, char** argv) {
  if (argc < 4) return 1;
  int status = 0;
  DBPROCESS* process = dblib_login(argv[1], argv[2], "rowan dblib rpc test", &status);
  if (process == NULL) return status;
  DBINT number = 42;
  const char* text = "it's; -- not SQL";
  if (dbrpcinit(process, argv[3], 0) == FAIL ||
      dbrpcparam(process, "@n", 0, SYBINT4, -1, -1, (BYTE*)&number) == FAIL ||
      dbrpcparam(process, "@s", 0, SYBVARCHAR, -1, (DBINT)strlen(text), (BYTE*)text) == FAIL) {
    printf("rpc setup failed\n");
    return 1;
  }
  if (dbrpcsend(process) == FAIL) {
    printf("rpc send failed\n");
  } else {
    printf("rpc sent\n");
    printf("rpc %s\n", dbsqlok(process) == SUCCEED ? "succeeded" : "failed");
    drain(process, "rpc");
  }
  dbcmd(process, "select 1");
  if (dbsqlexec(process) == FAIL) {
    printf("batch after the rpc failed\n");
  } else {
    printf("batch after the rpc ran\n");
  }
  drain(process, "batch");
  dbclose(process);
  printf("logged out\n");
  dbexit();
  return 0;
}
