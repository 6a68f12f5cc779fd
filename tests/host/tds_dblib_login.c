/* A small DB-Library program: logs in to the server named in the FreeTDS configuration
 * (argv[1]) as argv[2] with the password in the environment variable ROWAN_TDS_PASSWORD,
 * prints the TDS version FreeTDS settled on, and logs out. Exit status 0 when the login
 * succeeded, 2 when it was refused, 1 on a usage error. */
#include <stdio.h>
#include <stdlib.h>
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

int main(int argc, char** argv) {
  const char* password = getenv("ROWAN_TDS_PASSWORD");
  if (argc < 3 || password == NULL) return 1;
  if (dbinit() == FAIL) return 1;
  dbmsghandle(message_handler);
  dberrhandle(error_handler);
  LOGINREC* login = dblogin();
  DBSETLUSER(login, argv[2]);
  DBSETLPWD(login, password);
  DBSETLAPP(login, "rowan dblib test");
  DBPROCESS* process = dbopen(login, argv[1]);
  dbloginfree(login);
  if (process == NULL) {
    printf("login refused\n");
    dbexit();
    return 2;
  }
  printf("tds version %d\n", dbtds(process));
  printf("logged in\n");
  dbclose(process);
  printf("logged out\n");
  dbexit();
  return 0;
}
