"""Write side, each figure against a reference in the same run:

1. plan_insert_many of 10,000 documents plus dialect_translate of its
   command for PostgreSQL, against SQLAlchemy Core building and compiling
   the same multi-row INSERT (the same ids, times and presence lists, made
   in Python) for PostgreSQL (goal: at least 5 times faster);
2. plan_mutation of a three-level document (an order, its invoice, four
   lines with two parts each), in plans per second, beside a bare
   Registry.has call as the floor of any method call.
"""

import velmora_py
from sql import best_per_call

CTX = {"userId": "u1", "role": "staff"}
N = 10_000
NOW = 1_760_000_000_000
LINE = {"name": "Line", "collection": "lines", "idPrefix": "l_", "read": ["staff", "creator"],
        "write": ["staff"], "fields": {"orderId": "string", "sku": "string", "qty": "int", "price": "number",
                                       "createdBy": "string"}}
ORDER = {"name": "Order", "collection": "orders", "idPrefix": "o_", "write": ["staff"],
         "fields": {"no": "string", "note": "string", "createdBy": "string"},
         "relations": {"lines": {"model": "Line", "foreignField": "orderId"},
                       "invoice": {"model": "Invoice", "type": "one", "foreignField": "orderId"}}}
INVOICE = {"name": "Invoice", "collection": "invoices", "idPrefix": "i_", "timestamps": False,
           "fields": {"orderId": "string", "total": "int"},
           "indexes": [{"keys": {"orderId": 1}, "options": {"unique": True}}]}
PART = {"name": "Part", "collection": "parts", "idPrefix": "p_", "timestamps": False,
        "fields": {"lineId": "string", "n": "int"}}
LINE_WITH_PARTS = {**LINE, "relations": {"parts": {"model": "Part", "foreignField": "lineId"}}}

DOCS = [{"orderId": f"o_{i % 97}", "sku": f"k{i:05}", "qty": i % 13, "price": i / 4} for i in range(N)]
IDS = [f"l_{i:05}" for i in range(N)]
MUTATION = {"no": "N1", "note": "three levels", "invoice": {"total": 12},
            "lines": [{"sku": f"s{j}", "qty": j, "parts": [{"n": 1}, {"n": 2}]} for j in range(4)]}
MUTATION_IDS = [f"x_{i}" for i in range(14)]


def registry():
    reg = velmora_py.Registry()
    for model in (ORDER, LINE_WITH_PARTS, INVOICE, PART):
        reg.register(model)
    return reg


def planner_insert(reg):
    plan = reg.plan_insert_many("Line", DOCS, NOW, IDS, CTX)
    return reg.dialect_translate("postgres", plan["command"])


def sqlalchemy_insert():
    from sqlalchemy import Column, Float, Integer, MetaData, String, Table, insert
    from sqlalchemy.dialects import postgresql

    table = Table("lines", MetaData(), Column("_id", String, primary_key=True), Column("orderId", String),
                  Column("sku", String), Column("qty", Integer), Column("price", Float), Column("createdBy", String),
                  Column("createdAt", Integer), Column("updatedAt", Integer), Column("__present", String))
    dialect = postgresql.dialect()
    present = ",_id,createdAt,createdBy,orderId,price,qty,sku,updatedAt,"

    def build():
        rows = [{**doc, "_id": new_id, "createdBy": CTX["userId"], "createdAt": NOW, "updatedAt": NOW,
                 "__present": present} for doc, new_id in zip(DOCS, IDS)]
        compiled = insert(table).values(rows).compile(dialect=dialect)
        return str(compiled), compiled.params

    return build


def main():
    reg = registry()
    out = planner_insert(reg)
    (stmt,) = out["stmts"]
    assert len(stmt["params"]) == N * 9, len(stmt["params"])
    ours = best_per_call(lambda: planner_insert(reg), 3)
    ref = best_per_call(sqlalchemy_insert(), 3)
    print(f"insert_many 10k + translate: {ours * 1e3:8.1f} ms; SQLAlchemy Core: {ref * 1e3:8.1f} ms; "
          f"{ref / ours:5.1f}x faster (goal >= 5x)")

    plan = reg.plan_mutation("Order", MUTATION, NOW, MUTATION_IDS, CTX)
    assert len(plan["steps"]) == 14, len(plan["steps"])
    mutation = best_per_call(lambda: reg.plan_mutation("Order", MUTATION, NOW, MUTATION_IDS, CTX), 2000)
    floor = best_per_call(lambda: reg.has("Order"), 20000)
    print(f"plan_mutation, three levels: {1 / mutation:10.0f} plans/s ({mutation * 1e6:7.1f} us, "
          f"{mutation / floor:6.1f}x a bare call)")


if __name__ == "__main__":
    main()
