"""Real databases for the SQL tests: SQLite in memory, PostgreSQL and MariaDB.

Every table is created by table_ddl, the storage convention's one layout
(one column per declared field, JSON for array/object fields, the
"__present" key list, byte-order text collations), under names unique to
this run, and dropped at the end of the session.
"""
import contextlib
import itertools
import json
import os
import sqlite3
import uuid

import pytest

import velmora_py
from velmora_py.sql import Runner, mysql_format

IN_CI = os.environ.get("CI") == "true"
RUN = f"v{os.getpid()}_{uuid.uuid4().hex[:6]}"
# Each open backend gets a namespace of its own: a run may open one twice.
_OPENED = itertools.count()
BACKENDS = ["sqlite", "postgres", "mysql"]

# Column types by field type, per backend, for the catalogue tests' own
# tables with foreign keys.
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
    # Registration declares the timestamps of a model that keeps them.
    if definition.get("timestamps", True):
        out.setdefault("createdAt", "number")
        out.setdefault("updatedAt", "number")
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


class Db:
    """One backend: runs translated statements and keeps the test tables."""

    name = ""
    mariadb = False

    def __init__(self, conn):
        self.conn = conn
        self.tables = []
        self.extra_namespaces = []
        self.namespace = f"{RUN}_ns{next(_OPENED)}"

    def quote(self, name):
        q = "`" if self.name == "mysql" else '"'
        return q + name.replace(q, q + q) + q

    def qualified(self, table, ns=None):
        return f"{self.quote(ns)}.{self.quote(table)}" if ns else self.quote(table)

    def create_model(self, definition, ns=None, keyed=False):
        """The tables of a schema definition (its "collection" and its
        archive), empty, as table_ddl lays them out.

        The tests' ids are numbers unless a definition declares "_id".
        keyed: the definition's unique indexes are created, as the write
        tests' conflicts need; otherwise only the tables.
        """
        definition = {**definition, "fields": {"_id": "int", **definition.get("fields", {})}}
        if not keyed:
            definition.pop("indexes", None)
        reg = velmora_py.Registry()
        reg.register(definition)
        for stmt in reg.table_ddl(definition["name"], "mariadb" if self.mariadb else self.name, ns):
            self.ddl(stmt)
        for table in (definition["collection"], definition["collection"] + "_deleted"):
            self.tables.append(self.qualified(table, ns))

    def create_namespace(self, ns):
        """A namespace of its own (an attached database on SQLite, a schema on
        PostgreSQL, a database on MariaDB), dropped with the session."""
        self.ddl(self.namespace_ddl(ns))
        self.extra_namespaces.append(ns)

    def clear(self, definition, ns=None):
        self.ddl(f"DELETE FROM {self.qualified(definition['collection'], ns)}")

    def load(self, definition, docs, ns=None):
        for doc in docs:
            cols, values = storage_row(definition, doc)
            self.insert(self.qualified(definition["collection"], ns), cols, values)

    def rows(self, stmt):
        """Runs a translated statement with its bound parameters: rows as dicts."""
        names, data = self.execute(stmt["text"], stmt["params"])
        return [dict(zip(names, row)) for row in data]

    @contextlib.contextmanager
    def transaction(self):
        """All or nothing: the statements of one write commit together."""
        self.begin()
        try:
            yield
        except BaseException:
            self.rollback()
            raise
        self.commit()

    def cleanup(self):
        for table in reversed(self.tables):
            try:
                self.ddl(f"DROP TABLE IF EXISTS {table}")
            except Exception:  # noqa: BLE001 - best effort at teardown
                pass
        for ns in self.extra_namespaces:
            self.ddl(self.drop_namespace_ddl(ns))


