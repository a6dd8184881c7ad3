"""Real databases for the SQL tests: SQLite in memory, PostgreSQL and MariaDB.

Every table is created by the relational storage convention (one column per
declared field, JSON text for array/object fields, the "__present" key list)
with byte-order text collations, under names unique to this run, and dropped
at the end of the session.
"""
import json
import os
import re
import sqlite3
import uuid

import pytest

IN_CI = os.environ.get("CI") == "true"
RUN = f"v{os.getpid()}_{uuid.uuid4().hex[:6]}"
BACKENDS = ["sqlite", "postgres", "mysql"]

# Column types by field type, per backend.
TYPES = {
    "sqlite": {"string": "TEXT", "int": "INTEGER", "number": "REAL", "boolean": "INTEGER",
               "array": "TEXT", "object": "TEXT", "present": "TEXT"},
    "postgres": {"string": 'TEXT COLLATE "C"', "int": "BIGINT", "number": "DOUBLE PRECISION",
                 "boolean": "BOOLEAN", "array": "JSONB", "object": "JSONB", "present": 'TEXT COLLATE "C"'},
    "mysql": {"string": "VARCHAR(255)", "int": "BIGINT", "number": "DOUBLE", "boolean": "BOOLEAN",
              "array": "JSON", "object": "JSON", "present": "TEXT"},
}


def unreachable(what, err):
    message = f"{what} is not reachable ({err}); the SQL tests need it"
    if IN_CI:
        pytest.fail(message)
    pytest.skip(message)


ALIASES = {"bool": "boolean"}


def field_types(definition):
    out = {}
    for name, spec in definition.get("fields", {}).items():
        kind = spec if isinstance(spec, str) else spec.get("type", "string")
        out[name] = ALIASES.get(kind, kind)
    out.setdefault("_id", "int")
    return out


def present_text(definition, doc):
    declared = field_types(definition)
    keys = sorted(k for k in doc if k in declared)
    return "," + ",".join(keys) + "," if keys else ",,"


def storage_row(definition, doc):
    """The columns and values a document is stored as."""
    types = field_types(definition)
    cols, values = [], []
    for key, value in doc.items():
        if key not in types:
            continue
        if types[key] in ("array", "object") and value is not None:
            value = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
        cols.append(key)
        values.append(value)
    cols.append("__present")
    values.append(present_text(definition, doc))
    return cols, values


def mysql_text(text):
    """A statement with ? placeholders in PyMySQL's format style."""
    out, quote = [], None
    for ch in text:
        if quote:
            if ch == quote:
                quote = None
        elif ch in "'\"`":
            quote = ch
        elif ch == "?":
            out.append("%s")
            continue
        out.append("%%" if ch == "%" else ch)
    return "".join(out)


class Db:
    """One backend: runs translated statements and keeps the test tables."""

    name = ""

    def __init__(self, conn):
        self.conn = conn
        self.tables = []
        self.namespace = f"{RUN}_ns"

    def quote(self, name):
        q = "`" if self.name == "mysql" else '"'
        return q + name.replace(q, q + q) + q

    def qualified(self, table, ns=None):
        return f"{self.quote(ns)}.{self.quote(table)}" if ns else self.quote(table)

    def create_model(self, definition, ns=None):
        """The table of a schema definition (its "collection"), empty."""
        table = definition["collection"]
        cols = [f"{self.quote(n)} {TYPES[self.name][t]}" for n, t in field_types(definition).items()]
        cols.append(f"{self.quote('__present')} {TYPES[self.name]['present']}")
        suffix = " DEFAULT CHARSET utf8mb4 COLLATE utf8mb4_bin" if self.name == "mysql" else ""
        self.ddl(f"CREATE TABLE {self.qualified(table, ns)} ({', '.join(cols)}){suffix}")
        self.tables.append(self.qualified(table, ns))

    def load(self, definition, docs, ns=None):
        for doc in docs:
            cols, values = storage_row(definition, doc)
            self.insert(self.qualified(definition["collection"], ns), cols, values)

    def rows(self, stmt):
        """Runs a translated statement with its bound parameters: rows as dicts."""
        names, data = self.execute(stmt["text"], stmt["params"])
        return [dict(zip(names, row)) for row in data]

    def cleanup(self):
        for table in reversed(self.tables):
            try:
                self.ddl(f"DROP TABLE IF EXISTS {table}")
            except Exception:  # noqa: BLE001 - best effort at teardown
                pass


