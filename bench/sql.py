"""SQL side, each figure against a reference in the same run:

1. plan_query + dialect_translate for a typical query, against SQLAlchemy
   Core building and compiling the equivalent SELECT for PostgreSQL
   (goal: at least 10 times faster);
   dialect_translate alone, for that query's command, for an aggregate with
   two joined relations (one paged), a sort through a relation and a page,
   and for an updateMany, against the same reference;
2. plan_query + dialect_translate for a grouped query (a key through a
   to-one relation, two aggregates, having, sort, limit), against SQLAlchemy
   Core building and compiling the equivalent GROUP BY for PostgreSQL
   (goal: at least 10 times faster);
3. plan_query + dialect_translate for a query with two relation predicates,
   one of them through a nested relation, against SQLAlchemy Core building
   and compiling the equivalent EXISTS subqueries for PostgreSQL (goal: at
   least 10 times faster);
4. restore_rows on 10,000 joined rows, against a straightforward pure-Python
   fold of the same rows (goal: at least 5 times faster).
"""

import time

import velmora_py

CTX = {"userId": "u1", "roles": ["clerk"]}
GQL = "Order(condition: $c) { status total customerId placedAt }"
PARAMS = {"c": {"status": {"$in": ["open", "paid"]}, "total": {"$gte": 100},
                "$or": [{"customerId": "c1"}, {"customerId": "c2"}]}}


def best_per_call(fn, calls, repeat=7):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - start) / calls)
    return best


JOINED_GQL = ("Order(condition: $c, sort: $s, limit: $n) { status total "
              "customer { name city } lines(condition: $lc, sort: $ls, limit: $ln) { sku qty } }")
JOINED_PARAMS = {"c": {"status": "open", "total": {"$gte": 10}}, "s": {"customer.name": 1, "total": -1}, "n": 20,
                 "lc": {"qty": {"$gt": 0}}, "ls": {"qty": -1}, "ln": 3}


def planner():
    reg = velmora_py.Registry()
    reg.register({"name": "Order", "collection": "orders", "timestamps": False,
                  "fields": {"status": "string", "total": "int", "customerId": "string", "placedAt": "number"},
                  "relations": {"customer": {"model": "Customer", "type": "one", "localField": "customerId",
                                             "foreignField": "_id"},
                                "lines": {"model": "Line", "type": "many", "localField": "_id",
                                          "foreignField": "orderId"}},
                  "read": ["clerk", "creator"]})
    reg.register({"name": "Customer", "collection": "customers", "timestamps": False,
                  "fields": {"name": "string", "city": "string"}, "read": ["clerk"],
                  "relations": {"orders": {"model": "Order", "foreignField": "customerId"}}})
    reg.register({"name": "Line", "collection": "lines", "timestamps": False,
                  "fields": {"orderId": "string", "sku": "string", "qty": "int"}, "read": ["clerk"]})
    return reg


def sqlalchemy_builder():
    from sqlalchemy import Column, Integer, MetaData, String, Table, and_, or_, select
    from sqlalchemy.dialects import postgresql

    orders = Table("orders", MetaData(), Column("_id", String), Column("status", String), Column("total", Integer),
                   Column("customerId", String), Column("placedAt", Integer), Column("__present", String))

    def build():
        t = orders.alias("t")
        stmt = select(t.c._id, t.c.status, t.c.total, t.c.customerId, t.c.placedAt, t.c.__present).where(
            and_(t.c.status.in_(["open", "paid"]), t.c.total >= 100,
                 or_(t.c.customerId == "c1", t.c.customerId == "c2")))
        return str(stmt.compile(dialect=postgresql.dialect()))

    return build


def translate_only(reg, sqlalchemy_select):
    """dialect_translate of planned commands, the planning done once."""
    find = reg.plan_query(GQL, PARAMS, CTX)["commands"][0]
    joined = reg.plan_query(JOINED_GQL, JOINED_PARAMS, CTX)["commands"]
    assert len(joined) == 1 and joined[0]["kind"] == "aggregate", joined
    update = {"kind": "updateMany", "collection": "orders", "source": "default",
              "filter": {"status": "open", "total": {"$lt": 50}},
              "update": {"$set": {"status": "void"}, "$inc": {"total": 1}, "$unset": {"placedAt": 1}}}
    t_ref = best_per_call(sqlalchemy_select, 500)
    for name, cmd in (("find", find), ("aggregate, 2 joins", joined[0]), ("updateMany", update)):
        t = best_per_call(lambda: reg.dialect_translate("postgres", cmd), 5000)
        print(f"dialect_translate {name + ':':20}{t * 1e6:8.1f} us   ({t_ref / t:6.1f}x SQLAlchemy)")


