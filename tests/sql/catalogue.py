"""A host attaching a database it already has: the catalogue queries of the
README (read from it, so that what hosts copy is what runs here), compiled
with raw_stmt_compile, run, derived into models and overlaid."""
import ast
import re
from pathlib import Path

from velmora_py.sql import Runner

README = Path(__file__).resolve().parents[2] / "README.md"


def _readme_catalogue():
    text = README.read_text(encoding="utf-8")
    found = re.search(r"^CATALOGUE = (\{.*?^\})$", text, re.M | re.S)
    assert found, "the README has no CATALOGUE block"
    return ast.literal_eval(found.group(1))


CATALOGUE = _readme_catalogue()


def raw_rows(reg, db, text, params=None):
    """Rows of the host's own SQL, compiled for the backend."""
    stmt = reg.raw_stmt_compile(db.name, text, params)
    return db.rows({"text": stmt["sql"], "params": stmt["params"]})


def catalogue_rows(reg, db, namespace):
    """The rows schema_from_rows reads, from the live catalogue."""
    params = None if db.name == "sqlite" else {"schema": namespace}
    return {part: raw_rows(reg, db, query, params) for part, query in CATALOGUE[db.name].items()}


def derive(reg, db, namespace, overlay=()):
    """The derived definitions with the overlay laid over them, registered."""
    models = reg.merge_schema(reg.schema_from_rows(catalogue_rows(reg, db, namespace), db.name), list(overlay))
    for model in models:
        reg.register(model)
    return models


def query_docs(reg, db, gql, params=None, ctx=None):
    """What the caller sees of a query, through the runner (which turns the
    driver's dates and decimals into text and numbers)."""
    runner = Runner(reg, db.conn, db.name)
    docs = runner.query(gql, params, ctx)
    assert runner.warnings == []
    return docs
