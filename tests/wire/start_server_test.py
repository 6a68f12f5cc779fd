#!/usr/bin/env python3
"""scripts/start-server.sh as a new user runs it: the first start makes <data>/rowan.db and
listens on 127.0.0.1 only; the printed commands connect (rowan-sql, tsql); the password is
never printed; Ctrl-C (SIGINT) stops the server in order with status 0; the second start
opens the same file.

    start_server_test.py --build <build dir>
"""
import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LIMIT = float(os.environ.get("ROWAN_TEST_WAIT_S", "240"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Started:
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

    def wait_for(self, what):
        deadline = time.time() + LIMIT
        while time.time() < deadline:
            if what in self.text():
                return True
            if self.proc.poll() is not None:
                time.sleep(0.2)
                return what in self.text()
            time.sleep(0.05)
        return False

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            status = self.proc.wait(LIMIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = None
        self.reader.join(5)
        return status


def listeners(port):
    """Local addresses listening on `port` (hex as /proc/net shows them)."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    address, state = fields[1], fields[3]
                    if state == "0A" and int(address.split(":")[1], 16) == port:
                        found.append(address)
        except FileNotFoundError:
            pass
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    build = parser.parse_args().build
    failures = []

    def check(condition, what):
        if os.environ.get("ROWAN_START_TRACE"): print(time.strftime("%H:%M:%S"), what.splitlines()[0], file=sys.stderr)
        if not condition:
            failures.append(what)
            print("FAILED:", what, file=sys.stderr)

    with tempfile.TemporaryDirectory(prefix="rowan-start-") as work:
        data = os.path.join(work, "data")
        port = free_port()
        name = "start%d" % os.getpid()
        secret = "Qz7-start-script-secret"
        env = dict(os.environ)
        for key in ("ROWAN_RUN_DIR", "ROWAN_ADMIN_USER", "ROWAN_ADMIN_PASSWORD_FILE", "NOTIFY_SOCKET"):
            env.pop(key, None)
        env.update(ROWAN_PORT=str(port), ROWAN_NO_BUILD="1", ROWAN_BUILD_DIR=build, ROWAN_SERVER_NAME=name,
                   ROWAN_ADMIN_PASSWORD=secret, ROWAN_CACHE="32m", TMPDIR=work)
        inode = None
        for round_ in ("first", "second"):
            server = Started(data, env)
            ready = server.wait_for("ready for requests")
            check(ready, "%s start: ready line\n%s" % (round_, server.text()))
            if not ready:
                server.interrupt()
                break
            out = server.text()
            check(("making" if round_ == "first" else "opening") in out, round_ + " start: making or opening")
            for shown in ("127.0.0.1", str(port), "rowan-sql", "tsql", "-U admin"):
                check(shown in out, "%s start: the connection text shows %s" % (round_, shown))
            db = os.path.join(data, "rowan.db")
            check(os.path.exists(db) and os.path.exists(os.path.join(data, "rowan.log")), "database and log made")
            if round_ == "first":
                inode = os.stat(db).st_ino
            else:
                check(os.stat(db).st_ino == inode, "the second start opened the same file")
            addresses = listeners(port)
            check(addresses == ["0100007F:%04X" % port], "listens on 127.0.0.1 only: %s" % addresses)
            # The printed client logs in (a bad statement answers its SQLSTATE); a wrong
            # password is refused.
            client = os.path.join(build, "client", "rowan-sql")
            run = subprocess.run([client, "-h", "127.0.0.1", "-p", str(port), "-u", "admin", "-d", "rowan", "selec 1"],
                                 env=dict(env, ROWAN_PASSWORD=secret), capture_output=True, text=True, timeout=LIMIT)
            check(run.returncode == 1 and "42000" in run.stdout, "rowan-sql logs in: %r %r" % (run.stdout, run.stderr))
            run = subprocess.run([client, "-p", str(port), "-d", "rowan", "selec 1"],
                                 env=dict(env, ROWAN_PASSWORD=secret + "x"), capture_output=True, text=True,
                                 timeout=LIMIT)
            check(run.returncode == 2, "rowan-sql with a wrong password is refused: %r" % run.stderr)
            # What one run of the client changes is there for the next run and after a
            # restart (the client commits before it disconnects).
            def sql(*statements):
                return subprocess.run([client, "-h", "127.0.0.1", "-p", str(port), "-u", "admin", "-d", "rowan"]
                                      + list(statements), env=dict(env, ROWAN_PASSWORD=secret), capture_output=True,
                                      text=True, timeout=LIMIT)
            if round_ == "first":
                run = sql("create table kept (k int primary key, v varchar(10))")
                check(run.returncode == 0, "rowan-sql creates a table: %r %r" % (run.stdout, run.stderr))
                run = sql("insert into kept values (1, 'a'), (2, 'b')")
                check(run.returncode == 0 and "(2 rows affected)" in run.stdout,
                      "rowan-sql inserts rows: %r %r" % (run.stdout, run.stderr))
                run = sql("insert into kept values (3, 'c')", "selec 1")
                check(run.returncode == 1, "a failed run answers 1: %r" % run.stdout)
            run = sql("select k, v from kept order by k")
            check(run.returncode == 0 and "1\ta\n2\tb\n(2 rows)" in run.stdout,
                  "%s start: the rows of an earlier run are there, those of a failed run are not: %r %r"
                  % (round_, run.stdout, run.stderr))
            # tsql with the printed configuration logs in (its statements are answered).
            tsql = subprocess.run(["tsql", "-S", name, "-U", "admin", "-P", secret], input="selec 1\ngo\nquit\n",
                                  env=dict(env, FREETDSCONF=os.path.join(data, "freetds.conf")),
                                  capture_output=True, text=True, timeout=LIMIT)
            check("Msg 584" in tsql.stdout + tsql.stderr, "tsql logs in: %r" % (tsql.stdout + tsql.stderr))
            status = server.interrupt()
            out = server.text()
            check(status == 0, "%s start: Ctrl-C ends with status 0 (got %s)\n%s" % (round_, status, out))
            check("The server has stopped" in out, round_ + " start: stopped in order")
            check(secret not in out, "the password never reaches the output")
    if failures:
        print("%d checks failed" % len(failures), file=sys.stderr)
        return 1
    print("start-server.sh: both starts passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
