"""The host's side of a write. On SQLite, PostgreSQL and MariaDB the
package's runner walks it; on the mingo evaluation of the same commands the
loop below does, as a host of a document database would: plan, run the
probe and plan again when the planner asks for it, run the write in one
transaction (for a removal: collect the ids of a pre-command, fetch the
documents, archive them, delete them; for a batch update by relation
predicates: collect the ids, update; for a nested mutation: run the steps
in order, each with the ids of the steps before it in place of its
placeholders), and read the documents back through plan_query."""
import contextlib
import copy
import json
import re

from plan_kit import fetch_sql, ordered
from sqlkit import by_id, stored_docs
from velmora_py.sql import Runner

IDS_PLACEHOLDER = "__REL_PRED_IDS__"
STEP = re.compile(r"\{\{step\.(\d+)\._id\}\}")


def substitute(command, ids):
    """The command with the pre-command's ids in place of the placeholder."""
    text = json.dumps(command).replace(json.dumps(IDS_PLACEHOLDER), json.dumps(ids))
    return json.loads(text)


class SqlHost:
    """Commands translated for one backend and run on it."""

    def __init__(self, reg, db):
        self.reg, self.db = reg, db
        self.runner = Runner(reg, db.conn, db.name)

    def run(self, cmd):
        """The documents the statements hand back (none for plain writes)."""
        return self.runner.run(cmd)

    def transaction(self):
        return self.runner._driver.transaction()

    def stored(self, definition):
        return stored_docs(self.reg, self.db, definition)

    def query(self, plan):
        return fetch_sql(self.reg, self.db, plan)


class MingoHost:
    """Commands evaluated by mingo on collections held here; a transaction
    keeps a copy to put back when a step fails. `unique`: {collection: [key
    lists]} the host holds the collections to, as a database holds its
    tables to their unique indexes ("_id" always)."""

    def __init__(self, reg, oracle, collections, unique=None):
        self.reg, self.oracle, self.collections = reg, oracle, collections
        self.unique = unique or {}

    def evaluate(self, cmd):
        (result,) = self.oracle(self.collections, [cmd])
        if isinstance(result, dict) and set(result) == {"error"}:
            raise RuntimeError(f"mingo: {result['error']}")
        return result

    def run(self, cmd):
        result = self.evaluate(cmd)
        if cmd["kind"] in ("find", "aggregate"):
            return result
        self.check_unique(cmd["collection"], result["docs"])
        self.collections[cmd["collection"]] = result["docs"]
        return [] if result["returned"] is None else [result["returned"]]

    def check_unique(self, collection, docs):
        for keys in [["_id"], *self.unique.get(collection, [])]:
            seen = [tuple(doc.get(k) for k in keys) for doc in docs if all(k in doc for k in keys)]
            if len(seen) != len(set(seen)):
                raise ValueError(f"mingo host: duplicate key {keys} in {collection}")

    def probe(self, cmd):
        return self.evaluate(cmd)

    @contextlib.contextmanager
    def transaction(self):
        kept = copy.deepcopy(self.collections)
        try:
            yield
        except BaseException:
            self.collections = kept
            raise

    def stored(self, definition):
        plan = self.reg.plan_query(f"{definition['name']}(condition: $c)", {"c": {}})
        (cmd,) = plan["commands"]
        return by_id(self.evaluate(cmd))

    def query(self, plan):
        (cmd,) = plan["commands"]
        return self.evaluate(ordered(cmd))


def plan_change(reg, host, kind, model, condition, ctx, data=None, options=None, now=0):
    """The plan of one update or removal, with the probe run when asked for."""
    def plan(**probe):
        if kind == "update":
            return reg.plan_update(model, condition, data, options, now, ctx, **probe)
        return reg.plan_remove(model, condition, ctx, **probe)

    planned = plan()
    if "needsProbe" in planned:
        found = host.probe(planned["needsProbe"])
        planned = plan(probe_found=found is not None, probe_doc=found)
    return planned


