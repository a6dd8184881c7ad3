"""A runner for DB-API 2 connections: the host's side of the protocol.

`Runner` holds one registry, one connection and its backend ("sqlite" for
the standard `sqlite3`, "postgres" for psycopg 3, "mysql" for PyMySQL on
MySQL or MariaDB). It asks the planner for every decision and every
statement, runs the statements, and folds the rows back into documents; it
never writes SQL of its own.

Reads follow the query protocol: the plan's commands (both phases of a
two-phase plan, with the phase-1 ids put in and their order restored), the
count command, post-processing, the asynchronous columns through the
functions the host registered, and the stripping of what was injected for
them. `query` and `query_one` walk it in one pass through the module
(`Registry.run_query`, which calls back for each statement), so that the
documents cross into Python once unless an asynchronous column needs the
host before the stripping. Each write runs in one transaction (a savepoint when the connection is
already in one): on any error it is rolled back and the error is raised.
"""

from __future__ import annotations

import contextlib
import datetime
import decimal
import functools
import re
from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import Any, Protocol

from velmora_py._core import Registry

__all__ = ["AsyncFn", "BACKENDS", "Runner", "mysql_format", "query_federated"]

BACKENDS = ("sqlite", "postgres", "mysql")

Doc = dict[str, Any]
# One value of the column for each document, in order.
AsyncFn = Callable[[list[Doc]], Sequence[Any]]

# The text that phase 2 of a two-phase plan holds in place of phase 1's ids.
PHASE1_IDS = "{{phase1.ids}}"
# The text a removal's or a batch update's commands hold in place of the ids
# their pre-command collects.
REL_PRED_IDS = "__REL_PRED_IDS__"
# A nested mutation's reference to the id of an earlier step's document.
STEP_ID = re.compile(r"\{\{step\.(\d+)\._id\}\}")


# A statement's result as the cursor gives it: the column names, and each
# row's values in their order.
Table = tuple[list[str], list[Sequence[Any]]]


class _Driver(Protocol):
    # The id the database gave the row the last statement inserted, where
    # the driver tells it (MySQL has no RETURNING); else None.
    last_row_id: int | None
    # The rows the last statement changed, as the driver counts them.
    row_count: int

    def table(self, text: str, params: Sequence[Any]) -> Table: ...

    def rows(self, text: str, params: Sequence[Any]) -> list[Doc]: ...

    def transaction(self) -> contextlib.AbstractContextManager[None]: ...


def _host_value(value: Any) -> Any:
    """A driver's value in the form restore_rows takes: dates and times as
    ISO text, decimals as numbers (tables a host already had hold them)."""
    if isinstance(value, (datetime.datetime, datetime.date, datetime.time)):
        return value.isoformat(sep=" ") if isinstance(value, datetime.datetime) else value.isoformat()
    if isinstance(value, decimal.Decimal):
        return int(value) if value == value.to_integral_value() else float(value)
    return value


_CONVERTED = (datetime.date, datetime.time, decimal.Decimal)


def _table(cur: Any) -> Table:
    """The cursor's column names and rows; none for a statement without."""
    if not cur.description:
        return [], []
    return [d[0] for d in cur.description], cur.fetchall()


def _documents(table: Table) -> list[Doc]:
    """Rows as dicts keyed by column name."""
    names, rows = table
    return [{name: _host_value(v) if isinstance(v, _CONVERTED) else v for name, v in zip(names, row)}
            for row in rows]


class _Sqlite:
    """sqlite3: "?" placeholders as the planner writes them."""

    def __init__(self, conn: Any) -> None:
        self.conn = conn
        self.last_row_id: int | None = None
        self.row_count = 0
        _add_regexp(conn)

    def table(self, text: str, params: Sequence[Any]) -> Table:
        # The module hands a list already; only another sequence is copied.
        cur = self.conn.execute(text, params if isinstance(params, list) else list(params))
        self.row_count = cur.rowcount
        return _table(cur)

    def rows(self, text: str, params: Sequence[Any]) -> list[Doc]:
        return _documents(self.table(text, params))

    @contextlib.contextmanager
    def transaction(self) -> Iterator[None]:
        # Inside the host's own transaction a savepoint keeps the write whole
        # without committing what the host has not.
        nested = self.conn.in_transaction
        self.conn.execute("SAVEPOINT velmora_write" if nested else "BEGIN")
        try:
            yield
        except BaseException:
            self.conn.execute("ROLLBACK TO velmora_write" if nested else "ROLLBACK")
            if nested:
                self.conn.execute("RELEASE velmora_write")
            raise
        self.conn.execute("RELEASE velmora_write" if nested else "COMMIT")