class SqliteDb(Db):
    name = "sqlite"

    def __init__(self):
        conn = sqlite3.connect(":memory:", isolation_level=None)
        # SQLite has no REGEXP of its own; the host registers one.
        conn.create_function(
            "REGEXP", 2, lambda pattern, s: isinstance(s, str) and re.search(pattern, s) is not None,
            deterministic=True)
        super().__init__(conn)
        conn.execute(f"ATTACH DATABASE ':memory:' AS {self.quote(self.namespace)}")

    def ddl(self, sql):
        self.conn.execute(sql)

    def insert(self, table, cols, values):
        marks = ", ".join("?" for _ in values)
        self.conn.execute(f"INSERT INTO {table} ({', '.join(map(self.quote, cols))}) VALUES ({marks})", values)

    def execute(self, text, params):
        cur = self.conn.execute(text, params)
        return [d[0] for d in cur.description or []], cur.fetchall()


class PgDb(Db):
    name = "postgres"

    def __init__(self):
        import psycopg

        last = None
        for user in ("postgres", "root"):
            try:
                conn = psycopg.connect(host="127.0.0.1", port=5432, dbname="test", user=user,
                                       autocommit=True, connect_timeout=5)
                break
            except psycopg.OperationalError as err:
                last = err
        else:
            unreachable("PostgreSQL at 127.0.0.1:5432", last)
        super().__init__(conn)
        self.ddl(f"CREATE SCHEMA {self.quote(self.namespace)}")

    def ddl(self, sql):
        self.conn.execute(sql)

    def insert(self, table, cols, values):
        names = ", ".join(map(self.quote, cols)).replace("%", "%%")
        marks = ", ".join("%s" for _ in values)
        self.conn.execute(f"INSERT INTO {table.replace('%', '%%')} ({names}) VALUES ({marks})", values)

    def execute(self, text, params):
        from psycopg import RawCursor

        with RawCursor(self.conn) as cur:
            cur.execute(text, params)
            if cur.description is None:
                return [], []
            return [d.name for d in cur.description], cur.fetchall()

    def cleanup(self):
        super().cleanup()
        self.ddl(f"DROP SCHEMA IF EXISTS {self.quote(self.namespace)} CASCADE")


class MysqlDb(Db):
    name = "mysql"

    def __init__(self):
        import pymysql

        try:
            conn = pymysql.connect(host="127.0.0.1", port=3306, user="root", password="", database="test",
                                   autocommit=True, charset="utf8mb4", connect_timeout=5)
        except pymysql.err.OperationalError as err:
            unreachable("MariaDB at 127.0.0.1:3306", err)
        super().__init__(conn)
        self.ddl(f"CREATE DATABASE {self.quote(self.namespace)} DEFAULT CHARSET utf8mb4 COLLATE utf8mb4_bin")

    def ddl(self, sql):
        with self.conn.cursor() as cur:
            cur.execute(sql)

    def insert(self, table, cols, values):
        names = ", ".join(map(self.quote, cols)).replace("%", "%%")
        marks = ", ".join("%s" for _ in values)
        with self.conn.cursor() as cur:
            cur.execute(f"INSERT INTO {table.replace('%', '%%')} ({names}) VALUES ({marks})", values)

    def execute(self, text, params):
        with self.conn.cursor() as cur:
            cur.execute(mysql_text(text), tuple(params))
            return [d[0] for d in cur.description or []], cur.fetchall()

    def cleanup(self):
        super().cleanup()
        self.ddl(f"DROP DATABASE IF EXISTS {self.quote(self.namespace)}")


FACTORIES = {"sqlite": SqliteDb, "postgres": PgDb, "mysql": MysqlDb}


def table_name(stem):
    """A table name unique to this run, so parallel runs do not collide."""
    return f"{RUN}_{stem}"


def translate(reg, backend, cmd):
    return reg.dialect_translate(backend, cmd)


def find_cmd(definition, filt=None, projection=None, kind="find", namespace=None, source="default"):
    return {"kind": kind, "collection": definition["collection"], "source": source, "namespace": namespace,
            "filter": {} if filt is None else filt, "projection": projection}


def run_find(reg, db, cmd):
    """Translates, runs and restores: (result, documents)."""
    out = reg.dialect_translate(db.name, cmd)
    (stmt,) = out["stmts"]
    return out, reg.restore_rows(stmt["rowShape"], db.rows(stmt))


def by_id(docs):
    return sorted(docs, key=lambda d: repr(d.get("_id")))
