"""A small shop to run plans over: two buyers (u1, u2), orders in two
regions, their lines and one audit entry."""

CUSTOMERS = [
    {"_id": "c1", "name": "Ann", "tier": "gold", "email": "ann@example.org", "createdBy": "u1"},
    {"_id": "c2", "name": "Bob", "tier": "silver", "email": "bob@example.org", "createdBy": "u2"},
    {"_id": "c3", "name": "Cy", "tier": "gold", "email": "cy@example.org", "createdBy": "u1"},
]
ORDERS = [
    {"_id": "o1", "customerId": "c1", "status": "open", "region": "eu", "total": 40, "note": "n1",
     "address": {"city": "Oslo", "zip": "01"}, "createdBy": "u1"},
    {"_id": "o2", "customerId": "c2", "status": "open", "region": "us", "total": 90, "note": "n2",
     "address": {"city": "Reno", "zip": "02"}, "createdBy": "u2"},
    {"_id": "o3", "customerId": "c1", "status": "paid", "region": "us", "total": 70, "note": "n3",
     "address": {"city": "Lima", "zip": "03"}, "createdBy": "u1"},
    {"_id": "o4", "customerId": "c3", "status": "open", "region": "eu", "total": 10, "note": "n4",
     "address": {"city": "Bonn", "zip": "04"}, "createdBy": "u1"},
    {"_id": "o5", "customerId": "c2", "status": "paid", "region": "eu", "total": 60, "note": "n5",
     "address": {"city": "Gent", "zip": "05"}, "createdBy": "u2"},
    {"_id": "o6", "customerId": "c3", "status": "open", "region": "eu", "total": 30, "note": "n6",
     "address": {"city": "Graz", "zip": "06"}, "createdBy": "u1"},
]
LINES = [
    {"_id": "l1", "orderId": "o1", "sku": "A", "qty": 1},
    {"_id": "l2", "orderId": "o1", "sku": "B", "qty": 2},
    {"_id": "l3", "orderId": "o2", "sku": "A", "qty": 5},
    {"_id": "l4", "orderId": "o3", "sku": "C", "qty": 3},
    {"_id": "l5", "orderId": "o4", "sku": "B", "qty": 4},
    {"_id": "l6", "orderId": "o6", "sku": "A", "qty": 1},
    {"_id": "l7", "orderId": "o6", "sku": "C", "qty": 1},
]
AUDITS = [{"_id": "x1", "orderId": "o1", "text": "checked"}]

SHOP = {"customers": CUSTOMERS, "orders": ORDERS, "lines": LINES, "audits": AUDITS}


def risk(order):
    """The host's asynchronous column: total weighted by the number of items."""
    return order["total"] * sum(line["qty"] for line in order["lines"])


ASYNC_FNS = {"riskFn": ("risk", risk)}
