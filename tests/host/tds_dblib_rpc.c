/* A small DB-Library program: logs in to the server named in the FreeTDS configuration
 * (argv[1]) as argv[2] (password in ROWAN_TDS_PASSWORD), calls the procedure named argv[3]
 * as a remote procedure call with an integer and a text parameter, prints every message
 * and the call's outcome, runs a batch afterwards to show that the session goes on, and
 * logs out. Exit status 0 when the session ended normally, 2 when the login was refused,
 * 1 on a usage or library error. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sybdb.h>
#include <sybfront.h>

static int message_handler(DBPROCESS* process, DBINT number, int state, int severity, char* text, char* server,
                           char* procedure, int line) {
  (void)process;
  (void)state;
  (void)server;
  (void)procedure;
  (void)line;
  printf("server message %d class %d: %s\n", (int)number, severity, text);
  return 0;
}

static int error_handler(DBPROCESS* process, int severity, int number, int os_error, char* text, char* os_text) {
  (void)process;
  (void)os_error;
  (void)os_text;
  printf("client message %d severity %d: %s\n", number, severity, text);
  return INT_CANCEL;
}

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
  const char* password = getenv("ROWAN_TDS_PASSWORD");
  if (argc < 4 || password == NULL) return 1;
  if (dbinit() == FAIL) return 1;
  dbmsghandle(message_handler);
  dberrhandle(error_handler);
  LOGINREC* login = dblogin();
  DBSETLUSER(login, argv[2]);
  DBSETLPWD(login, password);
  DBSETLAPP(login, "rowan dblib rpc test");
  DBPROCESS* process = dbopen(login, argv[1]);
  dbloginfree(login);
  if (process == NULL) {
    printf("login refused\n");
    dbexit();
    return 2;
  }
  printf("logged in\n");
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