def run_change(reg, host, kind, model, planned, now=0):
    """Runs a plan in one transaction: the documents an update hands back."""
    with host.transaction():
        if kind == "update":
            return host.run(planned["command"])
        find, delete = planned["findCommand"], planned["deleteCommand"]
        if "preCommand" in planned:
            ids = [doc["_id"] for doc in host.run(planned["preCommand"])]
            find, delete = substitute(find, ids), substitute(delete, ids)
        doomed = host.run(find)
        # Nothing found, nothing archived: an empty batch is no write.
        if doomed and planned["archiveCollection"] is not None:
            host.run(reg.plan_archive_docs(model, doomed, now)["command"])
        host.run(delete)
        return sorted(doc["_id"] for doc in doomed)


def change(reg, host, kind, model, condition, ctx, data=None, options=None, now=0):
    """One update or removal: the documents an update hands back, or the
    sorted ids a removal removed."""
    if isinstance(host, SqlHost):
        if kind == "update":
            doc = host.runner.update(model, condition, data, now, options, ctx)
            return [] if doc is None else [doc]
        return sorted(host.runner.remove(model, condition, now, ctx))
    planned = plan_change(reg, host, kind, model, condition, ctx, data, options, now)
    return run_change(reg, host, kind, model, planned, now)


def update_many(reg, host, model, condition, data, now, ctx):
    if isinstance(host, SqlHost):
        return host.runner.update_many(model, condition, data, now, ctx)
    return run_update_many(host, reg.plan_update_many(model, condition, data, now, ctx))


def upsert(reg, host, model, condition, data, options, now, new_id, ctx):
    """The document an upsert hands back, or None."""
    if isinstance(host, SqlHost):
        return host.runner.upsert(model, condition, data, now, new_id, options, ctx)
    (returned,) = host.run(reg.plan_upsert(model, condition, data, options, now, new_id, ctx)["command"]) or [None]
    return returned


def insert_many(reg, host, model, docs, now, new_ids, ctx):
    """The documents a batch insert returns."""
    if isinstance(host, SqlHost):
        return host.runner.insert_many(model, docs, now, new_ids, ctx)
    planned = reg.plan_insert_many(model, docs, now, new_ids, ctx)
    with host.transaction():
        host.run(planned["command"])
    return planned["returns"]


def mutate(reg, host, model, data, now, new_ids, ctx):
    """The ids a nested mutation wrote, and its plan's "degraded" notices."""
    if isinstance(host, SqlHost):
        return host.runner.mutate(model, data, now, new_ids, ctx)
    planned = reg.plan_mutation(model, data, now, new_ids, ctx)
    return run_mutation(host, planned), planned.get("degraded", [])



def run_update_many(host, planned):
    """A batch update in one transaction, its ids collected first when it
    has a pre-command."""
    with host.transaction():
        command = planned["command"]
        if "preCommand" in planned:
            command = substitute(command, [doc["_id"] for doc in host.run(planned["preCommand"])])
        host.run(command)


def filled(command, ids):
    """The command with each step placeholder replaced by that step's id."""
    def fill(value):
        if isinstance(value, str):
            whole = STEP.fullmatch(value)
            return ids[int(whole.group(1))] if whole else value
        if isinstance(value, list):
            return [fill(v) for v in value]
        if isinstance(value, dict):
            return {k: fill(v) for k, v in value.items()}
        return value
    return fill(command)


def run_mutation(host, planned):
    """The steps of a nested mutation in order, in one transaction: the id
    of each step's document (inserted, or handed back by its upsert)."""
    ids = []
    with host.transaction():
        for step in planned["steps"]:
            command = filled(step["command"], ids)
            returned = host.run(command)
            ids.append(command["doc"]["_id"] if command["kind"] == "insertOne" else returned[0]["_id"])
    return ids
