"""The host's side of a query, as a host would walk it: run the plan's
commands on the oracle, then finalize the documents for the caller."""

import pytest

from two_phase import substitute


def run(oracle, collections, commands):
    results = oracle(collections, commands)
    for result in results:
        if isinstance(result, dict) and set(result) == {"error"}:
            pytest.fail(f"the oracle refused a command: {result['error']}")
    return results


def fetch(reg, oracle, collections, plan):
    """The documents a plan's commands return, in the plan's order."""
    commands = plan["commands"]
    if plan["mode"] != "two_phase":
        assert len(commands) == 1
        return run(oracle, collections, commands)[0]
    [first] = run(oracle, collections, [commands[0]])
    ids = [doc["_id"] for doc in first]
    [docs] = run(oracle, collections, [substitute(commands[1], ids)])
    return reg.restore_sort_order(docs, ids, plan["sort"])["items"]


def finalize(reg, plan, docs, ctx, async_fns=None):
    """prepare_query, the host's asynchronous functions ({fn ref: (column,
    function)}), strip_query."""
    prepared = reg.prepare_query(plan["postprocess"], docs, ctx)
    items = prepared["items"]
    for ref in prepared["fnRefs"]:
        column, fn = (async_fns or {})[ref]
        for doc in items:
            doc[column] = fn(doc)
    return reg.strip_query(plan["postprocess"], items)["items"]


def query(reg, oracle, collections, gql, params=None, ctx=None, async_fns=None):
    """What the caller finally sees for one plan_query call."""
    plan = reg.plan_query(gql, params, ctx)
    return finalize(reg, plan, fetch(reg, oracle, collections, plan), ctx, async_fns)
