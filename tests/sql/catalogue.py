"""A host attaching a database it already has: the catalogue queries of the
README (read from it, so that what hosts copy is what runs here), compiled
with raw_stmt_compile, run, derived into models and overlaid."""
import ast
import datetime
import decimal
import re
from pathlib import Path

from two_phase import substitute

README = Path(__file__).resolve().parents[2] / "README.md"


def _readme_catalogue():
    text = README.read_text(encoding="utf-8")
    found = re.search(r"^CATALOGUE = (\{.*?^\})$", text, re.M | re.S)
    assert found, "the README has no CATALOGUE block"
    return ast.literal_eval(found.group(1))


CATALOGUE = _readme_catalogue()


def host_value(value):
    """What a host makes of driver values before restore_rows: dates and
    times as text, decimals as numbers."""
    if isinstance(value, datetime.datetime):
        return value.isoformat(sep=" ")
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    if isinstance(value, decimal.Decimal):
        return int(value) if value == value.to_integral_value() else float(value)
    return value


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
    """plan_query -> dialect_translate -> run -> restore_rows, as a host walks
    it (a two-phase plan gets its ids and its order back)."""
    plan = reg.plan_query(gql, params, ctx)

    def run(cmd):
        out = reg.dialect_translate(db.name, cmd)
        assert (out["warnings"], out["unsupported"]) == ([], [])
        (stmt,) = out["stmts"]
        rows = [{k: host_value(v) for k, v in row.items()} for row in db.rows(stmt)]
        return reg.restore_rows(stmt["rowShape"], rows)

    first, *rest = plan["commands"]
    docs = run(first)
    if plan["mode"] == "two_phase":
        ids = [d["_id"] for d in docs]
        docs = reg.restore_sort_order(run(substitute(rest[0], ids)), ids, plan["sort"])["items"]
    prepared = reg.prepare_query(plan["postprocess"], docs, ctx)
    return reg.strip_query(plan["postprocess"], prepared["items"])["items"]
