"""A host's whole query cost, as a new user would run it: the package's
runner (`velmora_py.sql.Runner`, every stage of the README's host protocol)
beside a hand-written host and an ORM with eager loading, in the same
process on the same data.

Data: 200 users, 2,000 posts, 10,000 comments, tables made by
`Registry.table_ddl` (indexes on the foreign keys) and filled through the
runner. Three workloads:

1. list:  all 2,000 posts with author { name } and comments { text };
2. page:  a filtered, sorted page of 20 posts with the same relations;
3. point: one post by id with its comments (`plan_query_one`).

On an SQLite file: the host, a hand-written `sqlite3` host that runs one
query per relation and folds the rows into the same dicts in Python, and
SQLAlchemy's ORM with eager loading (joinedload for the author, selectinload
for the comments). On PostgreSQL (psycopg 3) and MariaDB (PyMySQL): the host
and the hand-written host; a server that cannot be reached is skipped with
its reason. The documents of every host are checked equal before timing;
each time is the best of 7 runs. The host's time is then split by stage
(the statement's execution and fetch, each planner call, the runner's own
Python) for whoever works on it.

Goals: the host within 2 times the hand-written host on the list, 1.5
times on the page, 3 times on the point read.
"""

from __future__ import annotations

import collections
import os
import random
import sqlite3
import sys
import tempfile
import time
from typing import Any, Callable

import velmora_py
from velmora_py.sql import Runner

USERS, POSTS, COMMENTS = 200, 2000, 10_000
REPEAT = 7
NOW = 1_700_000_000_000
CALLER = {"userId": "reader_1", "roles": ["reader"]}
GOALS = {"list": 2.0, "page": 1.5, "point": 3.0}

# Tables of this run only: the databases are shared.
PREFIX = f"hb{os.getpid()}_"
TABLES = {"users": PREFIX + "users", "posts": PREFIX + "posts", "comments": PREFIX + "comments"}

MODELS = [
    {"name": "User", "collection": TABLES["users"], "read": ["reader"],
     "fields": {"_id": "string", "name": "string", "email": "string", "bio": "string"}},
    {"name": "Post", "collection": TABLES["posts"], "read": ["reader"],
     "fields": {"_id": "string", "title": "string", "status": "string", "views": "int",
                "authorId": "string", "body": "string"},
     "relations": {"author": {"model": "User", "type": "one", "localField": "authorId", "foreignField": "_id"},
                   "comments": {"model": "Comment", "type": "many", "localField": "_id",
                                "foreignField": "postId"}},
     "indexes": [{"keys": {"authorId": 1}}]},
    {"name": "Comment", "collection": TABLES["comments"], "read": ["reader"],
     "fields": {"_id": "string", "postId": "string", "authorId": "string", "text": "string", "likes": "int"},
     "indexes": [{"keys": {"postId": 1}}]},
]

LIST_GQL = "Post { title views author { name } comments { text } }"
PAGE_GQL = "Post(condition: $c, sort: $s, limit: $n) { title views author { name } comments { text } }"
PAGE_PARAMS = {"c": {"status": "published", "views": {"$gte": 100}}, "s": {"views": -1}, "n": 20}
POINT_GQL = "Post(condition: $c) { title views comments { text } }"
POINT_ID = "post_00042"


# Seconds per stage, by name.
Spent = collections.defaultdict[str, float]


def words(rnd: random.Random, n: int) -> str:
    return " ".join(rnd.choice(["lorem", "ipsum", "dolor", "sit", "amet", "velit", "esse", "cillum"])
                    for _ in range(n))


