/* A small Client-Library program for the option commands: logs in to the server named in the
 * FreeTDS configuration (argv[1]) as argv[2] (password in ROWAN_TDS_PASSWORD), then twice
 * sets the text size with ct_options (an OPTIONCMD token, option 2), inquires it (command 3:
 * FreeTDS decodes the answer but gives this program nothing back, so its protocol log shows
 * it) and reads a long value through it (argv[3], a query), and logs out. Prints
 * "set <size>: ok|failed", "value length: <n>" and every message; exit status 0 when the
 * session ended normally, 2 when the login was refused, 1 on a library error. */
#include "tds_ctlib_common.h"

/* Runs a batch and prints the length of the first column of its first row (text). */
static void value_length(CS_COMMAND* cmd, const char* text) {
  CS_INT type = 0;
  CS_RETCODE r;
  if (ct_command(cmd, CS_LANG_CMD, (CS_CHAR*)text, CS_NULLTERM, CS_UNUSED) != CS_SUCCEED || ct_send(cmd) != CS_SUCCEED) {
    printf("batch: send failed\n");
    return;
  }
  while ((r = ct_results(cmd, &type)) == CS_SUCCEED) {
    printf("batch: %s\n", result_name(type));
    if (type != CS_ROW_RESULT) continue;
    static CS_CHAR buffer[100000];
    CS_DATAFMT format;
    memset(&format, 0, sizeof format);
    format.datatype = CS_CHAR_TYPE;
    format.maxlength = sizeof buffer;
    format.count = 1;
    CS_INT length = 0;
    CS_SMALLINT indicator = 0;
    ct_bind(cmd, 1, &format, buffer, &length, &indicator);
    CS_INT fetched = 0;
    int first = 1;
    while (ct_fetch(cmd, CS_UNUSED, CS_UNUSED, CS_UNUSED, &fetched) == CS_SUCCEED) {
      if (first) printf("value length: %d\n", (int)length);
      first = 0;
    }
  }
  if (r != CS_END_RESULTS) {
    printf("batch: results failed\n");
    ct_cancel(NULL, cmd, CS_CANCEL_ALL);
  }
}

static void get_size(CS_CONNECTION* connection) {
  CS_INT size = -1;
  CS_INT out = 0;
  printf("get: %s\n",
         ct_options(connection, CS_GET, CS_OPT_TEXTSIZE, &size, sizeof size, &out) == CS_SUCCEED ? "ok" : "failed");
}

int main(int argc, char** argv) {
  CS_CONTEXT* context = NULL;
  CS_CONNECTION* connection = NULL;
  CS_COMMAND* cmd = NULL;
  const int opened = ctlib_open(argc, argv, &context, &connection, &cmd);
  if (opened != 0) return opened;
  const char* query = argc > 3 ? argv[3] : "select repeat('x', 5000)";

  CS_INT size = 100;
  printf("set %d: %s\n", (int)size,
         ct_options(connection, CS_SET, CS_OPT_TEXTSIZE, &size, sizeof size, NULL) == CS_SUCCEED ? "ok" : "failed");
  get_size(connection);
  value_length(cmd, query);
  size = 2000;
  printf("set %d: %s\n", (int)size,
         ct_options(connection, CS_SET, CS_OPT_TEXTSIZE, &size, sizeof size, NULL) == CS_SUCCEED ? "ok" : "failed");
  get_size(connection);
  value_length(cmd, query);

  ctlib_close(context, connection, cmd);
  return 0;
}
