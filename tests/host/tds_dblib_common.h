/* What the DB-Library test programs share: message and error handlers that print every
 * message, and the login to the server named in the FreeTDS configuration with the password
 * from the environment variable ROWAN_TDS_PASSWORD. */
#ifndef ROWAN_TESTS_TDS_DBLIB_COMMON_H
#define ROWAN_TESTS_TDS_DBLIB_COMMON_H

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

/* Logs in to `server` as `user` under application name `application`. The session, or NULL
 * with *status set: 1 when the library or the password is missing, 2 when the login was
 * refused ("login refused" printed). Prints "logged in" on success. */
static DBPROCESS* dblib_login(const char* server, const char* user, const char* application, int* status) {
  const char* password = getenv("ROWAN_TDS_PASSWORD");
  *status = 1;
  if (password == NULL || dbinit() == FAIL) return NULL;
  dbmsghandle(message_handler);
  dberrhandle(error_handler);
  LOGINREC* login = dblogin();
  DBSETLUSER(login, user);
  DBSETLPWD(login, password);
  DBSETLAPP(login, application);
  DBPROCESS* process = dbopen(login, server);
  dbloginfree(login);
  if (process == NULL) {
    printf("login refused\n");
    dbexit();
    *status = 2;
    return NULL;
  }
  printf("logged in\n");
  *status = 0;
  return process;
}

#endif