def plan_and_translate(reg, gql, params, reference, label):
    """plan_query + dialect_translate against the reference building and
    compiling the same statement."""

    def ours():
        plan = reg.plan_query(gql, params, CTX)
        return reg.dialect_translate("postgres", plan["commands"][0])

    print("our statement:       ", ours()["stmts"][0]["text"])
    print("SQLAlchemy statement:", reference().replace("\n", " "))
    t_ours = best_per_call(ours, 2000)
    t_ref = best_per_call(reference, 500)
    print(f"{label} plan_query + dialect_translate: {t_ours * 1e6:8.1f} us/query")
    print(f"{label} SQLAlchemy Core build+compile:  {t_ref * 1e6:8.1f} us/query")
    print(f"{label} speed-up (goal >= 10):          {t_ref / t_ours:8.1f}x")


def bench_translate():
    reg = planner()
    sqlalchemy_select = sqlalchemy_builder()
    plan_and_translate(reg, GQL, PARAMS, sqlalchemy_select, "find:   ")
    translate_only(reg, sqlalchemy_select)


GROUPED_GQL = "Order(condition: $c, group: $g, having: $h, sort: $s, limit: $n) { status customer.city n total }"
GROUPED_PARAMS = {"c": {"status": {"$in": ["open", "paid"]}},
                  "g": {"by": ["status", "customer.city"], "agg": {"n": {"$count": "*"}, "total": {"$sum": "total"}}},
                  "h": {"n": {"$gt": 1}}, "s": {"total": -1}, "n": 10}


def sqlalchemy_grouped():
    from sqlalchemy import Column, Integer, MetaData, String, Table, case, func, select
    from sqlalchemy.dialects import postgresql

    meta = MetaData()
    orders = Table("orders", meta, Column("_id", String), Column("status", String), Column("total", Integer),
                   Column("customerId", String))
    customers = Table("customers", meta, Column("_id", String), Column("city", String))

    def build():
        t, r0 = orders.alias("t"), customers.alias("r0")
        total = func.coalesce(func.sum(t.c.total), case((func.count() > 0, 0)))
        stmt = (select(t.c.status.label("b0"), r0.c.city.label("b1"), func.count().label("a0"), total.label("a1"))
                .select_from(t.outerjoin(r0, r0.c._id == t.c.customerId))
                .where(t.c.status.in_(["open", "paid"]))
                .group_by(t.c.status, r0.c.city)
                .having(func.count() > 1)
                .order_by(total.desc().nulls_last(), t.c.status.asc().nulls_first(), r0.c.city.asc().nulls_first())
                .limit(10))
        return str(stmt.compile(dialect=postgresql.dialect()))

    return build


def bench_grouped():
    plan_and_translate(planner(), GROUPED_GQL, GROUPED_PARAMS, sqlalchemy_grouped(), "grouped:")


FILTERED_GQL = "Customer(condition: $c, sort: $s, limit: $n) { name city }"
FILTERED_PARAMS = {"c": {"city": "Lyon",
                         "orders": {"$filter": {"status": "paid"}, "$sum": {"$of": "total", "$gte": 100}},
                         "$not": {"orders": {"lines.sku": "X1"}}},
                   "s": {"name": 1}, "n": 20}


