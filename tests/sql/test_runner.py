"""velmora_py.sql.Runner on the three real databases: tables made by the
storage convention, inserts, find, two-phase and counted reads with an
asynchronous column, each write all or nothing, and callers held to what
the planner decides."""
import pytest

import velmora_py
from velmora_py.sql import Runner, mysql_format
from sqlkit import BACKENDS, table_name

TASK = {
    "name": "Task", "collection": table_name("run_tasks"), "idPrefix": "t_",
    "fields": {"_id": "string", "title": {"type": "string", "required": True}, "points": "int", "tags": "array",
               "state": {"type": "string", "default": "open"}, "secret": {"type": "string", "read": ["lead"]},
               "createdBy": "string"},
    "relations": {"notes": {"model": "Note", "localField": "_id", "foreignField": "taskId"}},
    "computes": {"shout": {"asyncFn": True, "type": "string", "depends": ["title"]}},
    "read": ["member", "lead"], "write": ["member", "lead"],
}
NOTE = {
    "name": "Note", "collection": table_name("run_notes"), "idPrefix": "n_",
    "fields": {"_id": "string", "taskId": "string", "text": "string", "createdBy": "string"},
    # Each caller reads only the notes it wrote.
    "read": ["creator"], "write": ["member", "lead"],
}
ANA = {"userId": "ana", "roles": ["member"]}
LEO = {"userId": "leo", "roles": ["lead"]}
GUEST = {"userId": "gus", "roles": ["guest"]}
NOW = 1_760_000_000_000


@pytest.fixture(scope="module")
def made(databases):
    """Backends whose tables the runner created once."""
    done = {}

    def get(backend):
        db = databases(backend)
        if backend not in done:
            reg = registry()
            Runner(reg, db.conn, backend).create_tables("Task", "Note")
            for model in (TASK, NOTE):
                for table in (model["collection"], model["collection"] + "_deleted"):
                    db.tables.append(db.qualified(table))
            done[backend] = db
        return done[backend]

    return get


def registry():
    reg = velmora_py.Registry()
    reg.register(TASK)
    reg.register(NOTE)
    return reg


@pytest.fixture(params=BACKENDS)
def runner(request, made):
    db = made(request.param)
    for model in (TASK, NOTE):
        db.clear(model)
    run = Runner(registry(), db.conn, request.param)
    run.set_async("shout", "shout", lambda docs: [d["title"].upper() + "!" for d in docs])
    return run


def load(run):
    run.insert("Task", {"title": "write", "points": 3, "tags": ["a"], "secret": "s1"}, NOW, "t_1", ANA)
    run.insert("Task", {"title": "test", "points": 5, "state": "done"}, NOW + 1, "t_2", LEO)
    run.insert("Task", {"title": "ship", "points": 8, "tags": []}, NOW + 2, "t_3", ANA)
    for n, (task, who, text) in enumerate([("t_1", ANA, "ana on 1"), ("t_1", LEO, "leo on 1"), ("t_3", ANA, "ana on 3")]):
        run.insert("Note", {"taskId": task, "text": text}, NOW + 10 + n, f"n_{n}", who)


def test_insert_returns_the_document_as_the_caller_sees_it(runner):
    got = runner.insert("Task", {"title": "plan", "points": 1}, NOW, "t_9", ANA)
    # Defaults fill what was not given ("createdBy" too: Task has no owner
    # rule, so nothing is stamped); "secret" is cut as a read would cut it.
    assert got == {"_id": "t_9", "title": "plan", "points": 1, "createdBy": "", "createdAt": NOW,
                   "updatedAt": NOW, "state": "open", "tags": []}


def test_find_with_defaults_pruning_and_an_async_column(runner):
    load(runner)
    gql = "Task(condition: $c, sort: $s) { title points state secret shout }"
    params = {"c": {"points": {"$gte": 3}}, "s": {"points": -1}}
    assert runner.query(gql, params, ANA) == [
        {"_id": "t_3", "title": "ship", "points": 8, "state": "open", "shout": "SHIP!"},
        {"_id": "t_2", "title": "test", "points": 5, "state": "done", "shout": "TEST!"},
        {"_id": "t_1", "title": "write", "points": 3, "state": "open", "shout": "WRITE!"},
    ]
    assert [d.get("secret") for d in runner.query(gql, params, LEO)] == [None, None, "s1"]


