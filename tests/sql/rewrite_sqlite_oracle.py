#!/usr/bin/env python3
"""SQLite oracle of the binder's rewrites.

Generates queries (inner and outer joins, old-style *= joins, IN / NOT IN / EXISTS
subqueries, UNION, DISTINCT, derived tables, grouping, nested conditions over nullable
columns) and UPDATE and DELETE statements over small random tables, has the binder's
second stage rewrite each one and print it back as SQL (test_sql's RewriteDriver case),
and checks in SQLite that the printed form returns the same rows as the original, on
several random fillings of the tables. A change is compared as the SELECT of the rows it
changes (the target's row ids and the assigned values). An old-style outer join is compared with the
standard LEFT OUTER JOIN form, which SQLite runs as the original.

Usage: rewrite_sqlite_oracle.py PATH_TO_test_sql [--seed N] [--count N]
"""
import argparse
import os
import random
import re
import sqlite3
import subprocess
import sys
import tempfile
from collections import Counter

TABLES = {
    # name: (columns, key column or None); the driver declares the same tables
    "t1": (["k", "a", "b"], "k"),
    "t2": (["k", "a", "b"], "k"),
    "t3": (["a", "b", "c"], None),
}


# Views a change's FROM list may name; the driver declares the same views.
VIEWS = {
    "v1": (["k", "a", "b"], "select k, a, b from t1 where b <> 1"),
    "v3": (["a", "b", "c"], "select a, b + 1 as b, c from t3"),
}


def columns_of(name):
    return VIEWS[name][0] if name in VIEWS else TABLES[name][0]


# t2.a references t1.k: every filling keeps it NULL or a key of t1.
FOREIGN_KEY = ("t2", "a", "t1", "k")


def create(db):
    for name, (columns, key) in TABLES.items():
        defs = [f"{c} integer primary key not null" if c == key else f"{c} integer" for c in columns]
        db.execute(f"create table {name} ({', '.join(defs)})")
    for name, (_, query) in VIEWS.items():
        db.execute(f"create view {name} as {query}")


def fill(db, rng):
    written = {}
    for name, (columns, key) in TABLES.items():
        db.execute(f"delete from {name}")
        rows = rng.randint(0, 6)
        keys = rng.sample(range(0, 8), rows)
        written[name] = keys
        for i in range(rows):
            values = []
            for c in columns:
                if c == key:
                    values.append(keys[i])
                elif (name, c) == FOREIGN_KEY[:2]:
                    parents = written[FOREIGN_KEY[2]]
                    values.append(None if not parents or rng.random() < 0.25 else rng.choice(parents))
                else:
                    values.append(None if rng.random() < 0.25 else rng.randint(0, 3))
            db.execute(f"insert into {name} values ({', '.join('?' * len(values))})", values)


