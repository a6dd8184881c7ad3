"""Hostile names of tables, relations and fields and hostile values in an
aggregate with joins, a paged join, an aggregate column, filters and a
sort: on the three real backends every one runs as data and the documents
are those of the oracle."""
import pytest

from plan_kit import checked, run_sql
from sqlkit import BACKENDS, HOSTILE_FIELDS, HOSTILE_VALUES, loaded_tables, table_name

REL = 'we"ird`rel\'; --'
KEY = "den\"`id"
KIT = {"name": "Kit", "collection": table_name("kit") + "\"q`b';--", "timestamps": False,
       "fields": {"_id": "int", KEY: "int", **{f: "string" for f in HOSTILE_FIELDS}}}
DEN = {"name": "Den", "collection": table_name("den") + "'`\"", "timestamps": False,
       "fields": {"_id": "int", **{f: "string" for f in HOSTILE_FIELDS}},
       "relations": {REL: {"model": "Kit", "foreignField": KEY}},
       "computes": {"kits": {"agg": {"$count": REL}}}}

DENS = [{"_id": i, **{f: v for f in HOSTILE_FIELDS}} for i, v in enumerate(HOSTILE_VALUES, 1)]
KITS = [{"_id": 10 * i + j, KEY: i, **{f: HOSTILE_VALUES[(i + j) % len(HOSTILE_VALUES)] for f in HOSTILE_FIELDS}}
        for i in range(1, len(HOSTILE_VALUES) + 1) for j in range(3)]


@pytest.fixture(scope="module")
def dens(databases):
    return loaded_tables(databases, (DEN, DENS), (KIT, KITS), keyed=True)


def pipeline(field, value):
    join = {"$expr": {"$eq": ["$" + KEY, "$$rel__id"]}}
    return [
        {"$match": {field: {"$ne": value}}},
        {"$lookup": {"as": REL, "from": KIT["collection"], "let": {"rel__id": "$_id"},
                     "pipeline": [{"$match": {"$and": [join, {field: {"$ne": value}}]}},
                                  {"$sort": {field: -1}}, {"$limit": 2}]}},
        {"$lookup": {"as": "_kits", "from": KIT["collection"], "let": {"aggv": "$_id"},
                     "pipeline": [{"$match": {"$and": [{"$expr": {"$eq": ["$" + KEY, "$$aggv"]}},
                                                       {field: value}]}}]}},
        {"$sort": {field: 1}}, {"$skip": 1}, {"$limit": 6},
        {"$addFields": {"kits": {"$size": {"$ifNull": ["$_kits", []]}}}},
        {"$project": {"_id": 1, field: 1, REL: 1, "kits": 1}},
    ]


@pytest.mark.parametrize("backend", BACKENDS)
def test_hostile_names_and_values_in_an_aggregate(reg, dens, oracle, backend):
    reg.register(KIT)
    reg.register(DEN)
    db = dens(backend)
    cases = [(f, HOSTILE_VALUES[i % len(HOSTILE_VALUES)]) for i, f in enumerate(HOSTILE_FIELDS)]
    cmds = [{"kind": "aggregate", "collection": DEN["collection"], "source": "default", "pipeline": pipeline(f, v)}
            for f, v in cases]
    expected = checked(oracle({DEN["collection"]: DENS, KIT["collection"]: KITS}, cmds))
    for cmd, want in zip(cmds, expected):
        out, docs = run_sql(reg, db, cmd)
        assert (out["warnings"], out["unsupported"]) == ([], [])
        # The lookup's projection is the oracle's only: compare what it keeps.
        field = next(k for k in cmd["pipeline"][-1]["$project"] if k not in ("_id", REL, "kits"))
        cut = [{**d, REL: [{k: c[k] for k in ("_id", field, KEY)} for c in d[REL]]} for d in docs]
        assert cut == [{**d, REL: [{k: c[k] for k in ("_id", field, KEY)} for c in d[REL]]} for d in want]
        assert len(docs) == 6 and any(d["kits"] for d in docs)
    assert [d["_id"] for d in run_sql(reg, db, {"kind": "find", "collection": DEN["collection"],
                                                "source": "default", "filter": {}})[1]] == [d["_id"] for d in DENS]
