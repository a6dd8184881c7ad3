"""Random conditions over one fixed fixture, on SQLite, PostgreSQL and
MariaDB against the oracle (mingo): the way the next difference between SQL
and the document database is found.

Conditions are drawn from a seeded generator (operators, logical groups,
negations, regular expressions, JSON paths, array elements, values of every
JSON type), translated as finds, run, and the selected ids compared. A
translation may refuse a condition (refusing is allowed, returning other
rows is not); caveats other than the named ones fail the test.

The named differences, applied to the oracle's side of the comparison:
- a null equality that stands under no negation matches a present null
  only ("__present" tells a missing field from a null one), where the
  document database also matches a missing field; the oracle is asked the
  same with {"$type": "null"};
- the oracle evaluates patterns as JavaScript, whose \\s also takes
  non-ASCII spaces: the fixture holds none.
Comparisons of null with $gt/$gte/$lt/$lte are not drawn: the oracle leaves
out missing fields there, the document database does not.
"""
import json
import random

import pytest

from sqlkit import BACKENDS, find_cmd, loaded_tables, table_name

SEED = 20
COUNT = 3000

MODEL = {"name": "Rnd", "collection": table_name("rnd"), "timestamps": False,
         "fields": {"_id": "int", "a": "int", "b": "number", "s": "string", "f": "boolean", "tags": "array",
                    "meta": "object"}}

STRINGS = ["", "a", "A", "a ", "ab", "Ab", "b", "é", "É", "émile", "Bo Ødegård", "ø", "x1", "x_y", "x.y", "10",
           "9", "snake_case", "tab\there", "two words", "ÆØÅ", "zz"]
NUMBERS = [0, 1, -1, 2, 2.0, 2.5, -0.5, 10, 100, 2**40, -(2**40)]


def make_docs():
    rng = random.Random(SEED)
    docs = []
    for i in range(1, 41):
        doc = {"_id": i}
        for field, values in (("a", [v for v in NUMBERS if isinstance(v, int)]), ("b", NUMBERS), ("s", STRINGS),
                              ("f", [True, False])):
            roll = rng.random()
            if roll < 0.15:
                continue  # missing
            doc[field] = None if roll < 0.25 else rng.choice(values)
        roll = rng.random()
        if roll < 0.7:
            doc["tags"] = rng.sample(["a", "b", "A", "é", 1, 2, True], rng.randint(0, 3))
        elif roll < 0.8:
            doc["tags"] = None
        roll = rng.random()
        if roll < 0.8:
            meta = {}
            for key in ("x", "y"):
                r = rng.random()
                if r < 0.2:
                    continue
                meta[key] = None if r < 0.3 else rng.choice(STRINGS + NUMBERS + [True, False])
            doc["meta"] = meta
        elif roll < 0.9:
            doc["meta"] = None
        docs.append(doc)
    return docs


DOCS = make_docs()

SCALAR_FIELDS = {"a": "int", "b": "number", "s": "string", "f": "boolean", "meta.x": "any", "meta.y": "any"}
PATTERNS = ["^a", "a$", r"\d", r"\w\s\w", "[A-Z]", "é", r"^\S+$", r"\bw", r"o\b", "x|y", "^.{2}$", r"\W",
            "^[a-z_]+$", "ø", r"[\d.]", r"^\D*$", "^$"]


class Gen:
    def __init__(self, seed):
        self.rng = random.Random(seed)

    def value(self, kind):
        r = self.rng.random()
        if r < 0.1:
            return None
        if r < 0.2 or kind == "any":
            kind = self.rng.choice(["int", "number", "string", "boolean"])
        if kind in ("int", "number"):
            return self.rng.choice(NUMBERS)
        if kind == "string":
            return self.rng.choice(STRINGS)
        return self.rng.choice([True, False])

    def field_condition(self):
        field = self.rng.choice(list(SCALAR_FIELDS) + ["tags", "tags"])
        if field == "tags":
            return {field: self.tags_condition()}
        return {field: self.operator(SCALAR_FIELDS[field], depth=0)}

    def tags_condition(self):
        r = self.rng.random()
        element = self.rng.choice(["a", "b", "A", "é", 1, 2, True, False, "zz"])
        if r < 0.4:
            return element
        if r < 0.6:
            return {"$ne": element}
        if r < 0.8:
            return self.rng.sample(["a", "b", "A", 1], self.rng.randint(0, 2))
        return {"$exists": self.rng.random() < 0.5}

    def operator(self, kind, depth):
        r = self.rng.random()
        value = self.value(kind)
        if r < 0.2:
            return value
        if r < 0.3:
            return {"$eq": value}
        if r < 0.4:
            return {"$ne": value}
        if r < 0.55:
            op = self.rng.choice(["$gt", "$gte", "$lt", "$lte"])
            while value is None:
                value = self.value(kind)
            return {op: value}
        if r < 0.7:
            values = [self.value(kind) for _ in range(self.rng.randint(0, 3))]
            return {self.rng.choice(["$in", "$nin"]): values}
        if r < 0.78:
            return {"$exists": self.rng.random() < 0.5}
        if r < 0.9:
            condition = {"$regex": self.rng.choice(PATTERNS)}
            if self.rng.random() < 0.3:
                condition["$options"] = "i"
            return condition
        if depth == 0:
            return {"$not": self.operator(kind, depth + 1)}
        return value

    def condition(self, depth=0):
        r = self.rng.random()
        if depth >= 2 or r < 0.55:
            return self.field_condition()
        op = self.rng.choice(["$and", "$or", "$nor"])
        return {op: [self.condition(depth + 1) for _ in range(self.rng.randint(1, 3))]}


