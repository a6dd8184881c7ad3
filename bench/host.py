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


class TimedRegistry:
    """The registry with the time spent in each of its methods."""

    def __init__(self, reg: velmora_py.Registry, spent: collections.Counter[str]) -> None:
        self._reg = reg
        self._spent = spent

    def __getattr__(self, name: str) -> Any:
        method = getattr(self._reg, name)

        def timed(*args: Any, **kwargs: Any) -> Any:
            start = time.perf_counter()
            try:
                return method(*args, **kwargs)
            finally:
                self._spent[name] += time.perf_counter() - start

        return timed


def timed_runner(reg: velmora_py.Registry, conn: Any, backend: str,
                 spent: collections.Counter[str], fetched: list[tuple[int, int]]) -> Runner:
    """A runner whose planner calls and statements are clocked. The driver
    is the runner's own (a private attribute): its `rows` is the statement's
    execution, the fetch and the rows as dicts."""
    runner = Runner(reg, conn, backend)
    runner.registry = TimedRegistry(reg, spent)  # type: ignore[assignment]
    driver = runner._driver
    rows = driver.rows

    def timed_rows(text: str, params: Any) -> Any:
        start = time.perf_counter()
        try:
            out = rows(text, params)
        finally:
            spent["SQL execute+fetch"] += time.perf_counter() - start
        fetched.append((len(out), len(out[0]) if out else 0))
        return out

    driver.rows = timed_rows  # type: ignore[method-assign]
    return runner


def breakdown(reg: velmora_py.Registry, conn: Any, backend: str, name: str, calls: int) -> None:
    """Where one workload's time goes, per call, in the fastest of three
    passes."""
    best: tuple[float, collections.Counter[str], list[tuple[int, int]]] | None = None
    for _ in range(3):
        spent: collections.Counter[str] = collections.Counter()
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
    parts = [(k, v / calls) for k, v in spent.most_common()]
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

    def list(self) -> list[dict[str, Any]]:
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
        return {"list": self.list, "page": self.page, "point": self.point}


# --- the ORM: SQLAlchemy with eager loading ---------------------------------


def orm_workloads(path: str) -> dict[str, Callable[[], Any]]:
    from sqlalchemy import Column, Integer, String, create_engine, select
    from sqlalchemy.orm import (DeclarativeBase, Session, foreign, joinedload, relationship, remote,
                                selectinload)

    class Base(DeclarativeBase):
        pass

    class User(Base):
        __tablename__ = TABLES["users"]
        id = Column("_id", String, primary_key=True)
        name = Column(String)
        email = Column(String)
        bio = Column(String)
        created_at = Column("createdAt", Integer)
        updated_at = Column("updatedAt", Integer)

    class Comment(Base):
        __tablename__ = TABLES["comments"]
        id = Column("_id", String, primary_key=True)
        post_id = Column("postId", String)
        author_id = Column("authorId", String)
        text = Column(String)
        likes = Column(Integer)
        created_at = Column("createdAt", Integer)
        updated_at = Column("updatedAt", Integer)

    class Post(Base):
        __tablename__ = TABLES["posts"]
        id = Column("_id", String, primary_key=True)
        title = Column(String)
        status = Column(String)
        views = Column(Integer)
        author_id = Column("authorId", String)
        body = Column(String)
        created_at = Column("createdAt", Integer)
        updated_at = Column("updatedAt", Integer)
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


def drop_tables(rows: Callable[[str], Any], quote: str) -> None:
    for table in TABLES.values():
        for name in (table, table + "_deleted"):
            rows(f"DROP TABLE IF EXISTS {quote}{name}{quote}")


def postgres_run(data: dict[str, list[dict[str, Any]]]) -> None:
    try:
        import psycopg

        conn = psycopg.connect(host="127.0.0.1", port=5432, dbname="test", user="postgres", autocommit=True,
                               connect_timeout=5)
        hand_conn = psycopg.connect(host="127.0.0.1", port=5432, dbname="test", user="postgres", autocommit=True,
                                    connect_timeout=5)
    except Exception as err:  # noqa: BLE001 - any failure to connect skips the backend
        print(f"== PostgreSQL skipped: {err}")
        return
    print(f"== PostgreSQL ({conn.info.server_version})")
    reg = registry()
    try:
        fill(Runner(reg, conn, "postgres"), data)
        hosts = {"host": host_workloads(Runner(reg, conn, "postgres")),
                 "hand-written": Hand(hand_conn, '"', "%s").workloads()}
        measure("postgres", hosts, lambda name, calls: breakdown(reg, conn, "postgres", name, calls))
    finally:
        drop_tables(conn.execute, '"')
        conn.close()
        hand_conn.close()


def mariadb_run(data: dict[str, list[dict[str, Any]]]) -> None:
    try:
        import pymysql

        def connect() -> Any:
            return pymysql.connect(host="127.0.0.1", port=3306, user="root", password="", database="test",
                                   autocommit=True, charset="utf8mb4", connect_timeout=5)

        conn, hand_conn = connect(), connect()
    except Exception as err:  # noqa: BLE001 - any failure to connect skips the backend
        print(f"== MariaDB skipped: {err}")
        return
    print(f"== MariaDB ({conn.get_server_info()})")
    reg = registry()

    def run(text: str) -> None:
        with conn.cursor() as cur:
            cur.execute(text)

    try:
        fill(Runner(reg, conn, "mysql"), data)
        hosts = {"host": host_workloads(Runner(reg, conn, "mysql")),
                 "hand-written": Hand(hand_conn, "`", "%s").workloads()}
        measure("mariadb", hosts, lambda name, calls: breakdown(reg, conn, "mysql", name, calls))
    finally:
        drop_tables(run, "`")
        conn.close()
        hand_conn.close()


def main() -> None:
    data = make_data()
    print(f"{USERS} users, {POSTS} posts, {COMMENTS} comments; best of {REPEAT} runs "
          f"(list 1 call a run, page {CALLS['page']}, point {CALLS['point']})")
    sqlite_run(data)
    postgres_run(data)
    mariadb_run(data)


if __name__ == "__main__":
    main()
