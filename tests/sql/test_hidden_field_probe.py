"""A binary search for a hidden value, run end to end on SQLite as a host
would run it: each step asks whether one person's salary exceeds a guess,
through the documents a query returns, a count or an existence probe. A
caller who may read the salary pins it down in about twenty steps; a caller
who may not is refused at the first step and learns nothing."""
import pytest

import velmora_py
from plan_kit import fetch_sql, run_sql
from sqlkit import loaded_tables, table_name

PERSON = {
    "name": "Person",
    "collection": table_name("probe_people"),
    "timestamps": False,
    "read": ["staff", "hr"],
    "fields": {"_id": "string", "name": "string", "salary": {"type": "int", "read": ["hr"]}},
}
PEOPLE = [{"_id": "p1", "name": "Ann", "salary": 73412}, {"_id": "p2", "name": "Bob", "salary": 51000}]
STAFF = {"userId": "s1", "roles": ["staff"]}
HR = {"userId": "h1", "roles": ["hr"]}
NO_READ = "ERR_PERMISSION:无访问权限"


@pytest.fixture(scope="module")
def sqlite_db(databases):
    return loaded_tables(databases, (PERSON, PEOPLE))("sqlite")


@pytest.fixture
def preg():
    reg = velmora_py.Registry()
    reg.register(PERSON)
    return reg


def above(reg, db, channel, guess, ctx):
    """Whether Ann's salary is above the guess, as far as the rows tell."""
    condition = {"_id": "p1", "salary": {"$gt": guess}}
    if channel == "query":
        return bool(fetch_sql(reg, db, reg.plan_query("Person(condition: $c) { name }", {"c": condition}, ctx)))
    if channel == "count":
        stmt = reg.dialect_translate("sqlite", reg.plan_count("Person", condition, ctx))["stmts"][0]
        return list(db.rows(stmt)[0].values()) == [1]
    _, docs = run_sql(reg, db, reg.plan_exists("Person", condition, ctx=ctx))
    return bool(docs)


def probe(reg, db, channel, ctx):
    """(the salary found, steps run, the refusal that stopped the search)."""
    low, high, steps = 0, 1 << 20, 0
    while low < high:
        guess = (low + high) // 2
        try:
            is_above = above(reg, db, channel, guess, ctx)
        except RuntimeError as err:
            return None, steps, str(err)
        steps += 1
        low, high = (guess + 1, high) if is_above else (low, guess)
    return low, steps, None


@pytest.mark.parametrize("channel", ["query", "count", "exists"])
def test_a_binary_search_learns_nothing_of_a_hidden_salary(preg, sqlite_db, channel):
    # The probe works: a caller who may read the salary finds it exactly.
    assert probe(preg, sqlite_db, channel, HR) == (73412, 20, None)
    # A caller who may not is refused before a single statement runs.
    assert probe(preg, sqlite_db, channel, STAFF) == (None, 0, NO_READ)
    # Staff still find people by what they may read.
    docs = fetch_sql(preg, sqlite_db, preg.plan_query("Person(condition: $c) { name }", {"c": {"name": "Ann"}}, STAFF))
    assert docs == [{"_id": "p1", "name": "Ann"}]