def make_data(seed: int = 7) -> dict[str, list[dict[str, Any]]]:
    rnd = random.Random(seed)
    users = [{"_id": f"u{i:03d}", "name": f"User {i}", "email": f"user{i}@example.org", "bio": words(rnd, 20)}
             for i in range(USERS)]
    posts = [{"_id": f"post_{i:05d}", "title": f"Post {i}: {words(rnd, 4)}",
              "status": rnd.choice(["draft", "published", "published", "archived"]), "views": rnd.randrange(1000),
              "authorId": f"u{rnd.randrange(USERS):03d}", "body": words(rnd, 35)} for i in range(POSTS)]
    comments = [{"_id": f"c{i:05d}", "postId": f"post_{rnd.randrange(POSTS):05d}",
                 "authorId": f"u{rnd.randrange(USERS):03d}", "text": words(rnd, 10), "likes": rnd.randrange(50)}
                for i in range(COMMENTS)]
    return {"User": users, "Post": posts, "Comment": comments}


def registry() -> velmora_py.Registry:
    reg = velmora_py.Registry()
    for model in MODELS:
        reg.register(model)
    return reg


def fill(runner: Runner, data: dict[str, list[dict[str, Any]]]) -> None:
    """Tables by the package's DDL, rows through the runner's batch insert."""
    runner.create_tables("User", "Post", "Comment")
    system = velmora_py.system_context()
    for model, docs in data.items():
        for at in range(0, len(docs), 500):
            runner.insert_many(model, docs[at:at + 500], now=NOW, ctx=system)


# --- the host: the package's runner -------------------------------------------


def host_workloads(runner: Runner) -> dict[str, Callable[[], Any]]:
    return {
        "list": lambda: runner.query(LIST_GQL, None, CALLER),
        "page": lambda: runner.query(PAGE_GQL, PAGE_PARAMS, CALLER),
        "point": lambda: runner.query_one(POINT_GQL, {"c": {"_id": POINT_ID}}, CALLER),
    }


class Clock:
    """Exclusive time by name: a clocked call made inside another (a
    statement the planner calls back for, the fetch inside the runner's
    rows) counts for itself alone."""

    def __init__(self, spent: Spent) -> None:
        self.spent = spent
        self._inner: list[float] = []

    def clocked(self, name: str, fn: Callable[..., Any]) -> Callable[..., Any]:
        def timed(*args: Any, **kwargs: Any) -> Any:
            start = time.perf_counter()
            self._inner.append(0.0)
            try:
                return fn(*args, **kwargs)
            finally:
                elapsed = time.perf_counter() - start
                self.spent[name] += elapsed - self._inner.pop()
                if self._inner:
                    self._inner[-1] += elapsed

        return timed


class TimedRegistry:
    """The registry with the time spent in each of its methods."""

    def __init__(self, reg: velmora_py.Registry, clock: Clock) -> None:
        self._reg = reg
        self._clock = clock

    def __getattr__(self, name: str) -> Any:
        return self._clock.clocked(name, getattr(self._reg, name))


def timed_runner(reg: velmora_py.Registry, conn: Any, backend: str,
                 spent: Spent, fetched: list[tuple[int, int]]) -> Runner:
    """A runner whose planner calls and statements are clocked. The driver
    is the runner's own (a private attribute): its `table` runs a statement
    and fetches its rows, its `rows` makes dicts of them (where the runner
    still asks for dicts)."""
    clock = Clock(spent)
    runner = Runner(reg, conn, backend)
    runner.registry = TimedRegistry(reg, clock)  # type: ignore[assignment]
    driver = runner._driver
    table = clock.clocked("SQL execute+fetch", driver.table)

    def counted(text: str, params: Any) -> Any:
        names, rows = out = table(text, params)
        fetched.append((len(rows), len(names) if rows else 0))
        return out

    driver.table = counted  # type: ignore[method-assign]
    driver.rows = clock.clocked("rows as dicts", driver.rows)  # type: ignore[method-assign]
    return runner