class Generator:
    def __init__(self, rng):
        self.rng = rng

    def pick(self, items):
        return self.rng.choice(items)

    def column(self, scope):
        alias, table = self.pick(scope)
        return f"{alias}.{self.pick(columns_of(table))}"

    def value(self, scope):
        r = self.rng.random()
        if r < 0.15:
            return str(self.rng.randint(0, 3))
        if r < 0.2:
            return f"({self.column(scope)} + 0)"
        if r < 0.25:
            # A CASE without ELSE is NULL where no branch holds.
            c = self.column(scope)
            return f"(case when {c} > {self.rng.randint(0, 3)} then {c} end)"
        return self.column(scope)

    def atom(self, scope, outer, depth):
        r = self.rng.random()
        op = self.pick(["=", "<>", "<", "<=", ">", ">="])
        if r < 0.1:
            return f"{self.value(scope)} is null"
        if r < 0.2:
            return f"{self.value(scope)} is not null"
        if r < 0.3:
            items = ", ".join(self.pick(["0", "1", "2", "3", "null"]) for _ in range(self.rng.randint(1, 3)))
            return f"{self.value(scope)} {self.pick(['in', 'not in'])} ({items})"
        if r < 0.35:
            return f"{self.value(scope)} between {self.value(scope)} and {self.value(scope)}"
        if depth < 1 and r < 0.5:
            return self.subquery_predicate(scope, depth)
        if r < 0.55:
            c = self.column(scope)
            return f"{c} {self.pick(['=', '>=', '<='])} {c}"
        return f"{self.value(scope)} {op} {self.value(scope)}"

    def subquery_predicate(self, scope, depth):
        # Half of the subqueries are keyed (what flattening and join elimination look for).
        keyed = self.rng.random() < 0.5
        table = self.pick(["t1", "t2"] if keyed else list(TABLES))
        alias = f"s{depth}"
        outer_scope = scope
        if self.rng.random() < 0.15:
            # The subquery's table hides an outer one of the same name.
            alias, table = self.pick(scope)
            keyed = table in ("t1", "t2")
            scope = [e for e in scope if e[0] != alias]
        inner = [(alias, table)]
        from_text = f"{table} as {alias}"
        conditions = []
        if keyed and self.rng.random() < 0.3:
            # A self-join on the key.
            from_text += f", {table} as {alias}b"
            conditions.append(f"{alias}.k = {alias}b.k")
            inner.append((f"{alias}b", table))
        if keyed and scope and self.rng.random() < 0.5:
            conditions.append(f"{alias}.k = {self.column(scope)}")
        if self.rng.random() < 0.7:
            conditions.append(self.condition(inner + scope, scope, depth + 1, 1))
        where = (" where " + " and ".join(conditions)) if conditions else ""
        col = f"{alias}.{'k' if keyed and self.rng.random() < 0.7 else self.pick(columns_of(table))}"
        if self.rng.random() < 0.2:
            col = "distinct " + col
        if self.rng.random() < 0.15:
            other = self.pick(list(TABLES))
            where += f" union select {alias}u.{self.pick(TABLES[other][0])} from {other} as {alias}u"
        r = self.rng.random()
        # EXISTS reads no column: a star of either form asks the same.
        item = col
        if "union" not in where and not col.startswith("distinct") and self.rng.random() < 0.4:
            item = self.pick(["*", f"{alias}.*"])
        if r < 0.35:
            return f"exists (select {item} from {from_text}{where})"
        if r < 0.5:
            return f"not exists (select {item} from {from_text}{where})"
        if r < 0.75:
            return f"{self.value(outer_scope)} in (select {col} from {from_text}{where})"
        if r < 0.85:
            return f"{self.value(outer_scope)} not in (select {col} from {from_text}{where})"
        if r < 0.92:
            # Negated, the comparison's unknown (a NULL item, a NULL operand) must not pass for
            # false: what the copies of the subquery are for.
            return f"not ({self.value(outer_scope)} in (select {col} from {from_text}{where}))"
        return f"{self.value(outer_scope)} <> all (select {col} from {from_text}{where})"

    def condition(self, scope, outer, depth, size):
        if size <= 0 or self.rng.random() < 0.35:
            return self.atom(scope, outer, depth)
        r = self.rng.random()
        a = self.condition(scope, outer, depth, size - 1)
        b = self.condition(scope, outer, depth, size - 1)
        if r < 0.15:
            return f"not ({a})"
        if r < 0.2:
            # A truth test keeps unknown apart from false: what a rewrite must not blur.
            return f"({a}) {self.pick(['is true', 'is not true', 'is false', 'is not false'])}"
        if r < 0.6:
            return f"({a} and {b})"
        return f"({a} or {b})"

    def table_item(self, name, alias):
        """A table, or a derived table with the same column names over it."""
        if self.rng.random() < 0.08:
            inner = f"d{alias}"
            cols = TABLES[name][0]
            return (f"(select {inner}.{cols[0]} as {cols[0]}, count(*) as {cols[1]}, max({inner}.{cols[2]}) as {cols[2]} "
                    f"from {name} as {inner} group by {inner}.{cols[0]}) as {alias}")
        if self.rng.random() < 0.25:
            inner = f"d{alias}"
            items = []
            for c in TABLES[name][0]:
                items.append(self.pick([f"{inner}.{c}", f"{inner}.{c} + 1", f"{inner}.{c}"]) + f" as {c}")
            distinct = "distinct " if self.rng.random() < 0.3 else ""
            where = ""
            if self.rng.random() < 0.4:
                where = f" where {inner}.{self.pick(TABLES[name][0])} {self.pick(['<>', '>', 'is not null and 1 ='])} 1"
            return f"(select {distinct}{', '.join(items)} from {name} as {inner}{where}) as {alias}"
        return f"{name} as {alias}"

    def from_clause(self):
        count = self.rng.randint(1, 3)
        names = [self.pick(list(TABLES)) for _ in range(count)]
        scope = [(f"x{i}", n) for i, n in enumerate(names)]
        text = self.table_item(names[0], "x0")
        for i in range(1, count):
            kind = self.pick(["join", "left outer join", "left outer join", "right outer join",
                              "full outer join", ","])
            item = self.table_item(names[i], f"x{i}")
            if kind == ",":
                text = f"{text}, {item}"
                continue
            left = self.pick(scope[:i])
            on = f"{left[0]}.{self.pick(TABLES[left[1]][0])} = x{i}.{self.pick(TABLES[names[i]][0])}"
            if self.rng.random() < 0.4:
                # Every extra ON condition names a column: SQLite 3.40 answers some nested
                # right joins whose ON holds a constant condition wrongly.
                seen = scope[: i + 1]
                on += " and " + self.pick([f"{self.column(seen)} is null", f"{self.column(seen)} is not null",
                                           f"{self.column(seen)} {self.pick(['=', '<>', '<', '>'])} {self.value(seen)}"])
            if self.rng.random() < 0.1:
                # A subquery in the ON clause: negated, its unknown keeps the row unmatched.
                seen = scope[: i + 1]
                on += f" and {self.pick(['not', ''])} ({self.column(seen)} in (select s9.a from t3 as s9 where s9.b <> 1))"
            # A comma binds less tightly than a join: bracket the left side.
            if i > 1:
                text = f"({text})"
            text = f"{text} {kind} {item} on {on}"
        return text, scope

    def grouped_query(self, text, scope):
        g = self.column(scope)
        distinct = "distinct " if self.rng.random() < 0.3 else ""
        sql = f"select {distinct}{g}, count(*) from {text}"
        if self.rng.random() < 0.5:
            sql += " where " + self.condition(scope, [], 0, self.rng.randint(0, 2))
        sql += f" group by {g}"
        having = self.pick([f"{g} > 1", "count(*) > 1", f"({g} = 2 or count(*) > 1)", f"{g} is null",
                            f"{g} in (0, 1) and count(*) >= 1", f"not ({g} <> 3)"])
        if self.rng.random() < 0.8:
            sql += f" having {having}"
        return sql

    def old_style_query(self):
        """The old-style outer join, and the standard form SQLite runs as the original."""
        a, b = self.pick(list(TABLES)), self.pick(list(TABLES))
        scope = [("x0", a), ("x1", b)]
        ca, cb = self.pick(TABLES[a][0]), self.pick(TABLES[b][0])
        items = ", ".join(self.column(scope) for _ in range(self.rng.randint(1, 2)))
        rest = ""
        if self.rng.random() < 0.7:
            rest = " and " + self.condition(scope, [], 1, self.rng.randint(0, 2))
        if self.rng.random() < 0.5:
            rowan = f"select {items} from {a} as x0, {b} as x1 where x0.{ca} *= x1.{cb}{rest}"
        else:
            rowan = f"select {items} from {a} as x0, {b} as x1 where x1.{cb} =* x0.{ca}{rest}"
        where = f" where {rest[5:]}" if rest else ""
        standard = f"select {items} from {a} as x0 left outer join {b} as x1 on x0.{ca} = x1.{cb}{where}"
        return rowan, standard

    def key_join_query(self):
        """A key join of t2 with t1, either through a plain derived table, and the join on
        the foreign key SQLite runs as the original."""
        kind = self.pick(["key join", "key left outer join"])
        standard = "join" if kind == "key join" else "left outer join"
        inner = "(select d1.k as k, d1.b as b from t1 as d1 where d1.b <> 2) as x1"
        if self.rng.random() < 0.5:
            left, right, on = "t2 as x0", inner, "x0.a = x1.k"
        else:
            left, right, on = "(select d0.k as k, d0.a as a from t2 as d0) as x0", "t1 as x1", "x0.a = x1.k"
        items = ", ".join(self.pick(["x0.k", "x0.a", "x1.k"]) for _ in range(self.rng.randint(1, 2)))
        where = ""
        if self.rng.random() < 0.6:
            c = self.pick(["x0.k", "x0.a", "x1.k"])
            where = f" where {c} {self.pick(['=', '<>', '>', 'is not null and 1 ='])} 1"
        rowan = f"select {items} from {left} {kind} {right}{where}"
        return rowan, f"select {items} from {left} {standard} {right} on {on}{where}"

    def change(self):
        """An UPDATE or DELETE whose WHERE holds keyed subqueries and whose FROM list may name
        the target again, a parent through the foreign key or the target's table under
        another name: what the reduction of change bodies flattens and removes."""
        target = self.pick(list(TABLES))
        scope = [(target, target)]
        conditions = []
        from_text = ""
        if self.rng.random() < 0.55:
            items = []
            for i in range(self.rng.randint(1, 2)):
                r = self.rng.random()
                if r < 0.3 and TABLES[target][1]:
                    name = target  # the target's table under another name: a self-join on the key
                elif r < 0.55 and target == "t2":
                    name = "t1"  # the parent through t2.a
                elif r < 0.7:
                    name = self.pick(list(VIEWS))
                else:
                    name = self.pick(list(TABLES))
                alias = f"f{i}"
                # A derived table or a view: what the change merges when it is plain.
                items.append(self.table_item(name, alias) if name in TABLES and self.rng.random() < 0.6
                             else f"{name} as {alias}")
                scope.append((alias, name))
                if name == target and TABLES[target][1] and self.rng.random() < 0.7:
                    conditions.append(f"{target}.k = {alias}.k")
                elif target == "t2" and name == "t1" and self.rng.random() < 0.7:
                    conditions.append(f"{target}.a = {alias}.k")
                elif self.rng.random() < 0.5:
                    conditions.append(f"{self.column(scope[:-1])} = {alias}.{self.pick(columns_of(name))}")
            if self.rng.random() < 0.6:
                items.insert(self.rng.randint(0, len(items)), target)  # the target named again: one reference
            from_text = " from " + ", ".join(items)
            if len(items) == 2 and self.rng.random() < 0.4:
                # Joined: WHERE conditions may move into a preserved operand, never into a
                # null-supplying one (the target may stand on either side).
                names = [target if item == target else scope[1 + [s[0] for s in scope[1:]].index(item.split()[-1])][1]
                         for item in items]
                aliases = [target if item == target else item.split()[-1] for item in items]
                kind = self.pick(["join", "left outer join", "left outer join", "right outer join"])
                on = (f"{aliases[0]}.{self.pick(columns_of(names[0]))} = "
                      f"{aliases[1]}.{self.pick(columns_of(names[1]))}")
                from_text = f" from {items[0]} {kind} {items[1]} on {on}"
        for _ in range(self.rng.randint(0, 2)):
            conditions.append(self.subquery_predicate(scope, 0) if self.rng.random() < 0.7
                              else self.condition(scope, [], 1, self.rng.randint(0, 1)))
        where = (" where " + " and ".join(conditions)) if conditions else ""
        if self.rng.random() < 0.5:
            return f"delete from {target}{from_text}{where}"
        column = self.pick([c for c in TABLES[target][0] if c != TABLES[target][1]])
        order = ""
        if where and self.rng.random() < 0.25:
            # An ordering names the FROM tree's tables: none of them may go.
            alias, name = self.pick(scope)
            order = f" order by {alias}.{self.pick(columns_of(name))} {self.pick(['asc', 'desc'])}"
        return f"update {target} set {column} = {self.value(scope)}{from_text}{where}{order}"

    def query(self):
        if self.rng.random() < 0.2:
            return self.change()
        if self.rng.random() < 0.05:
            return self.key_join_query()
        if self.rng.random() < 0.08:
            return self.old_style_query()
        text, scope = self.from_clause()
        if self.rng.random() < 0.15:
            return self.grouped_query(text, scope)
        items = []
        for _ in range(self.rng.randint(1, 3)):
            items.append(self.column(scope))
        distinct = "distinct " if self.rng.random() < 0.35 else ""
        sql = f"select {distinct}{', '.join(items)} from {text}"
        if self.rng.random() < 0.85:
            sql += " where " + self.condition(scope, [], 0, self.rng.randint(0, 3))
        return sql


