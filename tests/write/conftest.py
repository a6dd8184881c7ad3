"""Fixtures of the write tests: the insert-planning registry, the registry of
the update and removal models, and those models' tables on every backend
(SQLite, PostgreSQL, MariaDB and the mingo evaluation), fresh for each test.

The SQL helpers of the SQL tests are reused."""
import copy
import sys
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent
if str(TESTS / "sql") not in sys.path:
    sys.path.append(str(TESTS / "sql"))

import pytest  # noqa: E402

import velmora_py  # noqa: E402
from change_models import MEMO, MODELS, POLICY  # noqa: E402
import mutation_models  # noqa: E402
from host_loop import MingoHost, SqlHost  # noqa: E402
from insert_models import BARE, COUNTER, NOTE, OPEN, headline  # noqa: E402
from sqlkit import BACKENDS, FACTORIES  # noqa: E402
from write_kit import stocked  # noqa: E402

HOSTS = [*BACKENDS, "mingo"]


@pytest.fixture
def reg():
    r = velmora_py.Registry()
    for model in (NOTE, COUNTER, BARE, OPEN):
        r.register(model)
    r.set_fn("headline", headline)
    return r


@pytest.fixture
def changes():
    """The update and removal models under the RBAC policy."""
    r = velmora_py.Registry()
    for model in MODELS:
        r.register(model)
    r.set_rbac(POLICY)
    return r


def session_tables(definitions, without_archive=()):
    """get(backend): one backend with the definitions' tables and their
    archives' (none for the models named in `without_archive`), created on
    first use; the generator drops them at its end."""
    opened = {}

    def get(backend):
        if backend not in opened:
            db = FACTORIES[backend]()
            opened[backend] = db
            for definition in definitions:
                db.create_model(definition, keyed=True)
                if definition["name"] in without_archive:
                    db.ddl(f"DROP TABLE {db.qualified(definition['collection'] + '_deleted')}")
        return opened[backend]

    yield get
    for db in opened.values():
        db.cleanup()
        db.conn.close()


@pytest.fixture(scope="session")
def change_tables():
    """The models' and archives' tables, created once a run and dropped at
    its end; Memo's archive table is missing, so archiving into it fails."""
    yield from session_tables(MODELS, without_archive=(MEMO["name"],))


@pytest.fixture(params=HOSTS)
def host(request, changes, change_tables, oracle):
    return stocked(changes, change_tables, oracle, request.param)


@pytest.fixture
def mutations():
    """The order models of the upsert, batch and nested-mutation tests."""
    r = velmora_py.Registry()
    for model in mutation_models.MODELS:
        r.register(model)
    return r


@pytest.fixture(scope="session")
def mutation_tables():
    yield from session_tables(mutation_models.MODELS)


@pytest.fixture(params=HOSTS)
def order_host(request, mutations, mutation_tables, oracle):
    """A host over fresh copies of the order documents on one backend."""
    data = mutation_models.DATA
    if request.param == "mingo":
        collections = {d["collection"]: copy.deepcopy(data.get(d["name"], [])) for d in mutation_models.MODELS}
        unique = {d["collection"]: [list(i["keys"]) for i in d.get("indexes", [])] for d in mutation_models.MODELS}
        return MingoHost(mutations, oracle, collections, unique)
    db = mutation_tables(request.param)
    for definition in mutation_models.MODELS:
        db.clear(definition)
        db.load(definition, data.get(definition["name"], []))
    return SqlHost(mutations, db)
