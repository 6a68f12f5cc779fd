#!/usr/bin/env python3
"""A TDS session as FreeTDS's tsql sees it, against scripts/start-server.sh (127.0.0.1):

- long values: LONG VARCHAR and LONG BINARY columns of 0 bytes, a few bytes and more than
  64 KB read back whole (TDS 5.0 and 4.2) up to the session's text size; `set textsize n`
  cuts them to n bytes, and a session that sets none gets the server's default; NULL stays
  NULL and an empty value stays empty.
- text pointers: READTEXT and WRITETEXT with a pointer found by search and the one TEXTPTR
  hands out; READTEXT sends at most the session's text size; bad pointers are Msg 730.
- commit mode: a statement outside an explicit transaction commits as it ends (a row
  inserted without COMMIT, or by a batch of two statements, is there after the client
  disconnects and connects again; a failing statement leaves nothing); BEGIN TRANSACTION ... ROLLBACK
  takes its rows back; `set chained on` leaves the changes to COMMIT or ROLLBACK.
- a batch whose second statement fails keeps the first statement's work.
- SET FMTONLY ON: a query sends its column names and no rows; INSERT, UPDATE, DELETE and
  TRUNCATE are not run.
- connection properties of a TDS connection (TDS 5.0 and 4.2): the transport, the server
  address and port reached, no peer address (tsql is on the server's own address), tsql's own
  port, no liveness time-out, the server's idle time-out, no encryption, the login's TDS
  version as the channel's protocol, and the request being served.

    tds_session_test.py --build <build dir>
"""
import argparse
import os
import shutil
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tds_tools_test import Server, Tools, free_port, messages, result_rows, server_environment  # noqa: E402

