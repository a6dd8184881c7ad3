"""Joins the units of a federated query in memory: merge_federated of 2,000
root documents with 100,000 child rows in two cross-source units and, in the
same run, a straightforward Python dictionary join of the same rows giving
the same documents, and prints the ratio (goal: at least 5)."""

import random
import time

import velmora_py

MODELS = [
    {"name": "Customer", "fields": {"name": "string", "region": "string", "tier": "string"},
     "relations": {"orders": {"model": "Order", "foreignField": "customerId"},
                   "events": {"model": "Event", "foreignField": "customerId"}}},
    {"name": "Order", "datasource": "pg", "fields": {"customerId": "string", "status": "string", "total": "int"}},
    {"name": "Event", "datasource": "audit", "fields": {"customerId": "string", "action": "string", "at": "int"}},
]
CONFIG = {"sources": {"pg": "postgres", "audit": "sqlite"}}
GQL = "Customer { name region tier orders { status total } events { action at } }"


def make_results(roots=2000, children=100_000, seed=11):
    """The rows each unit returns, as restore_rows hands them over."""
    rnd = random.Random(seed)
    customers = [{"_id": f"c{i:05d}", "name": f"name {i}", "region": rnd.choice(["eu", "us", "apac"]),
                  "tier": rnd.choice(["gold", "silver"])} for i in range(roots)]
    orders = [{"_id": f"o{i:06d}", "customerId": f"c{rnd.randrange(roots):05d}",
               "status": rnd.choice(["open", "paid"]), "total": rnd.randrange(10_000)}
              for i in range(children // 2)]
    events = [{"_id": f"e{i:06d}", "action": rnd.choice(["login", "order", "logout"]), "at": rnd.randrange(10**9),
               "customerId": f"c{rnd.randrange(roots):05d}"} for i in range(children - children // 2)]
    return [customers, orders, events]


def python_join(results):
    """Index each unit's rows by their key, then give every customer fresh
    copies of its rows."""
    customers, orders, events = results
    orders_of, events_of = {}, {}
    for row in orders:
        orders_of.setdefault(row["customerId"], []).append(row)
    for row in events:
        events_of.setdefault(row["customerId"], []).append(row)
    out = []
    for customer in customers:
        doc = dict(customer)
        doc["orders"] = [dict(row) for row in orders_of.get(customer["_id"], [])]
        doc["events"] = [dict(row) for row in events_of.get(customer["_id"], [])]
        out.append(doc)
    return out


def best_of(fn, repeat=15):
    """The fastest call; each result is dropped after the clock stops."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
        del result
    return best


def main():
    reg = velmora_py.Registry()
    for model in MODELS:
        reg.register(model)
    plan = reg.plan_federated(GQL, None, None, CONFIG)
    assert [s["model"] for s in plan["sources"]] == ["Customer", "Order", "Event"]
    results = make_results()
    assert reg.merge_federated(plan, results) == python_join(results)

    ours = best_of(lambda: reg.merge_federated(plan, results))
    ref = best_of(lambda: python_join(results))
    print(f"root documents / child rows: {len(results[0])} / {len(results[1]) + len(results[2])}")
    print(f"merge_federated:             {ours * 1e3:8.2f} ms")
    print(f"Python dictionary join:      {ref * 1e3:8.2f} ms")
    print(f"ratio (goal >= 5):           {ref / ours:8.2f}")


if __name__ == "__main__":
    main()
