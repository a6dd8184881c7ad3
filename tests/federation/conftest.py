"""Fixtures of the federation tests: the shop of fed_data in its federated
layout (PostgreSQL, MariaDB, an SQLite database and the mingo-evaluated
document database) and in its one-source layout (one SQLite database).

The SQL and host-road helpers of the query and SQL tests are reused."""
import sys
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent
for helpers in ("sql", "query"):
    if str(TESTS / helpers) not in sys.path:
        sys.path.append(str(TESTS / helpers))

import pytest  # noqa: E402

from fed_data import CONFIG, SQL_SOURCES, TABLES, registry  # noqa: E402
from fedkit import Layout  # noqa: E402
from sqlkit import FACTORIES  # noqa: E402


@pytest.fixture(scope="session")
def shop_databases():
    """{source name: Db} of the federated layout and the one SQLite database
    of the one-source layout, loaded once; their tables are dropped at the
    end of the session."""
    opened = []

    def load(backend, tables):
        db = FACTORIES[backend]()
        opened.append(db)
        for definition, docs in tables:
            db.create_model(definition, keyed=True)
            db.load(definition, docs)
        return db

    loaded = {}

    def get(which):
        if which not in loaded:
            if which == "one":
                loaded[which] = load("sqlite", TABLES)
            else:
                stored = [(d, docs) for d, docs in TABLES if d.get("datasource") == which]
                loaded[which] = load(SQL_SOURCES[which], stored)
        return loaded[which]

    yield get
    for db in opened:
        db.cleanup()
        db.conn.close()


@pytest.fixture
def federated(shop_databases, oracle):
    """make(policy=None) -> the federated layout over a fresh registry."""
    def make(policy=None):
        documents = {None: {d["collection"]: docs for d, docs in TABLES if "datasource" not in d}}
        return Layout(registry(True, policy), CONFIG, {name: shop_databases(name) for name in SQL_SOURCES},
                      documents, oracle)
    return make


@pytest.fixture
def one_source(shop_databases):
    """make(policy=None) -> the one-source layout over a fresh registry."""
    def make(policy=None):
        return Layout(registry(False, policy), {"sources": {"default": "sqlite"}}, {"default": shop_databases("one")})
    return make