DEFAULT_TEXT_SIZE = 32768  # the server's text size of a session that sets none
BIG = 70000                # above 64 KB and above the default text size


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    build = parser.parse_args().build
    if shutil.which("tsql") is None:
        print("tsql is not installed: skipped")
        return 0
    failures = []

    def check(condition, what):
        if not condition:
            failures.append(what)
            print("FAILED:", what, file=sys.stderr)

    with tempfile.TemporaryDirectory(prefix="rowan-tds-session-") as work:
        data = os.path.join(work, "data")
        name = "session%d" % os.getpid()
        secret = "Ks4-session-secret"
        port = free_port()
        env = server_environment(build, work, port, name, secret)
        server = Server(data, env)
        if not server.ready():
            print("the server did not start:\n" + server.text(), file=sys.stderr)
            server.stop()
            return 1
        tools = Tools(name, secret, dict(env, FREETDSCONF=os.path.join(data, "freetds.conf")))

        def rows(script, columns, version=None, what=""):
            out, err = tools.tsql(script, version)
            check(messages(out + err) == [], "%s: no server message: %r" % (what, messages(out + err)))
            return result_rows(out, columns)

        try:
            # ---- long values ---------------------------------------------------------------
            big_text = "".join(chr(ord("a") + i % 26) for i in range(BIG))
            big_bytes = bytes((i * 7) % 256 for i in range(BIG))
            # (k, text, bytes): NULL, empty, a few bytes, more than 64 KB.
            cases = [(1, None, None), (2, "", b""), (3, "hello", b"\x00\x01\xfe"), (4, big_text, big_bytes)]
            script = "create table lv (k int primary key, t long varchar, b long binary)\ngo\n"
            for k, t, b in cases:
                if k == 4:
                    # The long value from pieces: a statement of 140 KB of hexadecimal is more
                    # than tsql's line editing wants.
                    script += ("insert into lv select 4, %s, %s\ngo\n" %
                               (" || ".join("'%s'" % big_text[i:i + 5000] for i in range(0, BIG, 5000)),
                                " || ".join("0x%s" % big_bytes[i:i + 5000].hex() for i in range(0, BIG, 5000))))
                    continue
                script += "insert into lv values (%d, %s, %s)\ngo\n" % (
                    k, "null" if t is None else "'%s'" % t,
                    "null" if b is None else ("cast('' as long binary)" if b == b"" else "0x" + b.hex()))
            # (COMMIT, so that this part shows the long values whatever the commit mode.)
            out, err = tools.tsql(script + "commit\ngo\n")
            check(messages(out + err) == [], "long values: the rows go in: %r" % messages(out + err))

            def expect(limit):
                return [[str(k), "NULL" if t is None else t[:limit], "NULL" if b is None else b[:limit].hex()]
                        for k, t, b in cases]

            for version in (None, "4.2"):
                label = "TDS %s" % (version or "5.0")
                for setting, limit in (("", DEFAULT_TEXT_SIZE), ("set textsize 100000\ngo\n", BIG),
                                       ("set textsize 3\ngo\n", 3)):
                    got = rows(setting + "select k, t, b from lv order by k\ngo", ["k", "t", "b"], version,
                               "long values %s %r" % (label, setting))
                    want = expect(limit)
                    check(got == want, "long values %s with %r: %s" % (
                        label, setting, [(g[0], [len(x) for x in g[1:]]) for g in got] if got != want else ""))
            # The lengths the server holds are the whole values.
            got = rows("select k, length(t) as lt, length(b) as lb from lv order by k\ngo", ["k", "lt", "lb"],
                       what="long value lengths")
            check(got == [[str(k), "NULL" if t is None else str(len(t)), "NULL" if b is None else str(len(b))]
                          for k, t, b in cases], "long values: lengths held %r" % got)

            # ---- text pointers -------------------------------------------------------------
            # READTEXT and WRITETEXT as tsql sends them. The row's pointer is found by offering
            # the table's pointers page by page (each miss is Msg 730, "Invalid text
            # pointer"); then a value written through it is read back whole and in a piece,
            # and bad pointers are refused with the server still serving.
            out, err = tools.tsql("create table tp (k int primary key, t long varchar null)\ngo\n"
                                  "insert into tp values (1, 'tds row')\ngo\ncommit\ngo\n"
                                  "select object_id('tp') as id\ngo\n")
            ids = result_rows(out, ["id"])
            check(len(ids) == 1, "text pointers: the table's id: %r" % (out + err))
            tid = int(ids[0][0]) if len(ids) == 1 else 0

            def tp_pointer(page, slot, table, check_word=None):
                word = ((page << 16) | (table << 8) | (slot & 0xFF)) & 0xFFFFFFFF if check_word is None else check_word
                return "X'%s'" % struct.pack("<IIII", page, slot, table, word).hex()

            pages = 1500
            out, err = tools.tsql("".join("readtext tp.t %s 0 0\ngo\n" % tp_pointer(p, 0, tid)
                                          for p in range(1, pages + 1)))
            found = result_rows(out, ["t"])
            missed = messages(out + err)
            check(found == [["tds row"]] and len(missed) == pages - 1 and
                  all(m.startswith("Msg 730") for m in missed),
                  "text pointers: one page holds the row: %r, %d misses" % (found, len(missed)))
            # The page: the batch whose answer was the row (tsql prompts "1> " before each
            # batch, so the row follows as many prompts as its batch's number).
            at = out.find("tds row")
            page = out[:at].count("1> ") if at >= 0 else None
            check(page is not None and result_rows(tools.tsql("readtext tp.t %s 0 0\ngo\n" % tp_pointer(page, 0, tid))[0],
                                                   ["t"]) == [["tds row"]],
                  "text pointers: the row's page found (%r)" % page)
            if page is not None:
                good = tp_pointer(page, 0, tid)
                # A value just under the session's text size, which cuts what READTEXT sends.
                value = "".join(chr(ord("A") + i % 26) for i in range(DEFAULT_TEXT_SIZE - 1))
                out, err = tools.tsql("writetext tp.t %s '%s'\ngo\ncommit\ngo\n" % (good, value))
                check(messages(out + err) == [], "text pointers: WRITETEXT: %r" % messages(out + err))
                got = rows("readtext tp.t %s 0 0\ngo" % good, ["t"], what="READTEXT whole")
                check(got == [[value]], "text pointers: READTEXT reads the value back whole (%r bytes)" %
                      [len(r[0]) for r in got])
                got = rows("readtext tp.t %s 100 7\ngo" % good, ["t"], what="READTEXT piece")
                check(got == [[value[100:107]]], "text pointers: a piece: %r" % got)
                bad = [tp_pointer(page, 0, tid + 1), tp_pointer(page, 0, tid, 0x1234), tp_pointer(0x0FFFFFF0, 0, tid),
                       tp_pointer(page, 255, tid), "X'00'", "NULL", "'0123456789abcdef'"]
                out, err = tools.tsql("".join("readtext tp.t %s 0 0\ngo\nwritetext tp.t %s 'overwritten'\ngo\n"
                                              % (b, b) for b in bad) + "commit\ngo\n")
                got = messages(out + err)
                check(len(got) == 2 * len(bad) and all(m.startswith("Msg 730") for m in got),
                      "text pointers: bad pointers refused: %r" % got)
                got = rows("select length(t) as n from tp\ngo", ["n"], what="text pointers: length after")
                check(got == [[str(len(value))]], "text pointers: no bad pointer changed the row: %r" % got)
                # TEXTPTR hands out the pointer the search found, and the statements take it.
                got = rows("select textptr(t) as p from tp\ngo", ["p"], what="TEXTPTR")
                check(got == [[good[2:-1]]], "text pointers: TEXTPTR gives the row's pointer: %r, %r" % (got, good))
                handed = "0x" + got[0][0] if len(got) == 1 else "NULL"
                longer = "".join(chr(ord("a") + i % 26) for i in range(DEFAULT_TEXT_SIZE + 500))
                out, err = tools.tsql("writetext tp.t %s '%s'\ngo\ncommit\ngo\n" % (handed, longer))
                check(messages(out + err) == [], "text pointers: WRITETEXT through TEXTPTR: %r" % messages(out + err))
                got = rows("select length(t) as n from tp\ngo", ["n"], what="text pointers: length through TEXTPTR")
                check(got == [[str(len(longer))]], "text pointers: the value written through TEXTPTR: %r" % got)
                # READTEXT sends at most the session's text size: the default, then a set one.
                for setting, offset_size, want in (("", "0 0", longer[:DEFAULT_TEXT_SIZE]),
                                                   ("", "400 0", longer[400:400 + DEFAULT_TEXT_SIZE]),
                                                   ("", "%d 0" % DEFAULT_TEXT_SIZE, longer[DEFAULT_TEXT_SIZE:]),
                                                   ("set textsize 10\ngo\n", "0 0", longer[:10]),
                                                   ("set textsize 10\ngo\n", "5 3", longer[5:8]),
                                                   ("set textsize 10\ngo\n", "5 300", longer[5:15]),
                                                   ("set textsize 100000\ngo\n", "0 0", longer)):
                    got = rows(setting + "readtext tp.t %s %s\ngo" % (handed, offset_size), ["t"],
                               what="READTEXT %r %s" % (setting, offset_size))
                    check(got == [[want]], "text pointers: READTEXT %r %s: %r bytes, want %d" % (
                        setting, offset_size, [len(r[0]) for r in got], len(want)))

            # ---- commit mode ---------------------------------------------------------------
            out, err = tools.tsql("create table ac (k int primary key, v varchar(20))\ngo\n"
                                  "insert into ac values (1, 'plain')\ngo\n"
                                  "insert into ac values (2, 'batch') insert into ac values (3, 'batch')\ngo\n"
                                  "insert into ac values (1, 'duplicate')\ngo\n"
                                  "begin transaction\ngo\ninsert into ac values (5, 'rolled back')\ngo\n"
                                  "rollback\ngo\n"
                                  "begin transaction\ngo\ninsert into ac values (6, 'committed')\ngo\ncommit\ngo\n"
                                  "begin transaction\ngo\ninsert into ac values (7, 'left open')\ngo\n")
            check(len(messages(out + err)) == 1, "commit mode: only the duplicate fails: %r" % messages(out + err))
            out, err = tools.tsql("set chained on\ngo\ninsert into ac values (8, 'chained')\ngo\n"
                                  "insert into ac values (9, 'chained')\ngo\ncommit\ngo\n"
                                  "insert into ac values (10, 'uncommitted')\ngo\n")
            check(messages(out + err) == [], "chained mode: no server message: %r" % messages(out + err))
            # A new session: unchained again.
            out, err = tools.tsql("insert into ac values (11, 'new session')\ngo\n")
            # A batch whose second statement fails: the first statement's row stays (it
            # committed with its own DONE), the failing one leaves nothing and the batch ends
            # there (the third statement does not run). It used to take the first row back.
            out, err = tools.tsql("insert into ac values (12, 'before') insert into ac values (1, 'duplicate') "
                                  "insert into ac values (13, 'after')\ngo\n"
                                  "update ac set v = 'updated' where k = 12 insert into ac values (2, 'duplicate')\ngo\n")
            check(len(messages(out + err)) == 2, "a failing batch statement: its error only: %r" % messages(out + err))
            got = rows("select k, v from ac order by k\ngo", ["k", "v"], what="commit mode")
            check(got == [["1", "plain"], ["2", "batch"], ["3", "batch"], ["6", "committed"],
                          ["8", "chained"], ["9", "chained"], ["11", "new session"], ["12", "updated"]],
                  "commit mode: the rows after reconnecting: %r" % got)

            # ---- SET FMTONLY ---------------------------------------------------------------
            out, err = tools.tsql("set fmtonly on\ngo\nselect k, v from ac order by k\ngo\n"
                                  "set fmtonly off\ngo\nselect count(*) as n from ac\ngo\n")
            check(messages(out + err) == [], "fmtonly: no server message: %r" % messages(out + err))
            # The header line, then straight the next prompt: no row.
            check("k\tv\n1> " in out, "fmtonly: names and no rows: %r" % out)
            check(result_rows(out, ["n"]) == [["8"]], "fmtonly off: rows again: %r" % out)
            # Under FMTONLY statements that change rows are described, not run: alone, in a
            # batch, and after them the rows are as they were.
            before = rows("select k, v from ac order by k\ngo", ["k", "v"], what="fmtonly: rows before")
            out, err = tools.tsql("set fmtonly on\ngo\ninsert into ac values (20, 'fmtonly')\ngo\n"
                                  "update ac set v = 'fmtonly'\ngo\ndelete from ac\ngo\n"
                                  "insert into ac values (21, 'fmtonly') delete from ac where k = 1\ngo\n"
                                  "truncate table ac\ngo\n")
            check(messages(out + err) == [], "fmtonly changes: no server message: %r" % messages(out + err))
            got = rows("select k, v from ac order by k\ngo", ["k", "v"], what="fmtonly: rows after")
            check(got == before and len(got) == 8, "fmtonly: no row changed: %r" % got)

            # ---- link and channel properties of a TDS connection ----------------------------
            # tsql reaches 127.0.0.1 from 127.0.0.1: no peer address (a client on the server's
            # own address); its own port is some other port; the server address and port it
            # reached; a TDS session has no liveness time-out; the channel names the TDS
            # version of the login.
            names = ["CommLink", "CommLinkName", "NodeAddress", "LinkPort", "LivenessTimeout", "IdleTimeout",
                     "LinkTest", "ClientChannelText", "ConnectionTest"]
            query = "select %s, property(220) as idle_default\ngo" % ", ".join(
                "connection_property(property_number('%s')) as %s" % (n, n.lower()) for n in names)
            for version, protocol in ((None, "TDS 5.0"), ("4.2", "TDS 4.2")):
                got = rows(query, [n.lower() for n in names] + ["idle_default"], version,
                           "connection properties over %s" % protocol)
                check(len(got) == 1, "connection properties over %s: one row: %r" % (protocol, got))
                if len(got) != 1:
                    continue
                row = dict(zip([n.lower() for n in names] + ["idle_default"], got[0]))
                want = {"commlink": "TCPIP", "commlinkname": "127.0.0.1:%d" % port, "nodeaddress": "",
                        "livenesstimeout": "0", "idletimeout": row["idle_default"], "linktest": "No",
                        "clientchanneltext": protocol, "connectiontest": "Yes"}
                # (An empty text reaches a TDS 5.0 client as one blank: a length of 0 means NULL.)
                for key, value in want.items():
                    check(row[key] == value or (value == "" and row[key] == " "), "%s over %s: %r, not %r" % (key, protocol, row[key], value))
                check(row["linkport"].isdigit() and 0 < int(row["linkport"]) < 65536 and int(row["linkport"]) != port,
                      "linkport over %s: the client's own port: %r" % (protocol, row["linkport"]))
        finally:
            status = server.stop()
            check(status == 0, "the server stops in order (status %s)" % status)
    if failures:
        print("%d checks failed" % len(failures), file=sys.stderr)
        return 1
    print("tds session: every check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
