"""Times build_pipeline on a typical query, a wide query and a query with two
relation predicates (one of them nested) and, in the same run, a bare
Registry.has call as the floor of any method call."""

import time

import velmora_py

WIDE_FIELDS = [f"f{i:02d}" for i in range(30)]


def registry():
    reg = velmora_py.Registry()
    reg.register({
        "name": "Order",
        "fields": {"status": "string", "total": "int", "customerId": "string", "createdAt": "number",
                   **{name: "string" for name in WIDE_FIELDS}},
        "relations": {
            "customer": {"model": "Customer", "type": "one", "localField": "customerId", "foreignField": "_id"},
            "lines": {"model": "Line", "foreignField": "orderId"},
            "notes": {"model": "Note", "foreignField": "orderId"},
            "payments": {"model": "Payment", "foreignField": "orderId"},
            "events": {"model": "Event", "foreignField": "orderId"},
        },
    })
    reg.register({"name": "Customer", "fields": {"name": "string", "tier": "string"},
                  "relations": {"address": {"model": "Address", "type": "one", "localField": "addressId",
                                            "foreignField": "_id"}}})
    reg.register({"name": "Address", "fields": {"city": "string", "zip": "string"}})
    reg.register({"name": "Line", "fields": {"sku": "string", "qty": "int", "orderId": "string"},
                  "relations": {"product": {"model": "Product", "type": "one", "localField": "sku",
                                            "foreignField": "sku"}}})
    reg.register({"name": "Product", "fields": {"sku": "string", "title": "string"}})
    for name in ("Note", "Payment", "Event"):
        reg.register({"name": name, "fields": {"text": "string", "amount": "int", "orderId": "string"}})
    return reg


TYPICAL = ("Order(condition: $c, sort: $s, limit: $n) { status total "
           "lines(condition: $lc) { sku qty } payments(condition: $pc) { amount } }")
TYPICAL_PARAMS = {"c": {"status": "open", "total": {"$gt": 100}}, "s": {"createdAt": -1}, "n": 20,
                  "lc": {"qty": {"$gte": 1}}, "pc": {"amount": {"$gt": 0}}}

WIDE = ("Order(condition: $c, sort: $s, skip: $k, limit: $n) { " + " ".join(WIDE_FIELDS) +
        " customer { name tier address { city zip } }"
        " lines(sort: $ls, limit: $ll) { sku qty product { title } }"
        " notes(condition: $nc) { text } payments { amount } events(limit: $el) { text } }")
WIDE_PARAMS = {"c": {"status": "open"}, "s": {"total": -1}, "k": 40, "n": 20, "ls": {"qty": -1}, "ll": 5,
               "nc": {"text": {"$ne": ""}}, "el": 3}
FILTERED = "Order(condition: $c, sort: $s, limit: $n) { status total }"
FILTERED_PARAMS = {"c": {"status": "open", "lines": {"$filter": {"qty": {"$gte": 2}, "product.title": "Lamp"},
                                                     "$count": {"$gte": 1}},
                         "$not": {"payments": {"$sum": {"$of": "amount", "$gte": 100}}}},
                   "s": {"createdAt": -1}, "n": 20}
CTX = {"userId": "u1", "roles": ["clerk"]}


def per_call(fn, calls):
    best = float("inf")
    for _ in range(7):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - start) / calls)
    return best


def main():
    reg = registry()
    typical = per_call(lambda: reg.build_pipeline(TYPICAL, TYPICAL_PARAMS, CTX), 2000)
    wide = per_call(lambda: reg.build_pipeline(WIDE, WIDE_PARAMS, CTX), 500)
    filtered = per_call(lambda: reg.build_pipeline(FILTERED, FILTERED_PARAMS, CTX), 2000)
    floor = per_call(lambda: reg.has("Order"), 20000)
    print(f"build_pipeline, typical query: {1 / typical:10.0f} calls/s ({typical * 1e6:7.1f} us)")
    print(f"build_pipeline, wide query:    {1 / wide:10.0f} calls/s ({wide * 1e6:7.1f} us)")
    print(f"build_pipeline, 2 predicates:  {1 / filtered:10.0f} calls/s ({filtered * 1e6:7.1f} us)")
    print(f"Registry.has (call floor):     {1 / floor:10.0f} calls/s ({floor * 1e6:7.3f} us)")


if __name__ == "__main__":
    main()
