#!/usr/bin/env python3
"""Independent reader of Rowan transaction logs, written from the record formats.

Usage: log_reader.py LOGFILE
Prints one line per record ("@position kind=N NAME table=T conn=C field=value ...") and
exits 0 when every record parsed whole up to the log's clean end; exits 1 (with the reason on
stderr) on a record cut short or a body that does not parse.
"""
import struct
import sys
import zlib

LOG_PAGE_BASE = 0xD0000000
FIRST_DATA = 20

NAMES = [
    "TABLE_DEF", "INSERT", "UPDATE", "DELETE", "STATEMENT", "ROLLBACK_TO", "COMMIT", "ROLLBACK", "CONNECT",
    "DISCONNECT", "LOG_START", "SHUTDOWN", "CHECKPOINT", "STATEMENT_OLD", "UPDATE_BY_ROW", "SECTION_BEGIN",
    "SECTION_END", "UNLOGGED_COUNT", "TXN_MARK", "PROC_CALL", "PROC_MARK", "BEGIN", "MARK", "TABLE_FLAG",
    "PROC_DEF", "NAMED_USER_LIST", "ID_EXPRESSION", "UPDATE_ALL", "UPDATE_FLAGGED", "CONN_MARK_A", "CONN_MARK_B",
    "ID_RANGE", "ROW_REFERENCE", "COMMIT_NAMED", "DEF_SECTION_BEGIN", "DEF_SECTION_END", "DEF_STATEMENT",
    "JAVA_CLASS", "JAVA_INSTALL", "KIND39", "OBJECT_STAMP", "AUDIT", "CONN_MODE", "DTC_PREPARE", "DTC_FORGET",
    "NOTE", "DTC_END", "USER", "RESTART_OPEN", "OPEN_TRANSACTION",
]
assert len(NAMES) == 50

# Value encodings by type code: fixed widths of the numeric types; the string and binary
# types are counted (a length byte below 255) or long (255, then a u32 length).
FIXED = {1: 2, 2: 4, 4: 4, 5: 8, 18: 2, 19: 1, 20: 8, 21: 4, 22: 2, 23: 8, 24: 1, 29: 5, 30: 4}
STRINGS = {7, 8, 9, 10, 11, 12, 26, 28}


class Cut(Exception):
    """The log ended inside a record."""


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def page_check(page, used):
    return crc(page[0:4] + struct.pack("<H", used) + page[FIRST_DATA:used])


def valid_length(page, size, number):
    if len(page) < size:
        return 0
    num, ptype, used, prev, check, prev_check = struct.unpack_from("<IHHHII", page, 0)
    if num != number or ptype != 0x4C44:
        return 0
    if FIRST_DATA <= used <= size and page_check(page, used) == check:
        return used
    if FIRST_DATA <= prev <= size and prev <= used and page_check(page, prev) == prev_check:
        return prev
    return 0


