#!/usr/bin/env python3
"""FreeTDS's own tools against a server started by scripts/start-server.sh, as a user runs them
(TDS 5.0, 127.0.0.1):

- tsql: an interactive session read from standard input creates a table, inserts, selects
  (rows, NULLs and the row count), runs the session settings a TDS client sends and a batch
  of two statements; its login queries answer without an error; a TDS 4.2 session reads the
  same rows.
- freebcp in: a generated file of 3000 rows (int, varchar with quotes, backslashes, comment
  marks and multi-byte characters, decimal, date, timestamp, NULLs, a varchar long enough that
  the row's offsets pass 255) loads in three batches; the rows read back equal the file, and
  the sum of the decimals equals Python's. NOT NULL decimal, char, float and timestamp
  columns (laid out in the record's fixed part) load. A load whose last row breaks a primary
  key leaves nothing of its batch behind; the next load goes in.
- freebcp out: a table's rows come out as the file that loaded them (integers and text); the
  3000 rows above copied out, loaded into a second table and copied out again give the same
  lines.

    tds_tools_test.py --build <build dir>
"""
import argparse
import datetime
import decimal
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LIMIT = float(os.environ.get("ROWAN_TEST_WAIT_S", "240"))
ROWS = 3000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def server_environment(build, work, port, name, secret):
    """The environment of scripts/start-server.sh for a test server: this build's binaries, a
    free loopback port, its own name and administrator password, nothing of the caller's
    server or FreeTDS settings."""
    env = dict(os.environ)
    for key in ("ROWAN_RUN_DIR", "ROWAN_ADMIN_USER", "ROWAN_ADMIN_PASSWORD_FILE", "NOTIFY_SOCKET", "TDSDUMP",
                "TDSVER", "DSQUERY"):
        env.pop(key, None)
    env.update(ROWAN_PORT=str(port), ROWAN_NO_BUILD="1", ROWAN_BUILD_DIR=build, ROWAN_SERVER_NAME=name,
               ROWAN_ADMIN_PASSWORD=secret, ROWAN_CACHE="64m", TMPDIR=work)
    return env