class _Postgres:
    """psycopg 3: its default cursor rewrites "%s" placeholders and refuses
    "$1"; the raw cursor sends the planner's "$n" statements unchanged."""

    def __init__(self, conn: Any) -> None:
        import psycopg

        self.conn = conn
        self.raw_cursor = psycopg.RawCursor
        self.last_row_id: int | None = None
        self.row_count = 0

    def table(self, text: str, params: Sequence[Any]) -> Table:
        with self.raw_cursor(self.conn) as cur:
            cur.execute(text, list(params))
            self.row_count = cur.rowcount
            return _table(cur)

    def rows(self, text: str, params: Sequence[Any]) -> list[Doc]:
        return _documents(self.table(text, params))

    def transaction(self) -> contextlib.AbstractContextManager[None]:
        # BEGIN, or a savepoint inside a transaction already open.
        return self.conn.transaction()  # type: ignore[no-any-return]


def mysql_format(text: str) -> str:
    """A statement with "?" placeholders in PyMySQL's "%s" form: "%" outside
    placeholders is doubled, and nothing inside a quoted literal or name
    (where a backslash escapes the next character) is touched."""
    out: list[str] = []
    quote = ""
    escaped = False
    for ch in text:
        if quote:
            if escaped:
                escaped = False
            elif ch == "\\" and quote != "`":
                escaped = True
            elif ch == quote:
                quote = ""
        elif ch in "'\"`":
            quote = ch
        elif ch == "?":
            out.append("%s")
            continue
        out.append("%%" if ch == "%" else ch)
    return "".join(out)


class _Mysql:
    """PyMySQL: "%s" placeholders; the arguments are always passed (an empty
    tuple too), so that "%%" is read back as "%"."""

    def __init__(self, conn: Any) -> None:
        self.conn = conn
        self.last_row_id: int | None = None
        self.row_count = 0

    def table(self, text: str, params: Sequence[Any]) -> Table:
        with self.conn.cursor() as cur:
            cur.execute(mysql_format(text), tuple(params))
            self.last_row_id = cur.lastrowid or None
            self.row_count = cur.rowcount
            return _table(cur)

    def rows(self, text: str, params: Sequence[Any]) -> list[Doc]:
        return _documents(self.table(text, params))

    @contextlib.contextmanager
    def transaction(self) -> Iterator[None]:
        from pymysql.constants import SERVER_STATUS  # type: ignore[import-untyped]

        nested = bool(self.conn.server_status & SERVER_STATUS.SERVER_STATUS_IN_TRANS)
        if nested:
            self.rows("SAVEPOINT velmora_write", ())
        else:
            self.conn.begin()
        try:
            yield
        except BaseException:
            if nested:
                self.rows("ROLLBACK TO SAVEPOINT velmora_write", ())
            else:
                self.conn.rollback()
            raise
        if nested:
            self.rows("RELEASE SAVEPOINT velmora_write", ())
        else:
            self.conn.commit()

    def is_mariadb(self) -> bool:
        return "MariaDB" in self.conn.get_server_info()


# The longest pattern the fallback matcher takes, as the planner's own bound.
MAX_PATTERN = 512
# A repeated group, or a back reference: what makes a backtracking engine
# take exponential time ((a+)+, (a|aa)*, ((a)+)+, (a)\1).
_REPEATED_GROUP = re.compile(r"\)(?:[*+]|\{\d*,|\{\d{2,}\}|\{[2-9]\})|\\[1-9]")