class Log:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if len(d) < 40 or struct.unpack_from("<I", d, 0)[0] != LOG_PAGE_BASE or struct.unpack_from("<H", d, 4)[0] != 0x484C:
            raise SystemExit("not a log header page")
        if struct.unpack_from("<I", d, 36)[0] != crc(d[0:36]):
            raise SystemExit("log header check fails")
        self.version, self.caps = struct.unpack_from("<HI", d, 8)
        self.shift = d[14]
        self.base = struct.unpack_from("<Q", d, 20)[0]
        self.size = 1 << self.shift
        # The record bytes of every page up to the clean end, with the position of each byte's page.
        self.pages = []  # (page index, used)
        index = 1
        while True:
            page = d[index * self.size:(index + 1) * self.size]
            used = valid_length(page, self.size, (LOG_PAGE_BASE + index) & 0xFFFFFFFF)
            if used == 0:
                break
            self.pages.append((index, page[FIRST_DATA:used]))
            if used < self.size:
                break
            index += 1
        self.pi = 0  # page being read
        self.off = 0  # offset within its record bytes

    def wide(self):
        return (self.caps & 0xA) == 0xA

    def at_end(self):
        while self.pi < len(self.pages) and self.off >= len(self.pages[self.pi][1]):
            if self.pi + 1 >= len(self.pages):
                return True
            self.pi += 1
            self.off = 0
        return self.pi >= len(self.pages)

    def position(self):
        index, body = self.pages[self.pi]
        off = FIRST_DATA + self.off
        if off >= self.size:
            return ((index + 1) << self.shift) + FIRST_DATA + self.base
        return (index << self.shift) + off + self.base

    def take(self, n):
        out = bytearray()
        while n > 0:
            if self.pi >= len(self.pages):
                raise Cut()
            body = self.pages[self.pi][1]
            if self.off >= len(body):
                if self.pi + 1 >= len(self.pages):
                    raise Cut()
                self.pi += 1
                self.off = 0
                continue
            k = min(n, len(body) - self.off)
            out += body[self.off:self.off + k]
            self.off += k
            n -= k
        return bytes(out)

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def id(self):
        if self.wide():
            v = self.u32()
            return -1 if v == 0xFFFFFFFF else v
        v = self.u16()
        return -1 if v == 0xFFFF else v

    def id_list(self):
        out = []
        while True:
            v = self.id()
            if v == -1:
                return out
            out.append(v)

    def user_name(self):
        b = self.u8()
        text = self.take(b & 0x7F).decode("latin-1")
        return ('"%s"' % text) if b & 0x80 else text

    def counted(self):
        return self.take(self.u8()).decode("latin-1")

    def long_text(self):
        return self.take(self.u16()).decode("latin-1")

    def value(self, type_code=7):
        if type_code in FIXED:
            raw = self.take(FIXED[type_code])
            if type_code in (4, 5):
                return repr(struct.unpack("<f" if type_code == 4 else "<d", raw)[0])
            signed = type_code in (1, 2, 18, 20)
            return str(int.from_bytes(raw, "little", signed=signed))
        if type_code in STRINGS:
            n = self.u8()
            if n == 255:
                n = self.u32()
            return "'" + self.take(n).decode("latin-1") + "'"
        raise ValueError("no stream encoding known for type %d" % type_code)

    def time_stamp(self):
        return self.u32()


def v_in(v, lo, hi):
    return lo <= v <= hi


class Table:
    def __init__(self):
        self.columns = []  # (name, type code, width, attributes)
        self.key = []
        self.sets = []  # (id, has condition, has key expression, columns)