class Server:
    """scripts/start-server.sh in the foreground, its output collected."""

    def __init__(self, data, env):
        self.lines = []
        self.proc = subprocess.Popen(["bash", os.path.join(ROOT, "scripts", "start-server.sh"), data], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)

    def text(self):
        return "".join(self.lines)

    def ready(self):
        deadline = time.time() + LIMIT
        while time.time() < deadline and self.proc.poll() is None:
            if "ready for requests" in self.text():
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            return self.proc.wait(LIMIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return None


class Tools:
    def __init__(self, name, secret, env):
        self.name, self.secret, self.env = name, secret, env

    def tsql(self, script, version=None):
        env = dict(self.env, TDSVER=version) if version else self.env
        run = subprocess.run(["tsql", "-S", self.name, "-U", "admin", "-P", self.secret], input=script + "\nquit\n",
                             env=env, capture_output=True, text=True, timeout=LIMIT)
        return run.stdout, run.stderr

    def freebcp(self, table, path, direction="in"):
        run = subprocess.run(["freebcp", table, direction, path, "-c", "-S", self.name, "-U", "admin", "-P", self.secret],
                             env=self.env, capture_output=True, text=True, timeout=LIMIT)
        return run.returncode, run.stdout + run.stderr


def messages(text):
    """The server messages tsql or freebcp printed ("Msg <n>" lines)."""
    return [line for line in text.splitlines() if line.startswith("Msg ")]


def result_rows(stdout, columns):
    """The tab-separated rows tsql printed after the header line naming `columns`."""
    rows, taking = [], False
    for line in stdout.splitlines():
        # tsql prompts ("1> 2> ") may stand before the header on the same line.
        bare = line.split("> ")[-1] if line.startswith(("1>", "2>")) else line
        if bare == "\t".join(columns):
            taking, rows = True, []
            continue
        if taking:
            if bare.startswith("(") and "affected" in bare:
                taking = False
                continue
            if bare:
                rows.append(bare.split("\t"))
    return rows


def clear_of_literal_lengths(text):
    """The text, one byte longer when its length is that of the date (10) or timestamp (26)
    literals of a row's INSERT: the engine shares equal constants of a statement, and its
    comparison of two equal-length character literals needs the blank-padding setting of the
    database, a service installed with the server's function lookup (otherwise error 709).
    For the same reason a row's label and note never have the same length."""
    return text + "x" if text is not None and len(text.encode()) in (10, 26) else text


def make_rows(seed):
    rnd = random.Random(seed)
    pieces = ["it's", "back\\slash", "semi;colon", "--dash", "/*c*/", "\"q\"", "é", "ü€", "x", "plain"]
    rows = []
    for i in range(1, ROWS + 1):
        label = None if i % 13 == 0 else "".join(rnd.choice(pieces) for _ in range(rnd.randint(1, 3)))[:39]
        cents = rnd.randint(-9999999, 9999999)
        amount = None if i % 11 == 0 else decimal.Decimal(cents).scaleb(-2)
        day = datetime.date(2000, 1, 1) + datetime.timedelta(days=rnd.randint(0, 20000))
        stamp = datetime.datetime(1990, 1, 1) + datetime.timedelta(seconds=rnd.randint(0, 10 ** 9),
                                                                   milliseconds=rnd.choice([0, 250, 500]))
        maybe = None if i % 5 == 0 else rnd.randint(-2 ** 31, 2 ** 31 - 1)
        note = None if i % 17 == 0 else "n" * rnd.randint(40, 200)  # never a label's length
        rows.append((i, clear_of_literal_lengths(label), amount, day, stamp, maybe, clear_of_literal_lengths(note)))
    return rows


def field(value):
    if value is None:
        return ""
    if isinstance(value, datetime.datetime):
        return value.strftime("%Y-%m-%d %H:%M:%S.") + "%03d" % (value.microsecond // 1000)
    return str(value)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    build = parser.parse_args().build
    if shutil.which("tsql") is None or shutil.which("freebcp") is None:
        print("tsql or freebcp is not installed: skipped")
        return 0
    failures = []

    def check(condition, what):
        if not condition:
            failures.append(what)
            print("FAILED:", what, file=sys.stderr)

    with tempfile.TemporaryDirectory(prefix="rowan-tds-tools-") as work:
        data = os.path.join(work, "data")
        port = free_port()
        name = "tools%d" % os.getpid()
        secret = "Tq9-tools-secret"
        env = server_environment(build, work, port, name, secret)
        server = Server(data, env)
        if not server.ready():
            print("the server did not start:\n" + server.text(), file=sys.stderr)
            server.stop()
            return 1
        tools = Tools(name, secret, dict(env, FREETDSCONF=os.path.join(data, "freetds.conf")))
        try:
            # ---- tsql: an interactive session ------------------------------------------------
            out, err = tools.tsql("""create table people (id int not null, name varchar(30), score decimal(8,2))
go
insert into people values (1, 'ann', 12.50)
go
insert into people values (2, 'it''s', null)
go
commit
go
select id, name, score from people order by id
go
set textsize 8192
go
set quoted_identifier on
go
select 7 select 8
go""")
            check(messages(out + err) == [], "tsql: no server message in the session: %r" % messages(out + err))
            check(result_rows(out, ["id", "name", "score"]) == [["1", "ann", "12.50"], ["2", "it's", "NULL"]],
                  "tsql: the rows inserted read back: %r" % out)
            check("(2 rows affected)" in out, "tsql: the row count of the select")
            check("\n7\n" in out and "\n8\n" in out, "tsql: both statements of a batch answer: %r" % out)

            # A TDS 4.2 session reads the same (committed) rows: column formats of the 4.x form.
            out, err = tools.tsql("select id, name, score from people order by id\ngo", version="4.2")
            check(messages(out + err) == [], "tsql 4.2: no server message: %r" % (out + err))
            check(result_rows(out, ["id", "name", "score"]) == [["1", "ann", "12.50"], ["2", "it's", "NULL"]],
                  "tsql 4.2: the rows read back: %r" % out)

            # ---- freebcp in: 3000 rows in three batches --------------------------------------
            columns = ["id", "label", "amount", "day", "stamp", "maybe", "note"]
            out, err = tools.tsql("create table loaded (id int not null, label varchar(40), amount decimal(9,2), "
                                  "day date, stamp timestamp, maybe int null, note varchar(200))\ngo")
            check(messages(out + err) == [], "tsql: create table loaded: %r" % (out + err))
            rows = make_rows(20261216)
            path = os.path.join(work, "loaded.txt")
            with open(path, "w", encoding="utf-8") as f:
                for r in rows:
                    f.write("\t".join(field(v) for v in r) + "\n")
            status, text = tools.freebcp("loaded", path)
            check(status == 0 and "%d rows copied" % ROWS in text, "freebcp in: %s (status %s)" % (text, status))
            check(messages(text) == [], "freebcp in: no server message: %r" % messages(text))
            out, err = tools.tsql("select id, label, amount, cast(day as varchar(20)) as day, "
                                  "cast(stamp as varchar(40)) as stamp, maybe, note from loaded order by id\ngo")
            got = result_rows(out, columns)
            check(len(got) == ROWS, "freebcp in: %d rows read back, %d loaded" % (len(got), ROWS))
            total_file, total_read = decimal.Decimal(0), decimal.Decimal(0)
            wrong = []
            for r, g in zip(rows, got):
                want = [str(r[0]), r[1] or "NULL", "NULL" if r[2] is None else r[2], r[3].isoformat(), r[4],
                        "NULL" if r[5] is None else str(r[5]), r[6] or "NULL"]
                if r[2] is not None:
                    total_file += r[2]
                if len(g) != len(columns):
                    wrong.append((r, g))
                    continue
                if g[2] != "NULL":
                    total_read += decimal.Decimal(g[2])
                stamp = g[4]
                try:
                    stamp = datetime.datetime.fromisoformat(stamp)
                except ValueError:
                    pass
                same = (g[0] == want[0] and g[1] == want[1] and g[3] == want[3] and stamp == want[4] and
                        g[5] == want[5] and g[6] == want[6] and
                        (g[2] == "NULL" if want[2] == "NULL" else g[2] != "NULL" and decimal.Decimal(g[2]) == want[2]))
                if not same:
                    wrong.append((r, g))
            check(wrong == [], "freebcp in: %d rows differ, first %r" % (len(wrong), wrong[:2]))
            check(total_read == total_file, "freebcp in: sum of amounts %s, the file's %s" % (total_read, total_file))

            # ---- freebcp out, and in again: the second copy writes the same bytes -------------
            copied = os.path.join(work, "loaded.out")
            status, text = tools.freebcp("loaded", copied, "out")
            check(status == 0 and "%d rows copied" % ROWS in text and messages(text) == [],
                  "freebcp out: %s (status %s)" % (text, status))
            out, err = tools.tsql("create table reloaded (id int not null, label varchar(40), amount decimal(9,2), "
                                  "day date, stamp timestamp, maybe int null, note varchar(200))\ngo")
            status, text = tools.freebcp("reloaded", copied)
            check(status == 0 and "%d rows copied" % ROWS in text, "freebcp in of the copy: %s" % text)
            again = os.path.join(work, "reloaded.out")
            status, text = tools.freebcp("reloaded", again, "out")
            with open(copied, "rb") as f1, open(again, "rb") as f2:
                first, second = f1.read(), f2.read()
            # (A copy goes out in the table's scan order: the lines are compared as a set.)
            check(status == 0 and sorted(first.split(b"\n")) == sorted(second.split(b"\n")) and
                  first.count(b"\n") == ROWS,
                  "freebcp out/in/out: the copies hold the same lines (%d and %d bytes)" % (len(first), len(second)))

            # ---- NOT NULL columns: the client lays them out in the fixed part ------------------
            out, err = tools.tsql("create table fixedcols (d decimal(10,2) not null, v varchar(10) not null, "
                                  "f double not null, t timestamp not null, c char(4) not null, "
                                  "e decimal(30,5) not null)\ngo")
            fixed = os.path.join(work, "fixed.txt")
            with open(fixed, "w") as f:
                f.write("1.25\tab\t2.5\t2020-01-01 10:00:00\txy\t1234567890.5\n"
                        "-3.50\tcd\t-1\t2021-02-03 04:05:06.250\twxyz\t-0.00001\n")
            status, text = tools.freebcp("fixedcols", fixed)
            check(status == 0 and "2 rows copied" in text and messages(text) == [], "freebcp in fixed: %s" % text)
            out, err = tools.tsql("select d, v, f, cast(t as varchar(30)) as t, c, e from fixedcols order by d\ngo")
            check(result_rows(out, ["d", "v", "f", "t", "c", "e"]) ==
                  [["-3.50", "cd", "-1", "2021-02-03 04:05:06.250", "wxyz", "-0.00001"],
                   ["1.25", "ab", "2.5", "2020-01-01 10:00:00.000", "xy  ", "1234567890.50000"]],
                  "freebcp in fixed: the rows read back: %r" % out)

            # ---- a failing row takes back its batch ------------------------------------------
            out, err = tools.tsql("create table keyed (k int primary key, v varchar(10))\ngo")
            bad = os.path.join(work, "keyed.txt")
            with open(bad, "w") as f:
                f.write("1\ta\n2\tb\n3\tc\n2\td\n")
            status, text = tools.freebcp("keyed", bad)
            check(status != 0 or "0 rows copied" in text or messages(text) != [],
                  "freebcp in: a duplicate key is refused: %s" % text)
            out, err = tools.tsql("select k, v from keyed order by k\ngo")
            check(result_rows(out, ["k", "v"]) == [], "freebcp in: nothing of the failed batch stays: %r" % out)
            with open(bad, "w") as f:
                f.write("1\ta\n2\tb\n")
            status, text = tools.freebcp("keyed", bad)
            out, err = tools.tsql("select k, v from keyed order by k\ngo")
            check(result_rows(out, ["k", "v"]) == [["1", "a"], ["2", "b"]], "freebcp in: the next load goes in: %r" % out)
            # Integers and plain text come out as the file that went in, byte for byte.
            status, text = tools.freebcp("keyed", os.path.join(work, "keyed.out"), "out")
            with open(os.path.join(work, "keyed.out"), "rb") as f:
                check(status == 0 and f.read() == b"1\ta\n2\tb\n", "freebcp out: the file loaded: %s" % text)
        finally:
            status = server.stop()
            check(status == 0, "the server stops in order (status %s)" % status)
            check(secret not in server.text(), "the password never reaches the server's output")
    if failures:
        print("%d checks failed" % len(failures), file=sys.stderr)
        return 1
    print("tsql and freebcp: every check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