def _add_regexp(conn: Any) -> None:
    """SQLite has no REGEXP of its own. A caller may choose the pattern, so
    the function must not take exponential time: RE2 (google-re2) matches in
    linear time. Python's backtracking engine only gets short patterns that
    repeat no group, and any other pattern raises: without RE2, and for what
    RE2 cannot take (the lookarounds the translation writes for "\\b")."""

    def bounded(pattern: str, text: Any) -> bool:
        if len(pattern.encode()) > MAX_PATTERN or _REPEATED_GROUP.search(pattern):
            raise ValueError("pattern refused: it could take exponential time without RE2 (google-re2)")
        return isinstance(text, str) and re.search(pattern, text) is not None

    try:
        import re2  # type: ignore[import-untyped,import-not-found,unused-ignore]
    except ImportError:
        conn.create_function("REGEXP", 2, bounded, deterministic=True)
        return

    # Falling back is expected, not an error for the host's log.
    quiet = re2.Options()
    quiet.log_errors = False

    @functools.lru_cache(maxsize=256)
    def linear(pattern: str) -> Any:
        try:
            return re2.compile(pattern, quiet)
        except re2.error:
            return None

    def regexp(pattern: str, text: Any) -> bool:
        compiled = linear(pattern)
        if compiled is None:
            return bounded(pattern, text)
        return isinstance(text, str) and compiled.search(text) is not None

    conn.create_function("REGEXP", 2, regexp, deterministic=True)


_DRIVERS: dict[str, Callable[[Any], _Driver]] = {"sqlite": _Sqlite, "postgres": _Postgres, "mysql": _Mysql}


def _replaced(command: Doc, swap: Callable[[str], Any]) -> Doc:
    """The command with every text replaced by what `swap` makes of it."""

    def put(value: Any) -> Any:
        if isinstance(value, str):
            return swap(value)
        if isinstance(value, dict):
            return {k: put(v) for k, v in value.items()}
        if isinstance(value, list):
            return [put(v) for v in value]
        return value

    return put(command)  # type: ignore[no-any-return]


def substitute_ids(command: Doc, ids: list[Any], placeholder: str = PHASE1_IDS) -> Doc:
    """The command with `ids` in place of their placeholder (phase 1's ids
    by default, or a pre-command's), wherever it stands."""
    return _replaced(command, lambda text: ids if text == placeholder else text)


def fill_steps(command: Doc, ids: Sequence[Any]) -> Doc:
    """A mutation step's command with each "{{step.N._id}}" replaced by the
    id step N wrote."""

    def swap(text: str) -> Any:
        whole = STEP_ID.fullmatch(text)
        return ids[int(whole.group(1))] if whole else text

    return _replaced(command, swap)


