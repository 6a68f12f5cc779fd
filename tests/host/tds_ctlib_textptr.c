/* A Client-Library program for the text pointers rows carry: logs in to the server named in
 * the FreeTDS configuration (argv[1]) as argv[2] (password in ROWAN_TDS_PASSWORD), makes a
 * table with a long text column and three rows (one empty, one NULL), and prints
 *   "row <k> pointer <hex> timestamp <hex>"  for each row of "select k, t" (ct_data_info; no
 *                                            ORDER BY: sorted rows come from a work table),
 *   "textptr <k> <hex>"                      for each row of "select k, textptr(t)",
 * then writes row 1 through WRITETEXT with the pointer its row carried and prints
 *   "written <k> <value>"                    for each row after it,
 * and the same "temporary <k> pointer ..." lines for a temporary table's rows.
 * Every command's messages are printed; the exit status is 0 when the session ended
 * normally, 2 when the login was refused, 1 on a library error. */
#include "tds_ctlib_common.h"

static void hex(const CS_BYTE* bytes, CS_INT n, char* out) {
  static const char digits[] = "0123456789abcdef";
  for (CS_INT i = 0; i < n; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  out[2 * n] = 0;
}

/* Runs a command and drops any rows; prints "<step>: failed" when it does not end well. */
static int run(CS_COMMAND* cmd, const char* text, const char* step) {
  CS_INT type = 0;
  CS_RETCODE r;
  int ok = 1;
  if (ct_command(cmd, CS_LANG_CMD, (CS_CHAR*)text, CS_NULLTERM, CS_UNUSED) != CS_SUCCEED || ct_send(cmd) != CS_SUCCEED) {
    printf("%s: send failed\n", step);
    return 0;
  }
  while ((r = ct_results(cmd, &type)) == CS_SUCCEED) {
    if (type == CS_CMD_FAIL) ok = 0;
    if (type == CS_ROW_RESULT) ct_cancel(NULL, cmd, CS_CANCEL_CURRENT);
  }
  if (r != CS_END_RESULTS) ok = 0;
  if (!ok) printf("%s: failed\n", step);
  return ok;
}

static CS_DATAFMT int_format(void) {
  CS_DATAFMT format;
  memset(&format, 0, sizeof format);
  format.datatype = CS_INT_TYPE;
  format.maxlength = sizeof(CS_INT);
  return format;
}

/* "select k, t": the text column is read with ct_get_data so that its I/O descriptor (the
 * text pointer and timestamp the row carried) can be asked for. Row 1's pointer is kept. */
static int rows_with_pointers(CS_COMMAND* cmd, const char* query, const char* label, CS_BYTE first[CS_TP_SIZE],
                              CS_INT* first_length) {
  CS_INT type = 0;
  CS_RETCODE r;
  *first_length = 0;
  if (ct_command(cmd, CS_LANG_CMD, (CS_CHAR*)query, CS_NULLTERM, CS_UNUSED) != CS_SUCCEED ||
      ct_send(cmd) != CS_SUCCEED)
    return 0;
  while ((r = ct_results(cmd, &type)) == CS_SUCCEED) {
    if (type != CS_ROW_RESULT) continue;
    CS_DATAFMT format = int_format();
    CS_INT k = 0;
    ct_bind(cmd, 1, &format, &k, NULL, NULL);
    CS_INT fetched = 0;
    while (ct_fetch(cmd, CS_UNUSED, CS_UNUSED, CS_UNUSED, &fetched) == CS_SUCCEED) {
      CS_BYTE data[256];
      CS_INT got = 0;
      CS_RETCODE g;
      while ((g = ct_get_data(cmd, 2, data, sizeof data, &got)) == CS_SUCCEED) {
      }
      if (g != CS_END_ITEM && g != CS_END_DATA) {
        printf("%s %d: get data failed\n", label, (int)k);
        continue;
      }
      CS_IODESC io;
      memset(&io, 0, sizeof io);
      if (ct_data_info(cmd, CS_GET, 2, &io) != CS_SUCCEED) {
        printf("%s %d: data info failed\n", label, (int)k);
        continue;
      }
      char pointer[2 * CS_TP_SIZE + 1];
      char stamp[2 * CS_TS_SIZE + 1];
      hex(io.textptr, io.textptrlen, pointer);
      hex(io.timestamp, io.timestamplen, stamp);
      printf("%s %d pointer %s timestamp %s\n", label, (int)k, pointer, stamp);
      if (k == 1) {
        memcpy(first, io.textptr, (size_t)io.textptrlen);
        *first_length = io.textptrlen;
      }
    }
  }
  return r == CS_END_RESULTS;
}

/* Prints "<label> <k> <column 2 as text>" for each row of the query. */
static int print_rows(CS_COMMAND* cmd, const char* text, const char* label) {
  CS_INT type = 0;
  CS_RETCODE r;
  if (ct_command(cmd, CS_LANG_CMD, (CS_CHAR*)text, CS_NULLTERM, CS_UNUSED) != CS_SUCCEED || ct_send(cmd) != CS_SUCCEED)
    return 0;
  while ((r = ct_results(cmd, &type)) == CS_SUCCEED) {
    if (type != CS_ROW_RESULT) continue;
    CS_DATAFMT kf = int_format();
    CS_INT k = 0;
    ct_bind(cmd, 1, &kf, &k, NULL, NULL);
    CS_DATAFMT vf;
    memset(&vf, 0, sizeof vf);
    vf.datatype = CS_CHAR_TYPE;
    vf.maxlength = 256;
    vf.format = CS_FMT_NULLTERM;
    CS_CHAR value[256];
    CS_SMALLINT indicator = 0;
    ct_bind(cmd, 2, &vf, value, NULL, &indicator);
    CS_INT fetched = 0;
    while (ct_fetch(cmd, CS_UNUSED, CS_UNUSED, CS_UNUSED, &fetched) == CS_SUCCEED) {
      printf("%s %d %s\n", label, (int)k, indicator == -1 ? "NULL" : value);
    }
  }
  return r == CS_END_RESULTS;
}

int main(int argc, char** argv) {
  CS_CONTEXT* context = NULL;
  CS_CONNECTION* connection = NULL;
  CS_COMMAND* cmd = NULL;
  const int opened = ctlib_open(argc, argv, &context, &connection, &cmd);
  if (opened != 0) return opened;

  run(cmd, "create table tx (k int primary key, t long varchar null)", "create");
  run(cmd, "insert into tx values (1, 'first'), (2, ''), (3, NULL), (4, 'fourth')", "insert");
  run(cmd, "commit", "commit");
  CS_BYTE first[CS_TP_SIZE];
  CS_INT first_length = 0;
  if (!rows_with_pointers(cmd, "select k, t from tx", "row", first, &first_length)) printf("rows: failed\n");
  if (!print_rows(cmd, "select k, textptr(t) from tx order by k", "textptr")) printf("textptr: failed\n");
  if (first_length == CS_TP_SIZE) {
    char text[128];
    char pointer[2 * CS_TP_SIZE + 1];
    hex(first, first_length, pointer);
    snprintf(text, sizeof text, "writetext tx.t 0x%s 'written through the row'", pointer);
    run(cmd, text, "writetext");
    run(cmd, "commit", "commit");
  }
  if (!print_rows(cmd, "select k, t from tx order by k", "written")) printf("written: failed\n");

  /* A temporary table's rows have no locator of their own. */
  CS_BYTE unused[CS_TP_SIZE];
  CS_INT unused_length = 0;
  run(cmd, "create table #tt (k int, t long varchar null)", "create temporary");
  run(cmd, "insert into #tt values (5, 'temporary')", "insert temporary");
  if (!rows_with_pointers(cmd, "select k, t from #tt", "temporary", unused, &unused_length))
    printf("temporary: failed\n");

  ctlib_close(context, connection, cmd);
  return 0;
}