def breakdown(reg: velmora_py.Registry, conn: Any, backend: str, name: str, calls: int) -> None:
    """Where one workload's time goes, per call, in the fastest of three
    passes."""
    best: tuple[float, Spent, list[tuple[int, int]]] | None = None
    for _ in range(3):
        spent: Spent = collections.defaultdict(float)
        fetched: list[tuple[int, int]] = []
        runner = timed_runner(reg, conn, backend, spent, fetched)
        work = host_workloads(runner)[name]
        work()
        spent.clear()
        fetched.clear()
        start = time.perf_counter()
        for _ in range(calls):
            work()
        elapsed = (time.perf_counter() - start) / calls
        if best is None or elapsed < best[0]:
            best = (elapsed, spent, fetched)
    assert best is not None
    total, spent, fetched = best
    parts = sorted(((k, v / calls) for k, v in spent.items()), key=lambda part: -part[1])
    parts.append(("runner's own Python", total - sum(v for _, v in parts)))
    shapes = ", ".join(f"{rows} rows x {cols} columns" for rows, cols in fetched[:len(fetched) // calls])
    print(f"    where the host's time goes ({shapes}):")
    for part, seconds in parts:
        print(f"      {part + ':':28}{fmt(seconds):>10}  {seconds / total * 100:5.1f} %")


# --- the hand-written host: one query per relation, folded in Python --------


class Hand:
    """One query per relation on a DB-API connection, folded into the
    documents the host returns."""

    def __init__(self, conn: Any, quote: str, mark: str, cursor: Callable[[], Any] | None = None) -> None:
        self.conn = conn
        self.q = lambda name: f"{quote}{name}{quote}"
        self.mark = mark
        self.cursor = cursor or conn.cursor
        q = self.q
        self.posts = f"SELECT {q('_id')}, {q('title')}, {q('views')}, {q('authorId')} FROM {q(TABLES['posts'])}"
        self.users = f"SELECT {q('_id')}, {q('name')} FROM {q(TABLES['users'])} WHERE {q('_id')} IN "
        self.comments = (f"SELECT {q('postId')}, {q('text')} FROM {q(TABLES['comments'])} "
                         f"WHERE {q('postId')} IN ")

    def rows(self, text: str, params: Any = ()) -> list[Any]:
        cur = self.cursor()
        try:
            cur.execute(text, tuple(params))
            return cur.fetchall()  # type: ignore[no-any-return]
        finally:
            cur.close()

    def marks(self, n: int) -> str:
        return "(" + ", ".join([self.mark] * n) + ")"

    def fold(self, posts: list[Any], with_author: bool) -> list[dict[str, Any]]:
        if not posts:
            return []
        authors: dict[str, dict[str, Any]] = {}
        if with_author:
            ids = sorted({p[3] for p in posts})
            authors = {uid: {"name": name} for uid, name in self.rows(self.users + self.marks(len(ids)), ids)}
        post_ids = [p[0] for p in posts]
        comments: dict[str, list[dict[str, Any]]] = {pid: [] for pid in post_ids}
        order = f" ORDER BY {self.q('_id')}"
        for pid, text in self.rows(self.comments + self.marks(len(post_ids)) + order, post_ids):
            comments[pid].append({"text": text})
        docs = []
        for pid, title, views, author_id in posts:
            doc = {"_id": pid, "title": title, "views": views, "comments": comments[pid]}
            if with_author:
                doc["author"] = authors.get(author_id)
            docs.append(doc)
        return docs

    def all_posts(self) -> list[dict[str, Any]]:
        return self.fold(self.rows(self.posts + f" ORDER BY {self.q('_id')}"), True)

    def page(self) -> list[dict[str, Any]]:
        q, m = self.q, self.mark
        text = (f"{self.posts} WHERE {q('status')} = {m} AND {q('views')} >= {m} "
                f"ORDER BY {q('views')} DESC, {q('_id')} ASC LIMIT {m}")
        return self.fold(self.rows(text, ("published", 100, 20)), True)

    def point(self) -> dict[str, Any] | None:
        docs = self.fold(self.rows(f"{self.posts} WHERE {self.q('_id')} = {self.mark}", (POINT_ID,)), False)
        return docs[0] if docs else None

    def workloads(self) -> dict[str, Callable[[], Any]]:
        return {"list": self.all_posts, "page": self.page, "point": self.point}


# --- the ORM: SQLAlchemy with eager loading ---------------------------------


def orm_workloads(path: str) -> dict[str, Callable[[], Any]]:
    from sqlalchemy import Column, Integer, String, create_engine, select
    from sqlalchemy.orm import (DeclarativeBase, Session, foreign, joinedload, relationship, remote,
                                selectinload)

    class Base(DeclarativeBase):
        pass

    class Stored:
        """The key and the times every table of these models has."""
        id = Column("_id", String, primary_key=True)
        created_at = Column("createdAt", Integer)
        updated_at = Column("updatedAt", Integer)

    class User(Stored, Base):
        __tablename__ = TABLES["users"]
        name = Column(String)
        email = Column(String)
        bio = Column(String)

    class Comment(Stored, Base):
        __tablename__ = TABLES["comments"]
        post_id = Column("postId", String)
        author_id = Column("authorId", String)
        text = Column(String)
        likes = Column(Integer)

    class Post(Stored, Base):
        __tablename__ = TABLES["posts"]
        title = Column(String)
        status = Column(String)
        views = Column(Integer)
        author_id = Column("authorId", String)
        body = Column(String)
        # The tables have no foreign key constraints: the joins are stated.
        author = relationship(User, primaryjoin=lambda: foreign(Post.author_id) == remote(User.id), viewonly=True)
        comments = relationship(Comment, primaryjoin=lambda: Post.id == foreign(Comment.post_id),
                                order_by=lambda: Comment.id, viewonly=True)

    engine = create_engine(f"sqlite:///{path}")

    def doc(post: Post, with_author: bool) -> dict[str, Any]:
        out = {"_id": post.id, "title": post.title, "views": post.views,
               "comments": [{"text": c.text} for c in post.comments]}
        if with_author:
            out["author"] = None if post.author is None else {"name": post.author.name}
        return out

    def query(stmt: Any, with_author: bool) -> list[dict[str, Any]]:
        options = [selectinload(Post.comments)]
        if with_author:
            options.append(joinedload(Post.author))
        with Session(engine) as session:
            return [doc(p, with_author) for p in session.scalars(stmt.options(*options)).unique()]

    def point() -> dict[str, Any] | None:
        docs = query(select(Post).where(Post.id == POINT_ID), False)
        return docs[0] if docs else None

    return {
        "list": lambda: query(select(Post).order_by(Post.id), True),
        "page": lambda: query(select(Post).where(Post.status == "published", Post.views >= 100)
                              .order_by(Post.views.desc(), Post.id).limit(20), True),
        "point": point,
    }


# --- measuring -----------------------------------------------------------------


CALLS = {"list": 1, "page": 20, "point": 200}


def best_of(fn: Callable[[], Any], calls: int) -> float:
    """The best of REPEAT runs of `calls` calls, per call."""
    best = float("inf")
    for _ in range(REPEAT):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - start) / calls)
    return best