def present_null_only(condition, negated=False):
    """The oracle's form of a condition under the SQL null rule: a null
    equality under an even number of negations matches a present null."""
    if not isinstance(condition, dict):
        return condition
    out = {}
    extra = []
    for key, value in condition.items():
        if key in ("$and", "$or", "$nor"):
            out[key] = [present_null_only(c, negated ^ (key == "$nor")) for c in value]
            continue
        if key == "tags":
            out[key] = value
            continue
        rewritten = field_rule(key, value, negated)
        if isinstance(rewritten, tuple):
            extra.append(rewritten[1])
        else:
            out[key] = rewritten
    if extra:
        return {"$and": ([out] if out else []) + extra}
    return out


NULL_TYPE = {"$type": "null"}


def field_rule(field, value, negated):
    """The field's condition, or ("whole", condition) when it needs a
    condition of its own."""
    if value is None or (isinstance(value, dict) and "$eq" in value and value["$eq"] is None):
        return value if negated else NULL_TYPE
    if not isinstance(value, dict):
        return value
    if "$not" in value:
        inner = field_rule(field, value["$not"], not negated)
        if isinstance(inner, tuple):
            return ("whole", {"$nor": [inner[1]]})
        return {"$not": inner}
    for op, complemented in (("$in", False), ("$nin", True)):
        items = value.get(op)
        if isinstance(items, list) and None in items and (negated == complemented):
            rest = [v for v in items if v is not None]
            branches = [{field: NULL_TYPE}, {field: {"$in": rest}}]
            return ("whole", {"$nor": branches} if complemented else {"$or": branches})
    return value


def conditions():
    gen = Gen(SEED)
    seen, out = set(), []
    while len(out) < COUNT:
        c = gen.condition()
        k = json.dumps(c, sort_keys=True)
        if k not in seen:
            seen.add(k)
            out.append(c)
    return out


CONDITIONS = conditions()
# Caveats a read may carry here: the fixture has no arrays on JSON paths,
# and SQLite's REGEXP takes no case flag.
ACCEPTED_CAVEATS = ("上的否定条件（$ne/$nin/$not/$nor）", "$regex 的 $options 含后端 sqlite 无法表达的 flags（i）")


@pytest.fixture(scope="module")
def table(databases):
    return loaded_tables(databases, (MODEL, DOCS))


@pytest.fixture(scope="module")
def expected(oracle):
    cmds = [find_cmd(MODEL, present_null_only(c)) for c in CONDITIONS]
    results = oracle({MODEL["collection"]: DOCS}, cmds)
    out = []
    for c, r in zip(CONDITIONS, results):
        assert not (isinstance(r, dict) and "error" in r), (c, r)
        out.append(sorted(d["_id"] for d in r))
    return out


@pytest.mark.parametrize("backend", BACKENDS)
def test_random_conditions_select_what_the_document_database_selects(reg, table, expected, backend):
    reg.register(MODEL)
    db = table(backend)
    differences, refused, compared = [], 0, 0
    for condition, want in zip(CONDITIONS, expected):
        try:
            out = reg.dialect_translate(backend, find_cmd(MODEL, condition, projection={"_id": 1}))
        except RuntimeError:
            refused += 1
            continue
        caveats = [w for w in out["warnings"] if not any(a in w for a in ACCEPTED_CAVEATS)]
        assert caveats == [], (condition, caveats)
        if any("flags（i）" in w for w in out["warnings"]):
            continue  # matched case-sensitively, as the caveat says
        (stmt,) = out["stmts"]
        got = sorted(row["_id"] for row in db.rows(stmt))
        compared += 1
        if got != want:
            differences.append({"condition": condition, "sql": got, "oracle": want, "text": stmt["text"]})
    assert differences == []
    # Most conditions are translated and compared; refusals stay the exception.
    assert compared > COUNT * 0.8, (compared, refused)