def to_sqlite(sql):
    """The Rowan printer writes quantified comparisons; SQLite reads only IN."""
    sql = re.sub(r"=\s*some\s*\(", " in (", sql, flags=re.IGNORECASE)
    sql = re.sub(r"<>\s*all\s*\(", " not in (", sql, flags=re.IGNORECASE)
    return sql


def top_level(text, words):
    """The places of the given keywords outside brackets, in order: [(word, start, end)]."""
    found = []
    depth = 0
    i = 0
    lower = text.lower()
    while i < len(text):
        ch = text[i]
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        elif depth == 0 and (i == 0 or not (lower[i - 1].isalnum() or lower[i - 1] in "_.")):
            for w in words:
                end = i + len(w)
                if lower.startswith(w, i) and (end == len(text) or not (lower[end].isalnum() or lower[end] in "_.")):
                    found.append((w, i, end))
                    i = end - 1
                    break
        i += 1
    return found


def split_top(text, separator=","):
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        depth += ch == "("
        depth -= ch == ")"
        if ch == separator and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [p.strip() for p in parts]


def change_as_select(sql):
    """An UPDATE or DELETE as the SELECT of the rows it changes (the target's row id and, for
    an UPDATE, the assigned values): `delete from T [from F] where W` and `update T set ...
    [from F] where W`, where the target joins F unless F names it (the same reference)."""
    m = re.match(r"\s*(delete\s+from|update)\s+(\w+)\s*", sql, flags=re.IGNORECASE)
    if not m:
        return None
    target = m.group(2)
    rest = sql[m.end():]
    places = top_level(rest, ["set", "from", "where"])
    clauses = {}
    for n, (word, start, end) in enumerate(places):
        stop = places[n + 1][1] if n + 1 < len(places) else len(rest)
        clauses[word] = rest[end:stop].strip()
    items = [f"{target}.rowid"]
    if "set" in clauses:
        for pair in split_top(clauses["set"]):
            items.append(split_top(pair, "=")[1] if "=" in pair else pair)
    source = clauses.get("from")
    if not source:
        source = target
    elif not re.search(rf"(?<![\w.]){target}(?![\w.])(?!\s+as\b)", source):
        source = f"{source}, {target}"
    where = f" where {clauses['where']}" if clauses.get("where") else ""
    return f"select {', '.join(items)} from {source}{where}"