def parse(path):
    log = Log(path)
    v = log.version
    tables = {}        # table id -> Table
    stamps = {}        # definition position -> Table
    procs = {}         # procedure id -> parameter type codes
    proc_stamps = {}
    class_stamps = {}
    last_table = None
    last_conn = None
    lines = []

    def row_image(t):
        nullable = [c for c in t.columns if c[3] & 1]
        bitmap = log.take((len(nullable) + 7) // 8)
        present = []
        i = 0
        for c in t.columns:
            if c[3] & 1:
                bit = (bitmap[i // 8] >> (7 - i % 8)) & 1
                i += 1
                present.append(bool(bit))
            else:
                present.append(True)
        vals = []
        for c, p in zip(t.columns, present):
            vals.append(log.value(c[1]) if p else "NULL")
        return "(" + ",".join(vals) + ")"

    def key_image(t):
        if not t.key:
            return row_image(t)
        return "(" + ",".join(log.value(t.columns[k][1]) for k in t.key) + ")"

    def set_codes(t, update):
        out = []
        for (sid, has_cond, has_key, cols) in t.sets:
            code = log.u8()
            if code > (4 if update else 1):
                raise ValueError("column-set code %d" % code)
            item = str(code)
            if has_key:
                if code in (1, 2):
                    item += ":" + log.value()
                elif code == 3:
                    item += ":" + log.value()
                elif code == 4:
                    item += ":" + log.value() + ">" + log.value()
            out.append(item)
        return "[" + ",".join(out) + "]"

    def entries(t):
        out = []
        while True:
            d = log.u16()
            col = d & 0x1FFF
            if col >= len(t.columns):
                raise ValueError("column entry %d beyond the table" % col)
            text = "%d%s" % (col, "*" if d & 0x2000 else "")
            text += "=NULL" if d & 0x4000 else "=" + log.value(t.columns[col][1])
            out.append(text)
            if d & 0x8000:
                return "{" + ",".join(out) + "}"

    def statement_body(f):
        f.append("user=" + log.user_name())
        f.append("text=" + log.value())
        if v >= 26:
            zero, execute, second = log.u8(), log.u8(), log.u8()
            if zero != 0:
                raise ValueError("statement byte %d" % zero)
            f.append("execute=%d,%d" % (execute, second))
            if v >= 32:
                f.append("third=%d" % log.u8())

    while not log.at_end():
        pos = log.position()
        try:
            type_byte = log.u8()
            kind = type_byte & 0x3F
            if kind >= 50:
                raise ValueError("kind %d" % kind)
            if not type_byte & 0x40:
                last_table = log.id()
            if not type_byte & 0x80:
                last_conn = log.u16()
            f = []
            t = tables.get(last_table)
            if kind in (1, 2, 3, 14, 27, 28, 32) and t is None:
                raise ValueError("row change of table %s without a definition" % last_table)
            if kind == 0:
                t = Table()
                f.append("owner=" + log.user_name())
                f.append("name=" + log.user_name())
                slots = log.id()
                f.append("slots=%d" % slots)
                for _ in range(slots):
                    name = log.user_name()
                    code = log.u16()
                    width = log.u32() if v >= 35 else None
                    attrs = log.u8()
                    t.columns.append((name, code, width, attrs))
                f.append("columns=" + ",".join("%s:%d:%s:%d" % c for c in t.columns))
                n = log.id()
                t.key = [log.id() for _ in range(n)]
                f.append("key=" + ",".join(map(str, t.key)))
                if v >= 20:
                    while True:
                        sid = log.id()
                        if sid == -1:
                            break
                        cond = log.value() if log.u8() else None
                        keyx = log.value() if log.u8() else None
                        cols = log.id_list()
                        t.sets.append((sid, cond is not None, keyx is not None, cols))
                        f.append("set=%d:%s:%s:%s" % (sid, cond, keyx, ",".join(map(str, cols))))
                tables[last_table] = t
                stamps[pos] = t
            elif kind == 1:
                f.append("codes=" + set_codes(t, False))
                f.append("row=" + row_image(t))
            elif kind in (2, 28):
                f.append("codes=" + set_codes(t, True))
                f.append("key=" + key_image(t))
                f.append("entries=" + entries(t))
            elif kind == 3:
                f.append("codes=" + set_codes(t, False))
                f.append("key=" + key_image(t))
            elif kind in (4, 13, 36):
                statement_body(f)
            elif kind == 5:
                f.append("undone=%d" % log.u32())
            elif kind in (6, 7, 15, 16, 20, 21, 23, 29, 30, 34, 35, 39, 44, 46):
                pass
            elif kind == 8:
                f.append("user=" + log.user_name())
                f.append("time=%d" % log.time_stamp())
            elif kind in (9, 10, 11, 48):
                f.append("time=%d" % log.time_stamp())
            elif kind == 12:
                f.append("time=%d" % log.time_stamp())
                if v >= 38 and v != 1000:
                    f.append("previous=%d" % log.u64())
                    f.append("oldest=%d" % log.u64())
            elif kind == 14:
                f.append("codes=" + set_codes(t, True))
                f.append("key=" + row_image(t))
                f.append("entries=" + entries(t))
            elif kind == 17:
                f.append("count=%d" % log.u32())
            elif kind in (18, 22):
                f.append("value=%d" % log.id())
            elif kind == 19:
                pid = log.u32() if log.caps & 0x1000 else log.u16()
                types = procs.get(pid)
                if types is None:
                    raise ValueError("call of procedure %d without a definition" % pid)
                bitmap = log.take((len(types) + 7) // 8)
                vals = []
                for i, code in enumerate(types):
                    present = (bitmap[i // 8] >> (7 - i % 8)) & 1
                    vals.append(log.value(code) if present else "-")
                f.append("proc=%d" % pid)
                f.append("args=(" + ",".join(vals) + ")")
            elif kind == 24:
                pid = log.u32() if log.caps & 0x1000 else log.u16()
                f.append("proc=%d" % pid)
                f.append("owner=" + log.user_name())
                f.append("name=" + log.user_name())
                # The count is of the parameters written (skipped ones are not logged, in the
                # definition nor in the calls).
                count = log.u16()
                params = [(log.user_name(), log.u16()) for _ in range(count)]
                types = [p[1] for p in params]
                f.append("params=" + ",".join("%s:%d" % p for p in params))
                procs[pid] = types
                proc_stamps[pos] = pid
            elif kind == 25:
                f.append("id=%d" % log.id())
                f.append("expression=" + log.value())
                a, b = log.u8(), log.u8()
                f.append("bytes=%d,%d" % (a, b))
                f.append("users=" + ",".join(map(str, log.id_list())))
            elif kind == 26:
                f.append("id=%d" % log.id())
                f.append("expression=" + log.value())
            elif kind == 27:
                f.append("key=" + key_image(t))
                f.append("entries=" + entries(t))
            elif kind == 31:
                f.append("id=%d" % log.id())
                b = log.u8()
                f.append("mode=%d" % (b >> 4))
                if b & 4:
                    f.append("a=%d" % log.u64())
                if b & 1:
                    f.append("b=%d" % log.u64())
            elif kind == 32:
                f.append("codes=" + set_codes(t, True))
                f.append("key=" + key_image(t))
            elif kind == 33:
                f.append("name=" + log.counted())
            elif kind == 37:
                class_stamps[pos] = True
                f.append("class=%d" % log.u32())
                f.append("data=" + log.value())
            elif kind == 38:
                f.append("user=" + log.user_name())
                f.append("name=" + log.counted())
                f.append("data=" + log.value())
                f.append("flag=%d" % log.u8())
            elif kind == 40:
                cls = log.u16()
                stamp = log.u64()
                f.append("class=%d" % cls)
                f.append("stamp=%d" % stamp)
                if not (v <= 38 or v_in(v, 1000, 1004)):
                    okind, oid = log.u8(), log.u32()
                    f.append("object=%d:%d" % (okind, oid))
                    known = {0: stamps, 24: proc_stamps, 37: class_stamps}.get(okind)
                    if known is None or stamp not in known:
                        raise ValueError("stamp %d names no definition of kind %d" % (stamp, okind))
                elif stamp not in stamps and stamp not in proc_stamps and stamp not in class_stamps:
                    raise ValueError("stamp %d names no definition" % stamp)
                if stamp in stamps:
                    tables[last_table] = stamps[stamp]
            elif kind == 41:
                year, month, day, hour, minute, second = struct.unpack("<HBBBBB", log.take(7))
                if not (1 <= month <= 12 and 1 <= day <= 31 and hour < 24 and minute < 60 and second < 60):
                    raise ValueError("audit time")
                micro = log.u32()
                if micro >= 1000000:
                    raise ValueError("audit microseconds")
                sub = log.u16()
                f.append("subtype=%d" % sub)
                if sub in (0, 2, 3, 8):
                    f.append("text=" + log.long_text())
                elif sub in (1, 4):
                    f.append("byte=%d" % log.u8())
                elif sub in (5, 7):
                    f.append("byte=%d" % log.u8())
                    f.append("texts=" + "|".join(log.long_text() for _ in range(3)))
                elif sub in (6, 9):
                    f.append("byte=%d" % log.u8())
                    f.append("text=" + log.long_text())
            elif kind == 42:
                f.append("id=%d" % log.id())
                f.append("flag=%d" % log.u8())
            elif kind == 43:
                fmt = log.u16()
                n = log.u32()
                f.append("format=%d" % fmt)
                f.append("xid=" + log.take(n).hex())
            elif kind == 45:
                sub = log.u8()
                f.append("subtype=%d" % sub)
                if sub == 0:
                    f.append("texts=" + "|".join(log.counted() for _ in range(3)))
                    f.append("number=%d" % log.u32())
                elif sub == 1:
                    f.append("text=" + log.counted())
            elif kind == 47:
                f.append("user=" + log.user_name())
            elif kind == 49:
                f.append("user=" + log.user_name())
                f.append("begin=%d" % log.u64())
        except Cut:
            sys.stderr.write("record at %d cut by the end of the log\n" % pos)
            print("\n".join(lines))
            return 1
        except (ValueError, struct.error) as e:
            sys.stderr.write("record at %d: %s\n" % (pos, e))
            print("\n".join(lines))
            return 1
        table_text = "-" if type_byte & 0x40 and kind not in (1, 2, 3, 14, 27, 28, 32) else str(last_table)
        conn_text = "-" if type_byte & 0x80 else str(last_conn)
        lines.append("@%d kind=%d %s table=%s conn=%s %s" % (pos, kind, NAMES[kind], table_text,
                                                            conn_text, " ".join(f)))
    print("\n".join(lines))
    print("end version=%d caps=%d records=%d" % (v, log.caps, len(lines)))
    return 0


if __name__ == "__main__":
    sys.exit(parse(sys.argv[1]))
