/* A small DB-Library program: logs in to the server named in the FreeTDS configuration
 * (argv[1]) as argv[2] with the password in the environment variable ROWAN_TDS_PASSWORD,
 * prints the TDS version FreeTDS settled on, and logs out. Exit status 0 when the login
 * succeeded, 2 when it was refused, 1 on a usage error. */
#include "tds_dblib_common.h"

int main(int argc, char** argv) {
  if (argc < 3) return 1;
  int status = 0;
  DBPROCESS* process = dblib_login(argv[1], argv[2], "rowan dblib test", &status);
  if (process == NULL) return status;
  printf("tds version %d\n", dbtds(process));
  dbclose(process);
  printf("logged out\n");
  dbexit();
  return 0;
}