def test_two_phase_pages_before_following_relations_and_keeps_the_order(runner):
    load(runner)
    gql = "Task(sort: $s, skip: $k, limit: $n) { title notes(sort: $ns) { text } }"
    params = {"s": {"points": 1}, "k": 0, "n": 2, "ns": {"text": 1}}
    assert runner.registry.plan_query(gql, params, ANA)["mode"] == "two_phase"
    # Each caller sees only its own notes.
    assert runner.query(gql, params, ANA) == [
        {"_id": "t_1", "title": "write", "notes": [{"text": "ana on 1"}]},
        {"_id": "t_2", "title": "test", "notes": []},
    ]
    assert runner.query(gql, params, LEO)[0]["notes"] == [{"text": "leo on 1"}]


def test_counted_page_and_one(runner):
    load(runner)
    page = runner.query_with_count("Task(sort: $s) { title }", {"s": {"points": 1}, "page": 0, "pageSize": 2}, ANA)
    assert page == {"items": [{"_id": "t_1", "title": "write"}, {"_id": "t_2", "title": "test"}], "total": 3,
                    "hasMore": True, "page": 0, "pageSize": 2}
    last = runner.query_with_count("Task(sort: $s) { title }", {"s": {"points": 1}, "page": 1, "pageSize": 2}, ANA)
    assert (last["items"], last["hasMore"]) == ([{"_id": "t_3", "title": "ship"}], False)
    assert runner.query_one("Task(condition: $c) { title }", {"c": {"title": "test"}}, ANA) == {
        "_id": "t_2", "title": "test"}
    assert runner.query_one("Task(condition: $c) { title }", {"c": {"title": "none"}}, ANA) is None
    assert runner.count("Note", None, ANA) == 2


def test_a_failed_write_leaves_nothing_behind(runner):
    runner.insert("Task", {"title": "kept"}, NOW, "t_1", ANA)
    first = runner.registry.plan_insert("Task", {"title": "new"}, NOW, "t_2", ANA)["command"]
    clash = runner.registry.plan_insert("Task", {"title": "dup"}, NOW, "t_1", ANA)["command"]
    with pytest.raises(Exception):
        runner.run_write([first, clash])
    assert [d["title"] for d in runner.query("Task { title }", None, ANA)] == ["kept"]


def test_a_write_inside_the_hosts_transaction_is_undone_alone(runner):
    """Inside a transaction of the host's, a failed write rolls back to its
    own savepoint: the host's earlier write stays for the host to commit."""
    run = runner
    with run._driver.transaction():
        run.run_write([run.registry.plan_insert("Task", {"title": "host"}, NOW, "t_1", ANA)["command"]])
        clash = run.registry.plan_insert("Task", {"title": "dup"}, NOW, "t_1", ANA)["command"]
        with pytest.raises(Exception):
            run.run_write([clash])
    assert [d["title"] for d in run.query("Task { title }", None, ANA)] == ["host"]


def test_an_unregistered_async_function_is_an_error_not_a_missing_column(runner):
    load(runner)
    runner._async.clear()
    with pytest.raises(LookupError, match="'shout'"):
        runner.query("Task { title shout }", None, ANA)


ATTACKS = [
    # (caller, call, exception class, message)
    (GUEST, lambda r, c: r.query("Task { title }", None, c), velmora_py.PermissionDenied,
     "ERR_PERMISSION:无访问权限"),
    (GUEST, lambda r, c: r.insert("Task", {"title": "x"}, NOW, "t_x", c), velmora_py.PermissionDenied,
     "ERR_PERMISSION:无写入权限"),
    # A relation filter cannot count notes the caller may not read.
    (ANA, lambda r, c: r.query("Task(condition: $c) { title }", {"c": {"notes": {"text": "leo on 1"}}}, c),
     None, []),
    (ANA, lambda r, c: r.query("Note(condition: $c) { text }", {"c": {"createdBy": "leo"}}, c), None, []),
    (GUEST, lambda r, c: r.query_one("Task { title }", None, c), velmora_py.PermissionDenied,
     "ERR_PERMISSION:无访问权限"),
    (GUEST, lambda r, c: r.query_with_count("Task { title }", None, c), velmora_py.PermissionDenied,
     "ERR_PERMISSION:无访问权限"),
    # Counts and totals hold only what the caller reads.
    (ANA, lambda r, c: r.count("Note", {"text": "leo on 1"}, c), None, 0),
    (ANA, lambda r, c: r.query_with_count("Note { text }", {"page": 0, "pageSize": 1}, c)["total"], None, 2),
    # A field the caller may not read cannot steer a query.
    (ANA, lambda r, c: r.query("Task(condition: $c) { title }", {"c": {"secret": "s1"}}, c),
     velmora_py.PermissionDenied, "ERR_PERMISSION:无访问权限"),
]