class SqliteDb(Db):
    name = "sqlite"

    def __init__(self):
        conn = sqlite3.connect(":memory:", isolation_level=None)
        # SQLite has no REGEXP of its own: the runner registers its linear-time
        # one, the same whether or not a runner came to this connection first.
        Runner(velmora_py.Registry(), conn, "sqlite")
        super().__init__(conn)
        conn.execute(self.namespace_ddl(self.namespace))

    def namespace_ddl(self, ns):
        return f"ATTACH DATABASE ':memory:' AS {self.quote(ns)}"

    def drop_namespace_ddl(self, ns):
        return f"DETACH DATABASE {self.quote(ns)}"

    def ddl(self, sql):
        self.conn.execute(sql)

    def begin(self):
        self.conn.execute("BEGIN IMMEDIATE")

    def commit(self):
        self.conn.execute("COMMIT")

    def rollback(self):
        self.conn.execute("ROLLBACK")

    def insert(self, table, cols, values):
        marks = ", ".join("?" for _ in values)
        self.conn.execute(f"INSERT INTO {table} ({', '.join(map(self.quote, cols))}) VALUES ({marks})", values)

    def execute(self, text, params):
        cur = self.conn.execute(text, params)
        return [d[0] for d in cur.description or []], cur.fetchall()

    def last_insert_id(self):
        return self.conn.execute("SELECT last_insert_rowid()").fetchone()[0]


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
        self.ddl(self.namespace_ddl(self.namespace))

    def namespace_ddl(self, ns):
        return f"CREATE SCHEMA {self.quote(ns)}"

    def drop_namespace_ddl(self, ns):
        return f"DROP SCHEMA IF EXISTS {self.quote(ns)} CASCADE"

    def ddl(self, sql):
        self.conn.execute(sql)

    def begin(self):
        self.conn.execute("BEGIN")

    def commit(self):
        self.conn.execute("COMMIT")

    def rollback(self):
        self.conn.execute("ROLLBACK")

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
        self.ddl(self.drop_namespace_ddl(self.namespace))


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
        self.mariadb = "MariaDB" in conn.get_server_info()
        # Byte order without padding: utf8mb4_bin pads, so "a" and "a " would be equal.
        self.binary_collation = "utf8mb4_nopad_bin" if self.mariadb else "utf8mb4_0900_bin"
        self.ddl(self.namespace_ddl(self.namespace))

    def namespace_ddl(self, ns):
        return f"CREATE DATABASE {self.quote(ns)} DEFAULT CHARSET utf8mb4 COLLATE {self.binary_collation}"

    def drop_namespace_ddl(self, ns):
        return f"DROP DATABASE IF EXISTS {self.quote(ns)}"

    def ddl(self, sql):
        with self.conn.cursor() as cur:
            cur.execute(sql)

    def begin(self):
        self.conn.begin()

    def commit(self):
        self.conn.commit()

    def rollback(self):
        self.conn.rollback()

    def last_insert_id(self):
        return self.conn.insert_id()

    def insert(self, table, cols, values):
        names = ", ".join(map(self.quote, cols)).replace("%", "%%")
        marks = ", ".join("%s" for _ in values)
        with self.conn.cursor() as cur:
            cur.execute(f"INSERT INTO {table.replace('%', '%%')} ({names}) VALUES ({marks})", values)

    def execute(self, text, params):
        with self.conn.cursor() as cur:
            cur.execute(mysql_format(text), tuple(params))
            return [d[0] for d in cur.description or []], cur.fetchall()

    def cleanup(self):
        super().cleanup()
        self.ddl(self.drop_namespace_ddl(self.namespace))


FACTORIES = {"sqlite": SqliteDb, "postgres": PgDb, "mysql": MysqlDb}


# Names and values that break out of a badly quoted identifier, literal or
# placeholder on one backend or another.
HOSTILE_FIELDS = ['we"ird', "back`tick", "semi;colon -- c", "slash\\name", "quote'name", "pct%_?name", "名字 /*x*/"]
HOSTILE_VALUES = ["'; DROP TABLE s; --", "\\' OR 1=1 --", "%", "_", "\\", '"; --', "?", "$1", "*/ OR 1=1 /*"]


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


# The model the write tests change: "_id" is the primary key and "email" a
# unique index, so that upserts and id-replacing inserts have their conflicts.
ITEMS = {
    "name": "Item",
    "collection": table_name("write_items"),
    "timestamps": False,
    "fields": {"_id": "int", "name": "string", "email": "string", "n": "int", "x": "number", "ok": "boolean",
               "tags": "array", "meta": "object"},
    "indexes": [{"keys": {"email": 1}, "options": {"unique": True}}],
}


def write_cmd(definition, kind, namespace=None, source="default", **args):
    """A write command of the given kind, with its arguments ("doc", "docs", "filter", "update", "options", ...)."""
    return {"kind": kind, "collection": definition["collection"], "source": source, "namespace": namespace, **args}


def run_write(reg, db, cmd):
    """Translates a write and runs its statements in order in one transaction:
    (result, the documents that the statements with a row shape hand back)."""
    out = reg.dialect_translate(db.name, cmd)
    docs = []
    with db.transaction():
        for stmt in out["stmts"]:
            rows = db.rows(stmt)
            if stmt["rowShape"] is not None:
                docs += reg.restore_rows(stmt["rowShape"], rows)
    return out, docs


def stored_docs(reg, db, definition, filt=None, ns=None, ctx=None):
    """The documents the table holds, read back as a host reads them, by "_id".

    The one place where the write tests read back: the model's read plan
    (whole documents, narrowed to what `ctx` may read), translated, run and
    folded back into documents; `ns` reaches the table through a route
    override.
    """
    gql = f"{definition['name']}(condition: $c)"
    plan = reg.plan_query(gql, {"c": {} if filt is None else filt}, ctx, {"namespace": ns} if ns else None)
    (cmd,) = plan["commands"]
    _, docs = run_find(reg, db, cmd)
    return by_id(docs)


def loaded_tables(databases, *tables, keyed=False):
    """A getter of one backend with the given (definition, docs) tables
    created (with their keys when `keyed`) and loaded once."""
    ready = {}

    def get(backend):
        if backend not in ready:
            db = databases(backend)
            for definition, docs in tables:
                db.create_model(definition, keyed=keyed)
                db.load(definition, docs)
            ready[backend] = db
        return ready[backend]

    return get