def fmt(seconds: float) -> str:
    return f"{seconds * 1e3:.2f} ms" if seconds >= 1e-3 else f"{seconds * 1e6:.1f} us"


def normal(value: Any) -> Any:
    """Key order does not count in a comparison; a list of documents does."""
    if isinstance(value, dict):
        return {k: normal(v) for k, v in sorted(value.items())}
    if isinstance(value, list):
        return [normal(v) for v in value]
    return value


def compare(label: str, hosts: dict[str, dict[str, Callable[[], Any]]]) -> None:
    for name in GOALS:
        results = {host: normal(work[name]()) for host, work in hosts.items()}
        reference = results["host"]
        if name == "list":
            assert len(reference) == POSTS, (label, len(reference))
        for host, docs in results.items():
            if docs != reference:
                sys.exit(f"{label} {name}: the documents of {host} differ from the host's")


def measure(label: str, hosts: dict[str, dict[str, Callable[[], Any]]],
            explain: Callable[[str, int], None]) -> dict[str, dict[str, float]]:
    compare(label, hosts)
    figures: dict[str, dict[str, float]] = {}
    for name in GOALS:
        times = {host: best_of(work[name], CALLS[name]) for host, work in hosts.items()}
        figures[name] = times
        line = "  ".join(f"{host} {fmt(t)}" for host, t in times.items())
        ratios = f"host/hand-written {times['host'] / times['hand-written']:.2f} (goal <= {GOALS[name]})"
        if "ORM" in times:
            ratios += f", host/ORM {times['host'] / times['ORM']:.2f}"
        print(f"  {name + ':':7}{line}")
        print(f"         {ratios}")
        explain(name, CALLS[name] * 2)
    return figures