@pytest.mark.parametrize("caller, call, refused, expected", ATTACKS)
def test_callers_get_only_what_the_planner_allows(runner, caller, call, refused, expected):
    load(runner)
    if refused is None:
        assert call(runner, caller) == expected
        return
    with pytest.raises(refused) as caught:
        call(runner, caller)
    assert str(caught.value) == expected
    assert len(runner.query("Task { title }", None, LEO)) == 3


def test_sqlite_regexp_is_linear(made):
    db = made("sqlite")
    Runner(registry(), db.conn, "sqlite")
    # Exponential for a backtracking engine; RE2 answers at once.
    row = db.conn.execute("SELECT ('a' || ?) REGEXP '(a|aa)*c'", ["a" * 40 + "!"]).fetchone()
    assert row == (0,)


def test_a_word_boundary_in_a_pattern(runner):
    """SQLite's translation writes lookarounds for "\\b", which RE2 cannot
    take: the bounded engine matches them."""
    load(runner)
    got = runner.query("Task(condition: $c, sort: $s) { title }", {"c": {"title": {"$regex": "\\bt"}},
                                                                    "s": {"title": 1}}, ANA)
    assert got == [{"_id": "t_2", "title": "test"}]


@pytest.mark.parametrize("text, expected", [
    ("SELECT * FROM t WHERE a = ? AND b LIKE '%?%'", "SELECT * FROM t WHERE a = %s AND b LIKE '%%?%%'"),
    ("SELECT 'it\\'s ?', `q?`, \"?\" FROM t WHERE x = ?", "SELECT 'it\\'s ?', `q?`, \"?\" FROM t WHERE x = %s"),
    ("SELECT 100 % ?", "SELECT 100 %% %s"),
])
def test_mysql_placeholders(text, expected):
    assert mysql_format(text) == expected


# Readings live in a second SQLite database, declared as a source of its own.
SOURCES = {"sources": {"work": "sqlite", "stats": "sqlite"}}
FED_TASK = {**TASK, "datasource": "work",
            "relations": {"readings": {"model": "Reading", "localField": "_id", "foreignField": "taskId"}}}
READING = {"name": "Reading", "collection": "readings", "datasource": "stats", "idPrefix": "r_",
           "fields": {"_id": "string", "taskId": "string", "seconds": "int", "createdBy": "string"},
           "read": ["creator"], "write": ["member", "lead"]}


def test_a_federated_query_runs_each_unit_on_its_source():
    import sqlite3

    from velmora_py.sql import query_federated

    reg = velmora_py.Registry()
    reg.register(FED_TASK)
    reg.register(READING)
    runners = {"work": Runner(reg, sqlite3.connect(":memory:"), "sqlite"),
               "stats": Runner(reg, sqlite3.connect(":memory:"), "sqlite")}
    runners["work"].create_tables("Task")
    runners["stats"].create_tables("Reading")
    runners["work"].set_async("shout", "shout", lambda docs: [d["title"].upper() for d in docs])
    runners["work"].insert("Task", {"title": "write", "points": 3}, NOW, "t_1", ANA)
    runners["work"].insert("Task", {"title": "test", "points": 5}, NOW, "t_2", ANA)
    for n, (task, who, seconds) in enumerate([("t_1", ANA, 40), ("t_1", LEO, 95), ("t_2", ANA, 12)]):
        runners["stats"].insert("Reading", {"taskId": task, "seconds": seconds}, NOW, f"r_{n}", who)
    got = query_federated(runners, "Task(sort: $s) { title shout readings { seconds } }", {"s": {"points": 1}},
                          ANA, SOURCES)
    # Each unit keeps its own rules: Ana reads only her readings.
    assert got == {"items": [{"_id": "t_1", "title": "write", "shout": "WRITE", "readings": [{"seconds": 40}]},
                             {"_id": "t_2", "title": "test", "shout": "TEST", "readings": [{"seconds": 12}]}],
                   "degraded": []}
    with pytest.raises(LookupError, match="'stats'"):
        query_federated({"work": runners["work"]}, "Task { title readings { seconds } }", None, ANA, SOURCES)