class Runner:
    """Runs the planner's work for one registry on one DB-API connection.

    Writes: `insert`, `insert_many`, `update` and `remove` (the probe the
    planner asks for runs in the write's transaction; a removal archives
    what it removes), `upsert`, `update_many` and `mutate` (each step in
    order, its placeholders filled with the ids of earlier steps).
    `query_federated` runs a federation plan's units on the runners of
    their sources through `fetch`.
    """

    def __init__(self, registry: Registry, connection: Any, backend: str) -> None:
        if backend not in _DRIVERS:
            raise ValueError(f"unknown backend {backend!r}: one of {', '.join(BACKENDS)}")
        self.registry = registry
        self.connection = connection
        self.backend = backend
        self._driver = _DRIVERS[backend](connection)
        self._async: dict[str, tuple[str, AsyncFn]] = {}
        # The caveats the translations accepted, in order, for the host to
        # read and clear (a regex flag the backend cannot express, ...).
        self.warnings: list[str] = []

    # --- set-up -----------------------------------------------------------

    def set_async(self, fn_ref: str, column: str, fn: AsyncFn) -> None:
        """The host's function of an asynchronous computed column: it gets
        the documents of a query and returns the column's value for each."""
        self._async[fn_ref] = (column, fn)

    def create_tables(self, *models: str, namespace: str | None = None) -> None:
        """Creates the tables of the models (and their archives) by the
        storage convention, in one transaction where the database allows."""
        target = self.backend
        if isinstance(self._driver, _Mysql) and self._driver.is_mariadb():
            target = "mariadb"
        with self._driver.transaction():
            for model in models:
                for stmt in self.registry.table_ddl(model, target, namespace):
                    self._driver.rows(stmt, ())

    # --- statements -------------------------------------------------------

    def _statements(self, command: Doc, ids: list[Any] | None = None) -> Iterator[tuple[Doc, list[Doc]]]:
        """Translates one command (with phase 1's `ids` put in, for phase 2)
        and runs its statements in order: each statement with its rows.
        Statements the backend cannot run are refused by the translation,
        never skipped here."""
        out = self.registry.dialect_translate(self.backend, command, ids)
        if out["unsupported"]:
            raise RuntimeError(f"the {self.backend} translation leaves work undone: {out['unsupported']}")
        self.warnings += out["warnings"]
        for stmt in out["stmts"]:
            yield stmt, self._driver.rows(stmt["text"], stmt["params"])

    def run(self, command: Doc, ids: list[Any] | None = None) -> list[Doc]:
        """Runs one command (phase 2 with phase 1's `ids`): the documents of
        its statements that hand back rows."""
        docs: list[Doc] = []
        for stmt, rows in self._statements(command, ids):
            if stmt["rowShape"] is not None:
                docs += self.registry.restore_rows(stmt["rowShape"], rows)
        return docs

    def run_count(self, command: Doc) -> int:
        """The number a count command gives: a countDocuments statement's one
        value, or the "total" of the document a grouped count returns (no
        document: no group)."""
        out = self.registry.dialect_translate(self.backend, command)
        self.warnings += out["warnings"]
        (stmt,) = out["stmts"]
        rows = self._driver.rows(stmt["text"], stmt["params"])
        if stmt["rowShape"] is not None:
            docs = self.registry.restore_rows(stmt["rowShape"], rows)
            return int(docs[0]["total"]) if docs else 0
        return int(next(iter(rows[0].values()))) if rows else 0

    def run_write(self, commands: Sequence[Doc]) -> list[Doc]:
        """Runs the commands of one write in one transaction."""
        docs: list[Doc] = []
        with self._driver.transaction():
            for command in commands:
                docs += self.run(command)
        return docs

    # --- reads ------------------------------------------------------------

    def fetch(self, plan: Mapping[str, Any]) -> list[Doc]:
        """The documents of a plan's commands, in the plan's order, before
        post-processing (a query plan, or one unit of a federation plan)."""
        commands = plan["commands"]
        if plan["mode"] != "two_phase":
            (command,) = commands
            return self.run(command)
        phase1, phase2 = commands
        ids = [doc["_id"] for doc in self.run(phase1)]
        docs = self.run(phase2, ids)
        return self.registry.restore_sort_order(docs, ids, plan["sort"])["items"]  # type: ignore[no-any-return]

    def finish(self, plan: Mapping[str, Any], docs: list[Doc], ctx: Mapping[str, Any] | None) -> list[Doc]:
        """Post-processing for the caller: defaults, synchronous columns and
        pruning, then the asynchronous columns it may read, then the
        stripping of what was fetched only for them."""
        postprocess = plan["postprocess"]
        prepared = self.registry.prepare_query(postprocess, docs, ctx)
        return self._computed(postprocess, prepared["items"], prepared["fnRefs"])

    def _computed(self, postprocess: Any, items: list[Doc], fn_refs: Sequence[str]) -> list[Doc]:
        """The asynchronous columns the caller may read, through the
        functions the host registered, then the stripping of what was
        fetched only for them."""
        # The columns the query selected (none selected: the whole document).
        selected = set((postprocess or {}).get("ast", {}).get("fields") or [])
        for ref in fn_refs:
            if ref not in self._async:
                # The reference is the column's name unless it names its own.
                if selected and ref not in selected:
                    continue
                raise LookupError(f"no function registered for the asynchronous column {ref!r} (Runner.set_async)")
            column, fn = self._async[ref]
            if selected and column not in selected:
                continue
            values = list(fn(items))
            if len(values) != len(items):
                raise ValueError(f"the function of {ref!r} returned {len(values)} values for {len(items)} documents")
            for doc, value in zip(items, values):
                doc[column] = value
        return self.registry.strip_query(postprocess, items)["items"]  # type: ignore[no-any-return]

    def _read(self, gql: str, params: Mapping[str, Any] | None, ctx: Mapping[str, Any] | None,
              route_override: Mapping[str, Any] | None, one: bool) -> list[Doc]:
        """A query planned, run and finished in one pass through the module:
        the rows come back once, as the caller's documents, unless an
        asynchronous column needs the host before the stripping."""
        out = self.registry.run_query(self.backend, self._driver.table, gql, params, ctx, route_override, one,
                                      _host_value)
        self.warnings += out["warnings"]
        if out["unsupported"]:
            raise RuntimeError(f"the {self.backend} translation leaves work undone: {out['unsupported']}")
        if out["fnRefs"]:
            return self._computed(out["postprocess"], out["items"], out["fnRefs"])
        return out["items"]  # type: ignore[no-any-return]

    def query(self, gql: str, params: Mapping[str, Any] | None = None, ctx: Mapping[str, Any] | None = None,
              route_override: Mapping[str, Any] | None = None) -> list[Doc]:
        """What the caller sees of one query."""
        return self._read(gql, params, ctx, route_override, False)

    def query_one(self, gql: str, params: Mapping[str, Any] | None = None, ctx: Mapping[str, Any] | None = None,
                  route_override: Mapping[str, Any] | None = None) -> Doc | None:
        """The first document of a query, or None."""
        docs = self._read(gql, params, ctx, route_override, True)
        return docs[0] if docs else None

    def query_with_count(self, gql: str, params: Mapping[str, Any] | None = None,
                         ctx: Mapping[str, Any] | None = None,
                         route_override: Mapping[str, Any] | None = None) -> Doc:
        """One page and the total: {"items", "total", "hasMore", "page", "pageSize"}."""
        plan = self.registry.plan_query_with_count(gql, params, ctx, None, route_override)
        items = self.finish(plan, self.fetch(plan), ctx)
        total = self.run_count(plan["countCommand"])
        # "hasMore" is the planner's to decide, from the total.
        again = self.registry.plan_query_with_count(gql, params, ctx, total, route_override)
        return {"items": items, "total": total, "hasMore": again["hasMore"], "page": plan["page"],
                "pageSize": plan["pageSize"]}

    def count(self, model: str, filter: Mapping[str, Any] | None = None, ctx: Mapping[str, Any] | None = None,
              route_override: Mapping[str, Any] | None = None) -> int:
        """The number of documents of the model the caller may read."""
        return self.run_count(self.registry.plan_count(model, filter, ctx, route_override))

    # --- writes -----------------------------------------------------------

    def insert(self, model: str, data: Mapping[str, Any], now: int, new_id: str = "",
               ctx: Mapping[str, Any] | None = None, route_override: Mapping[str, Any] | None = None) -> Doc:
        """Inserts one document; returns it as the caller sees it, with the
        id the database assigned when the model numbers its ids."""
        plan = self.registry.plan_insert(model, data, now, new_id, ctx, route_override)
        command = plan["command"]
        returned: Doc = dict(plan["returns"])
        with self._driver.transaction():
            for _, rows in self._statements(command):
                # Without an "_id" the database numbers the row: RETURNING
                # hands it back, or the driver tells it (MySQL).
                if "_id" not in command["doc"]:
                    number = rows[0].get("_id") if rows else self._driver.last_row_id
                    if number is not None:
                        returned["_id"] = number
        return returned


    def insert_many(self, model: str, docs: Sequence[Mapping[str, Any]], now: int,
                    new_ids: Sequence[str] | None = None, ctx: Mapping[str, Any] | None = None,
                    route_override: Mapping[str, Any] | None = None) -> list[Doc]:
        """Inserts the documents in one statement; returns them as the caller
        sees them."""
        plan = self.registry.plan_insert_many(model, list(docs), now, list(new_ids or []), ctx, route_override)
        self.run_write([plan["command"]])
        return list(plan["returns"])

    def _probed(self, plan: Callable[..., Doc]) -> Doc:
        """The plan, asked again with the probe's answer when it wants one."""
        first = plan()
        if "needsProbe" not in first:
            return first
        found = self.run(first["needsProbe"])
        return plan(probe_found=bool(found), probe_doc=found[0] if found else None)

    def update(self, model: str, condition: Any, data: Mapping[str, Any], now: int,
               options: Mapping[str, Any] | None = None, ctx: Mapping[str, Any] | None = None,
               route_override: Mapping[str, Any] | None = None) -> Doc | None:
        """Updates one document (the probe, when asked for, in the same
        transaction); returns it as the command hands it back, or None."""
        with self._driver.transaction():
            plan = self._probed(lambda **probe: self.registry.plan_update(
                model, condition, data, options, now, ctx, route_override=route_override, **probe))
            docs = self.run(plan["command"])
        return docs[0] if docs else None

    def remove(self, model: str, condition: Any, now: int, ctx: Mapping[str, Any] | None = None,
               route_override: Mapping[str, Any] | None = None) -> list[Any]:
        """Removes the documents the condition matches, archiving them first
        when the model keeps an archive; returns their ids. A model without
        an archive removed by a plain condition (an archive itself) has no
        find to run: its documents are deleted and the list is empty."""
        with self._driver.transaction():
            plan = self._probed(lambda **probe: self.registry.plan_remove(
                model, condition, ctx, route_override=route_override, **probe))
            find, delete = plan["findCommand"], plan["deleteCommand"]
            if "preCommand" in plan:
                ids = [doc["_id"] for doc in self.run(plan["preCommand"])]
                find, delete = (None if c is None else substitute_ids(c, ids, REL_PRED_IDS) for c in (find, delete))
            if find is None:
                self.run(delete)
                return []
            doomed = self.run(find)
            if not doomed:
                return []
            archived = plan["archiveCollection"] is not None
            if archived:
                self.run(self.registry.plan_archive_docs(model, doomed, now, route_override)["command"])
            deleted = self._deleted(delete)
            # A row that came to match after the find (another session's
            # insert or update) would go without its archive copy.
            if archived and deleted != len(doomed):
                raise RuntimeError(f"the removal would delete {deleted} documents but archived {len(doomed)}: "
                                   "rolled back")
        return [doc["_id"] for doc in doomed]

    def _deleted(self, command: Doc) -> int:
        """Runs a delete command: the number of rows its statements deleted."""
        deleted = 0
        for stmt, _ in self._statements(command):
            if stmt["isWrite"]:
                deleted += self._driver.row_count
        return deleted

    def upsert(self, model: str, condition: Any, data: Mapping[str, Any], now: int, new_id: str = "",
               options: Mapping[str, Any] | None = None, ctx: Mapping[str, Any] | None = None,
               route_override: Mapping[str, Any] | None = None) -> Doc | None:
        """Updates the document the condition finds, or creates it."""
        plan = self.registry.plan_upsert(model, condition, data, options, now, new_id, ctx, route_override)
        docs = self.run_write([plan["command"]])
        return docs[0] if docs else None

    def update_many(self, model: str, condition: Any, data: Mapping[str, Any], now: int,
                    ctx: Mapping[str, Any] | None = None, route_override: Mapping[str, Any] | None = None) -> None:
        """Updates every document the condition matches (relation predicates:
        their ids collected first, in the same transaction)."""
        plan = self.registry.plan_update_many(model, condition, data, now, ctx, route_override)
        with self._driver.transaction():
            command = plan["command"]
            if "preCommand" in plan:
                ids = [doc["_id"] for doc in self.run(plan["preCommand"])]
                command = substitute_ids(command, ids, REL_PRED_IDS)
            self.run(command)

    def mutate(self, model: str, data: Mapping[str, Any], now: int, new_ids: Sequence[str] | None = None,
               ctx: Mapping[str, Any] | None = None,
               route_override: Mapping[str, Any] | None = None) -> tuple[list[Any], list[Any]]:
        """Writes a nested document, step by step, in one transaction: the id
        each step wrote, and the plan's "degraded" notices."""
        plan = self.registry.plan_mutation(model, data, now, list(new_ids or []), ctx, route_override)
        ids: list[Any] = []
        with self._driver.transaction():
            for step in plan["steps"]:
                command = fill_steps(step["command"], ids)
                returned = self.run(command)
                ids.append(command["doc"]["_id"] if command["kind"] == "insertOne" else returned[0]["_id"])
        return ids, list(plan.get("degraded", []))