def rows(db, sql):
    return Counter(tuple(r) for r in db.execute(sql).fetchall())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("test_sql")
    parser.add_argument("--seed", type=int, default=1214)
    parser.add_argument("--count", type=int, default=0)
    args = parser.parse_args()
    scale = float(os.environ.get("ROWAN_TEST_SCALE", "1"))
    count = args.count or max(60, int(600 * scale))
    rng = random.Random(args.seed)
    gen = Generator(rng)
    # (the text Rowan rewrites, the text SQLite runs as the original)
    queries = []
    for _ in range(count):
        q = gen.query()
        if isinstance(q, tuple):
            queries.append(q)
        elif q.startswith(("delete", "update")):
            queries.append((q, to_sqlite(change_as_select(q))))
        else:
            queries.append((q, to_sqlite(q)))

    with tempfile.TemporaryDirectory() as tmp:
        qpath = os.path.join(tmp, "queries.sql")
        opath = os.path.join(tmp, "rewritten.sql")
        with open(qpath, "w") as f:
            f.write("\n".join(q[0] for q in queries) + "\n")
        env = dict(os.environ, ROWAN_REWRITE_QUERIES=qpath, ROWAN_REWRITE_OUTPUT=opath)
        run = subprocess.run([args.test_sql, "--gtest_filter=RewriteDriver.*"], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if run.returncode != 0:
            print(run.stdout)
            print("the rewrite driver failed")
            return 1
        with open(opath) as f:
            answers = [line.rstrip("\n") for line in f]
    if len(answers) != len(queries):
        print(f"{len(answers)} answers for {len(queries)} queries")
        return 1

    db = sqlite3.connect(":memory:")
    create(db)
    failures = 0
    changed = 0
    flattened = 0
    distinct_dropped = 0
    expanded = 0
    changes = 0
    change_flattened = 0
    change_tables_removed = 0
    for (rowan_sql, sql), answer in zip(queries, answers):
        if not answer.startswith("ok "):
            print(f"NOT REWRITTEN: {rowan_sql}\n  {answer}")
            failures += 1
            continue
        rewritten = answer[3:]
        if rowan_sql.startswith(("delete", "update")):
            changes += 1
            rewritten = change_as_select(rewritten)
            if rewritten is None:
                print(f"UNREADABLE CHANGE: {answer}")
                failures += 1
                continue
            # Table references each SELECT form reads (a bare table name, not a column's qualifier).
            names = r"(?<![\w.])t[123](?![\w.])"
            change_flattened += sql.lower().count("(select") - rewritten.lower().count("(select")
            change_tables_removed += len(re.findall(names, sql)) - len(re.findall(names, rewritten))
        rewritten = to_sqlite(rewritten)
        if re.sub(r"\s+", "", rewritten.lower()) != re.sub(r"\s+", "", sql.lower()):
            changed += 1
        flattened += sql.lower().count("(select") - rewritten.lower().count("(select")
        expanded += rewritten.lower().count("exists") > sql.lower().count("exists")
        distinct_dropped += sql.lower().startswith("select distinct") and not rewritten.lower().startswith("select distinct")
        for fill_round in range(8):
            fill(db, rng)
            try:
                want = rows(db, sql)
                got = rows(db, rewritten)
            except sqlite3.Error as e:
                print(f"SQLITE ERROR {e}\n  original:  {sql}\n  rewritten: {rewritten}")
                failures += 1
                break
            if want != got:
                print(f"DIFFERENT ROWS\n  original:  {rowan_sql}\n  rewritten: {rewritten}\n"
                      f"  want {sorted(want.items(), key=str)}\n  got  {sorted(got.items(), key=str)}")
                for name in TABLES:
                    print(f"  {name}: {db.execute(f'select * from {name}').fetchall()}")
                failures += 1
                break
    print(f"{len(queries)} queries, {changed} printed differently after the rewrites, {flattened} subqueries or derived tables "
          f"merged into their block, {distinct_dropped} DISTINCT dropped, {expanded} with quantified subqueries copied, "
          f"{changes} UPDATE or DELETE statements ({change_flattened} subqueries flattened into their FROM, "
          f"{change_tables_removed} table references removed), {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