def sqlalchemy_filtered():
    from sqlalchemy import Column, Integer, MetaData, String, Table, and_, case, exists, func, literal, select
    from sqlalchemy.dialects import postgresql

    meta = MetaData()
    customers = Table("customers", meta, Column("_id", String), Column("name", String), Column("city", String),
                      Column("__present", String))
    orders = Table("orders", meta, Column("_id", String), Column("status", String), Column("total", Integer),
                   Column("customerId", String))
    lines = Table("lines", meta, Column("_id", String), Column("orderId", String), Column("sku", String))

    def build():
        t, c0, c1, n0 = customers.alias("t"), orders.alias("c0"), orders.alias("c1"), lines.alias("n0")
        nested = exists(select(literal(1)).select_from(n0).where(n0.c.orderId == c0.c._id, n0.c.sku == "X1"))
        no_order = (select(literal(1)).select_from(c0).where(c0.c.customerId == t.c._id, nested)
                    .group_by(c0.c.customerId).having(func.count() > 0))
        total = func.coalesce(func.sum(c1.c.total), case((func.count() > 0, 0)))
        paid = (select(literal(1)).select_from(c1).where(c1.c.customerId == t.c._id, c1.c.status == "paid")
                .group_by(c1.c.customerId).having(total >= 100))
        stmt = (select(t.c._id, t.c.name, t.c.city, t.c.__present)
                .where(and_(~no_order.exists(), paid.exists(), t.c.city == "Lyon"))
                .order_by(t.c.name.asc().nulls_first(), t.c._id.asc())
                .limit(20))
        return str(stmt.compile(dialect=postgresql.dialect()))

    return build


def bench_filtered():
    plan_and_translate(planner(), FILTERED_GQL, FILTERED_PARAMS, sqlalchemy_filtered(), "filters:")


def col(alias, path, **flags):
    return {"alias": alias, "path": path, **flags}


def rel(alias, path, one=False, **flags):
    return col(alias, path, isArray=True, ones=[one] * (len(path) - 1), **flags)


SHAPE = {"present": "__present", "columns": [
    col("_id", ["_id"]), col("name", ["name"]), col("active", ["active"], bool=True),
    col("meta", ["meta"], json=True),
    rel("p_id", ["posts", "_id"]), rel("p_title", ["posts", "title"]), rel("p_views", ["posts", "views"]),
    rel("a_city", ["address", "city"], one=True),
]}


def joined_rows(users=2000, posts=5):
    rows = []
    for u in range(users):
        for p in range(posts):
            rows.append({"_id": f"u{u}", "name": f"user {u}", "active": u % 2, "meta": '{"tier": "gold", "n": 3}',
                         "p_id": f"p{u}_{p}", "p_title": f"post {p} of {u}", "p_views": p * 10,
                         "a_city": "Lyon", "__present": ",_id,name,active,meta,"})
    return rows


def python_fold(rows):
    """A straightforward fold: group by _id, build the root once, gather the
    children by their own _id, convert the flagged columns."""
    import json
    docs, by_id = [], {}
    for row in rows:
        doc = by_id.get(row["_id"])
        if doc is None:
            present = row.get("__present") or ""
            doc = {}
            for key in ("_id", "name", "active", "meta"):
                value = row.get(key)
                if value is None and f",{key}," not in present:
                    continue
                if key == "active" and value in (0, 1):
                    value = bool(value)
                elif key == "meta" and isinstance(value, str):
                    try:
                        value = json.loads(value)
                    except ValueError:
                        pass
                doc[key] = value
            doc["posts"], doc["address"], doc["_seen"] = [], None, set()
            by_id[row["_id"]] = doc
            docs.append(doc)
        if row.get("p_id") is not None and row["p_id"] not in doc["_seen"]:
            doc["_seen"].add(row["p_id"])
            child = {k: row[a] for k, a in (("_id", "p_id"), ("title", "p_title"), ("views", "p_views"))
                     if row.get(a) is not None}
            doc["posts"].append(child)
        if doc["address"] is None and row.get("a_city") is not None:
            doc["address"] = {"city": row["a_city"]}
    for doc in docs:
        del doc["_seen"]
    return docs


def bench_restore():
    reg = velmora_py.Registry()
    rows = joined_rows()
    ours = reg.restore_rows(SHAPE, rows)
    assert ours == python_fold(rows), "the two folds disagree"
    t_ours = best_per_call(lambda: reg.restore_rows(SHAPE, rows), 1, repeat=15)
    t_ref = best_per_call(lambda: python_fold(rows), 1, repeat=15)
    print(f"rows: {len(rows)}, documents: {len(ours)}")
    print(f"restore_rows:        {t_ours * 1e3:8.2f} ms")
    print(f"pure-Python fold:    {t_ref * 1e3:8.2f} ms")
    print(f"speed-up (goal >= 5): {t_ref / t_ours:7.1f}x")


if __name__ == "__main__":
    bench_translate()
    print()
    bench_grouped()
    print()
    bench_filtered()
    print()
    bench_restore()