@pytest.mark.parametrize("pattern, text, expected", [
    ("^a+b$", "aab", (1,)),
    ("b", "abc", (1,)),
    ("(a+)+c", "aaaa", None),
    ("((a)+)+c", "aaaa", None),
    ("(a|aa)*c", "aaaa", None),
    ("(ab){2,}", "abab", None),
    ("(a)\\1", "aa", None),
    ("a" * 513, "a", None),
    ("(ab){2}", "abab", None),
    ("(ab)?c", "abc", (1,)),
])
def test_sqlite_regexp_without_re2_refuses_what_could_backtrack(monkeypatch, pattern, text, expected):
    """Without RE2 the fallback takes no pattern that repeats a group, refers
    back to one or exceeds the planner's length bound."""
    import sqlite3

    monkeypatch.setitem(__import__("sys").modules, "re2", None)
    conn = sqlite3.connect(":memory:")
    Runner(registry(), conn, "sqlite")

    def match():
        return conn.execute("SELECT ? REGEXP ?", [text, pattern]).fetchone()

    if expected is None:
        with pytest.raises(sqlite3.OperationalError, match="user-defined function raised exception"):
            match()
    else:
        assert match() == expected


LEGACY_DDL = {
    "sqlite": "CREATE TABLE {t} (id INTEGER PRIMARY KEY, price NUMERIC(8,2), at TIMESTAMP)",
    "postgres": "CREATE TABLE {t} (id BIGINT PRIMARY KEY, price NUMERIC(8,2), at TIMESTAMP)",
    "mysql": "CREATE TABLE {t} (id BIGINT PRIMARY KEY, price DECIMAL(8,2), at DATETIME)",
}


@pytest.mark.parametrize("backend", BACKENDS)
def test_driver_dates_and_decimals_of_a_table_the_host_had(databases, backend):
    """Decimal and date values of the driver reach restore_rows as numbers
    and ISO text."""
    db = databases(backend)
    table = table_name("run_legacy")
    if db.qualified(table) not in db.tables:
        db.ddl(LEGACY_DDL[backend].format(t=db.qualified(table)))
        db.tables.append(db.qualified(table))
        for row in ("(1, 12.50, '2026-01-02 03:04:05')", "(2, 7, '2025-12-31 23:59:00')"):
            db.ddl(f"INSERT INTO {db.qualified(table)} (id, price, at) VALUES {row}")
    reg = velmora_py.Registry()
    reg.register({"name": "Legacy", "collection": table, "timestamps": False, "primaryKey": ["id"],
                  "fields": {"_id": {"type": "string", "required": True}, "price": "number", "at": "date"}})
    got = Runner(reg, db.conn, backend).query("Legacy(sort: $s) { price at }", {"s": {"price": 1}})
    assert got == [{"_id": 2, "price": 7, "at": "2025-12-31 23:59:00"},
                   {"_id": 1, "price": 12.5, "at": "2026-01-02 03:04:05"}]


def test_the_translations_caveats_are_kept_for_the_host(made):
    db = made("sqlite")
    db.clear(TASK)
    run = Runner(registry(), db.conn, "sqlite")
    run.insert("Task", {"title": "Write"}, NOW, "t_1", ANA)
    assert run.query("Task(condition: $c) { title }", {"c": {"title": {"$regex": "^w", "$options": "i"}}}, ANA) == []
    assert run.warnings == ['$regex 的 $options 含后端 sqlite 无法表达的 flags（i），相应语义无法生效（字段 t."title"）']


SERIAL = {"name": "RunSerial", "collection": table_name("run_serial"), "timestamps": False,
          "fields": {"_id": {"type": "int", "strategy": "autoincrement"}, "label": "string"}}


@pytest.mark.parametrize("backend", BACKENDS)
def test_insert_returns_the_id_the_database_numbered(databases, backend):
    db = databases(backend)
    reg = velmora_py.Registry()
    reg.register(SERIAL)
    run = Runner(reg, db.conn, backend)
    if db.qualified(SERIAL["collection"]) not in db.tables:
        run.create_tables("RunSerial")
        db.tables += [db.qualified(SERIAL["collection"]), db.qualified(SERIAL["collection"] + "_deleted")]
    db.clear(SERIAL)
    first = run.insert("RunSerial", {"label": "a"}, NOW)
    second = run.insert("RunSerial", {"label": "b"}, NOW)
    assert (second["_id"] - first["_id"], first["label"], second["label"]) == (1, "a", "b")
    assert run.query("RunSerial(sort: $s) { label }", {"s": {"_id": 1}}) == [
        {"_id": first["_id"], "label": "a"}, {"_id": second["_id"], "label": "b"}]
