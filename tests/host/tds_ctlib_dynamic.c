/* A Client-Library program for dynamic statements: logs in to the server named in the FreeTDS
 * configuration (argv[1]) as argv[2] (password in ROWAN_TDS_PASSWORD), makes a table, then
 * prepares a query with a parameter and executes it with values that select no row, some rows
 * and no row again, describes its output, executes a statement whose third row fails to
 * convert, and runs a batch after each. Every result, row (values bound as text, joined by
 * '|') and message is printed one per line; the exit status is 0 when the session ended
 * normally, 2 when the login was refused, 1 on a library error. */
#include "tds_ctlib_common.h"

#define MAX_COLUMNS 8
#define TEXT_ROOM 64

/* Prints the rows of the current result: "<step>: row v1|v2|..." ("NULL" for a NULL). */
static void print_rows(CS_COMMAND* cmd, const char* step) {
  CS_INT columns = 0;
  if (ct_res_info(cmd, CS_NUMDATA, &columns, CS_UNUSED, NULL) != CS_SUCCEED || columns < 1 || columns > MAX_COLUMNS) {
    printf("%s: columns unknown\n", step);
    ct_cancel(NULL, cmd, CS_CANCEL_CURRENT);
    return;
  }
  char text[MAX_COLUMNS][TEXT_ROOM];
  CS_INT length[MAX_COLUMNS];
  CS_SMALLINT indicator[MAX_COLUMNS];
  for (CS_INT i = 0; i < columns; ++i) {
    CS_DATAFMT format;
    memset(&format, 0, sizeof format);
    format.datatype = CS_CHAR_TYPE;
    format.format = CS_FMT_NULLTERM;
    format.maxlength = TEXT_ROOM;
    format.count = 1;
    ct_bind(cmd, i + 1, &format, text[i], &length[i], &indicator[i]);
  }
  CS_INT count = 0;
  CS_RETCODE r;
  while ((r = ct_fetch(cmd, CS_UNUSED, CS_UNUSED, CS_UNUSED, &count)) == CS_SUCCEED || r == CS_ROW_FAIL) {
    printf("%s: row ", step);
    for (CS_INT i = 0; i < columns; ++i) printf("%s%s", i > 0 ? "|" : "", indicator[i] == -1 ? "NULL" : text[i]);
    printf("\n");
  }
  if (r != CS_END_DATA) printf("%s: fetch failed\n", step);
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
    if (type == CS_ROW_RESULT) {
      print_rows(cmd, step);
    } else if (type == CS_DESCRIBE_RESULT) {
      CS_INT columns = -1;
      ct_res_info(cmd, CS_NUMDATA, &columns, CS_UNUSED, NULL);
      printf("%s: %d columns\n", step, (int)columns);
      for (CS_INT i = 1; i <= columns; ++i) {
        CS_DATAFMT format;
        memset(&format, 0, sizeof format);
        if (ct_describe(cmd, i, &format) == CS_SUCCEED) {
          printf("%s: column %.*s\n", step, (int)format.namelen, format.name);
        }
      }
    } else if (type == CS_PARAM_RESULT || type == CS_STATUS_RESULT) {
      ct_cancel(NULL, cmd, CS_CANCEL_CURRENT);
    }
  }
  printf("%s: %s\n", step, r == CS_END_RESULTS ? "end" : "results failed");
  if (r != CS_END_RESULTS) ct_cancel(NULL, cmd, CS_CANCEL_ALL);
}

static void batch(CS_COMMAND* cmd, const char* step, const char* text) {
  ct_command(cmd, CS_LANG_CMD, (CS_CHAR*)text, CS_NULLTERM, CS_UNUSED);
  results(cmd, step);
}

static void execute(CS_COMMAND* cmd, const char* id, const char* step, CS_INT value) {
  ct_dynamic(cmd, CS_EXECUTE, (CS_CHAR*)id, CS_NULLTERM, NULL, CS_UNUSED);
  CS_DATAFMT format;
  memset(&format, 0, sizeof format);
  format.datatype = CS_INT_TYPE;
  format.maxlength = sizeof(CS_INT);
  format.status = CS_INPUTVALUE;
  ct_param(cmd, &format, &value, sizeof value, 0);
  results(cmd, step);
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  CS_CONTEXT* context = NULL;
  CS_CONNECTION* connection = NULL;
  CS_COMMAND* cmd = NULL;
  const int opened = ctlib_open(argc, argv, &context, &connection, &cmd);
  if (opened != 0) return opened;

  batch(cmd, "create", "create table dyn_rows(id int primary key, name varchar(20))");
  batch(cmd, "insert", "insert into dyn_rows values (1, '10'), (2, '20'), (3, 'x3'), (4, '40')");

  ct_dynamic(cmd, CS_PREPARE, "q1", CS_NULLTERM, "select id, name from dyn_rows where id > ? order by id", CS_NULLTERM);
  results(cmd, "prepare q1");
  ct_dynamic(cmd, CS_DESCRIBE_OUTPUT, "q1", CS_NULLTERM, NULL, CS_UNUSED);
  results(cmd, "describe q1");
  execute(cmd, "q1", "execute q1 none", 10);
  batch(cmd, "batch after none", "select 'after none'");
  execute(cmd, "q1", "execute q1 some", 2);
  execute(cmd, "q1", "execute q1 none again", 4);
  ct_dynamic(cmd, CS_DEALLOC, "q1", CS_NULLTERM, NULL, CS_UNUSED);
  results(cmd, "deallocate q1");

  ct_dynamic(cmd, CS_PREPARE, "q2", CS_NULLTERM, "select id, cast(name as int) from dyn_rows where id >= ?",
             CS_NULLTERM);
  results(cmd, "prepare q2");
  execute(cmd, "q2", "execute q2", 1);
  batch(cmd, "batch after error", "select count(*) from dyn_rows");
  ct_dynamic(cmd, CS_DEALLOC, "q2", CS_NULLTERM, NULL, CS_UNUSED);
  results(cmd, "deallocate q2");

  ctlib_close(context, connection, cmd);
  return 0;
}
