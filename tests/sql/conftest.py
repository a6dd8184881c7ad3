"""Fixtures of the SQL tests: the three real backends, opened on first use,
and the table the write tests change."""
import pytest

from library_data import MODELS as LIBRARY_MODELS, TABLES as LIBRARY_TABLES
from relation_filter_data import TABLES as RELATION_FILTER_TABLES
from sqlkit import BACKENDS, FACTORIES, ITEMS, loaded_tables, run_write, stored_docs, write_cmd


@pytest.fixture(scope="session")
def databases():
    """Backends are opened on first use and closed at the end of the session."""
    opened, refused = {}, {}

    def get(name):
        if name in refused:
            raise refused[name]
        if name not in opened:
            try:
                opened[name] = FACTORIES[name]()
            except (pytest.skip.Exception, pytest.fail.Exception) as outcome:
                refused[name] = outcome  # ask an unreachable server once a run
                raise
        return opened[name]

    yield get
    for db in opened.values():
        db.cleanup()
        db.conn.close()


@pytest.fixture(params=BACKENDS)
def db(request, databases):
    return databases(request.param)




class Store:
    """One backend's ITEMS table, empty at the start of each test."""

    model = ITEMS

    def __init__(self, reg, db):
        self.reg, self.db = reg, db

    def reset(self, docs=()):
        self.db.clear(ITEMS)
        self.db.load(ITEMS, docs)

    def cmd(self, kind, **args):
        return write_cmd(ITEMS, kind, **args)

    def write(self, kind, **args):
        """(translation result, the documents the statements hand back)."""
        return run_write(self.reg, self.db, self.cmd(kind, **args))

    def stored(self, filt=None):
        return stored_docs(self.reg, self.db, ITEMS, filt)

    def present(self):
        """The raw "__present" text of every row, by "_id"."""
        table = self.db.qualified(ITEMS["collection"])
        rows = self.db.rows({"text": f"SELECT {self.db.quote('_id')}, __present FROM {table}", "params": []})
        return {row["_id"]: row["__present"] for row in rows}

    def present_keys(self):
        """The keys each row's "__present" lists, sorted, by "_id"; the list
        must be framed exactly: no empty, doubled or repeated key."""
        out = {}
        for id_, text in self.present().items():
            keys = [] if text == ",," else text[1:-1].split(",")
            assert text[:1] == "," and text[-1:] == "," and all(keys) and len(set(keys)) == len(keys), text
            out[id_] = sorted(keys)
        return out

    @staticmethod
    def keys_of(docs):
        """The keys a "__present" list must name for each document, by "_id"."""
        declared = set(ITEMS["fields"])
        return {d["_id"]: sorted(k for k in d if k in declared) for d in docs}


@pytest.fixture(scope="session")
def items_tables(databases):
    made = set()

    def get(backend):
        db = databases(backend)
        if backend not in made:
            db.create_model(ITEMS, keyed=True)
            made.add(backend)
        return db

    return get


@pytest.fixture(params=BACKENDS)
def store(request, items_tables, reg):
    reg.register(ITEMS)
    db = items_tables(request.param)
    db.clear(ITEMS)
    return Store(reg, db)


@pytest.fixture(scope="session")
def library(databases):
    """One backend with the library tables loaded (read-only for the tests)."""
    return loaded_tables(databases, *LIBRARY_TABLES, keyed=True)


@pytest.fixture
def lib(reg):
    """A registry with the library models."""
    for model in LIBRARY_MODELS:
        reg.register(model)
    return reg


@pytest.fixture(scope="session")
def shop(databases):
    """One backend with the customers, orders and lines of the relation
    filter tests loaded (read-only for the tests)."""
    return loaded_tables(databases, *RELATION_FILTER_TABLES, keyed=True)
