"""The host's road for a query plan on SQL and on the oracle.

On SQL the package's runner walks it: translate each command, run it,
restore its rows; a two-phase plan gets the ids of phase 1 in place of
"{{phase1.ids}}" before its second command is translated, and the phase-1
order back with restore_sort_order. run_sql stays for the tests that read
one command's translation (its statement text, its warnings).
On the oracle: the same commands, many plans in one batch.
"""
import decimal
import json

import pytest

from two_phase import substitute
from velmora_py.sql import Runner


def plain(value):
    """What a host does with driver values: SUM over integers comes back as
    DECIMAL from PostgreSQL and MySQL."""
    if isinstance(value, decimal.Decimal):
        return int(value) if value == value.to_integral_value() else float(value)
    return value


def run_sql(reg, db, cmd):
    """(translation result, restored documents) of one command."""
    out = reg.dialect_translate(db.name, cmd)
    (stmt,) = out["stmts"]
    rows = [{k: plain(v) for k, v in row.items()} for row in db.rows(stmt)]
    return out, reg.restore_rows(stmt["rowShape"], rows)


def fetch_sql(reg, db, plan):
    """The documents of a plan on SQL, fetched by the runner; every command
    must translate without caveats."""
    runner = Runner(reg, db.conn, db.name)
    docs = runner.fetch(plan)
    assert runner.warnings == []
    return docs


def checked(results):
    for result in results:
        if isinstance(result, dict) and set(result) == {"error"}:
            pytest.fail(f"the oracle refused a command: {result['error']}")
    return results


def ordered(value):
    """What a host does before a command reaches the document database: a
    sort given as [key, direction] pairs becomes a mapping whose keys keep
    the pairs' order (a Python dict keeps its insertion order, as do BSON
    and JavaScript objects)."""
    if isinstance(value, list):
        return [ordered(v) for v in value]
    if isinstance(value, dict):
        return {k: dict(v) if k == "$sort" and isinstance(v, list) else ordered(v) for k, v in value.items()}
    return value


def fetch_oracle(reg, oracle, collections, plans):
    """The documents of each plan on the oracle, in two batches at most."""
    firsts = checked(oracle(collections, [ordered(p["commands"][0]) for p in plans]))
    two = [i for i, p in enumerate(plans) if p["mode"] == "two_phase"]
    if two:
        seconds = [ordered(substitute(plans[i]["commands"][1], [d["_id"] for d in firsts[i]])) for i in two]
        for i, docs in zip(two, checked(oracle(collections, seconds))):
            ids = [d["_id"] for d in firsts[i]]
            firsts[i] = reg.restore_sort_order(docs, ids, plans[i]["sort"])["items"]
    return firsts


def planned(reg, query, callers):
    """The plan of a query table's entry: (GQL, parameters, caller name, ...)."""
    gql, params, caller = query[:3]
    return reg.plan_query(gql, params, callers[caller])


def oracle_by_name(reg, oracle, collections, plans):
    """{name: the oracle's documents} for {name: plan}, in one batch per phase."""
    names = list(plans)
    return dict(zip(names, fetch_oracle(reg, oracle, collections, [plans[n] for n in names])))


def as_selected(docs, node, one):
    """The documents with every relation cut down to what the query selected.

    Named differences of the SQL side, applied to both sides: a path into
    an object column of a joined document fetches the whole column; a
    one-relation without a match restores as None where the document
    database leaves the key out. (A null inside a joined document
    is restored from the related row's "__present" list, as at the top.)
    Relations without their own sort have no defined order: their documents
    are put in one fixed order. A path
    inside an object column is read leaf only, so an object without that
    leaf comes back without the key where the document database keeps {}.
    node: the query tree's value form (a plan's postprocess "ast").
    """
    out = []
    for doc in docs:
        doc = {k: v for k, v in doc.items() if v != {}}
        for name, sub in node["relations"].items():
            value = doc.get(name)
            if one[name]:
                doc[name] = None if value is None else _cut(value, sub, one)
                continue
            children = [_cut(c, sub, one) for c in value or []]
            if "sort" not in sub["params"]:
                children.sort(key=lambda c: json.dumps(c, sort_keys=True))
            doc[name] = children
        out.append(doc)
    return out


def _cut(child, sub, one):
    keep = {"_id", *sub["fields"], *sub["relations"]}
    (doc,) = as_selected([{k: v for k, v in child.items() if k in keep}], sub, one)
    return doc