def sqlite_run(data: dict[str, list[dict[str, Any]]]) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "host.db")
        reg = registry()
        setup = sqlite3.connect(path, isolation_level=None)
        fill(Runner(reg, setup, "sqlite"), data)
        setup.close()
        conn = sqlite3.connect(path, isolation_level=None)
        hand_conn = sqlite3.connect(path, isolation_level=None)
        print(f"== SQLite file ({sqlite3.sqlite_version})")
        hosts = {"host": host_workloads(Runner(reg, conn, "sqlite")),
                 "hand-written": Hand(hand_conn, '"', "?").workloads()}
        try:
            hosts["ORM"] = orm_workloads(path)
        except ImportError as err:
            print(f"  ORM skipped: {err} (make bench installs SQLAlchemy)")
        measure("sqlite", hosts, lambda name, calls: breakdown(reg, conn, "sqlite", name, calls))
        conn.close()
        hand_conn.close()


def drop_tables(conn: Any, quote: str) -> None:
    cur = conn.cursor()
    for table in TABLES.values():
        for name in (table, table + "_deleted"):
            cur.execute(f"DROP TABLE IF EXISTS {quote}{name}{quote}")
    cur.close()


def server_run(title: str, backend: str, connect: Callable[[], Any], version: Callable[[Any], str], quote: str,
               data: dict[str, list[dict[str, Any]]]) -> None:
    """The host and the hand-written host on a database server, each on a
    connection of its own; an unreachable server is skipped."""
    try:
        conn, hand_conn = connect(), connect()
    except Exception as err:  # noqa: BLE001 - any failure to connect skips the backend
        print(f"== {title} skipped: {err}")
        return
    print(f"== {title} ({version(conn)})")
    reg = registry()
    try:
        fill(Runner(reg, conn, backend), data)
        hosts = {"host": host_workloads(Runner(reg, conn, backend)),
                 "hand-written": Hand(hand_conn, quote, "%s").workloads()}
        measure(title, hosts, lambda name, calls: breakdown(reg, conn, backend, name, calls))
    finally:
        drop_tables(conn, quote)
        conn.close()
        hand_conn.close()


def postgres() -> Any:
    import psycopg

    return psycopg.connect(host="127.0.0.1", port=5432, dbname="test", user="postgres", autocommit=True,
                           connect_timeout=5)


def mariadb() -> Any:
    import pymysql  # type: ignore[import-untyped]

    return pymysql.connect(host="127.0.0.1", port=3306, user="root", password="", database="test",
                           autocommit=True, charset="utf8mb4", connect_timeout=5)


def main() -> None:
    data = make_data()
    print(f"{USERS} users, {POSTS} posts, {COMMENTS} comments; best of {REPEAT} runs "
          f"(list 1 call a run, page {CALLS['page']}, point {CALLS['point']})")
    sqlite_run(data)
    server_run("PostgreSQL", "postgres", postgres, lambda conn: str(conn.info.server_version), '"', data)
    server_run("MariaDB", "mysql", mariadb, lambda conn: str(conn.get_server_info()), "`", data)


if __name__ == "__main__":
    main()