def query_federated(runners: Mapping[str, Runner], gql: str, params: Mapping[str, Any] | None = None,
                    ctx: Mapping[str, Any] | None = None,
                    ds_config: Mapping[str, Any] | None = None) -> dict[str, Any]:
    """A query whose relations reach models of other data sources: each unit
    of the federation plan runs on the runner of its source (keyed by the
    source's name), the merge joins them, and the root's runner finishes
    the documents for the caller. Returns {"items", "degraded"}: "degraded"
    lists what the plan could not do across sources (a relation's sort or
    paging over all its rows) for the host to do after the merge."""
    registries = {id(r.registry) for r in runners.values()}
    if len(registries) != 1:
        raise ValueError("the runners of a federated query share one registry")
    registry = next(iter(runners.values())).registry
    plan = registry.plan_federated(gql, params, ctx, ds_config)
    units = plan["sources"]
    missing = sorted({unit["source"] for unit in units} - set(runners))
    if missing:
        raise LookupError(f"no runner for the data source(s) {', '.join(map(repr, missing))}")
    results = [runners[unit["source"]].fetch(unit) for unit in units]
    docs = list(registry.merge_federated(plan, results))
    items = runners[units[0]["source"]].finish(plan, docs, ctx)
    return {"items": items, "degraded": plan.get("degraded", [])}
