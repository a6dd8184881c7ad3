"""Customers, their orders and the orders' lines, for relation filters on
SQL and on the oracle.

Order amounts carry nulls and missing values (c3 has orders but no amount
at all), c4 has no order, and two lines of c5 meet "sku A1" and "qty >= 3"
only on different lines. Customers and orders are read by admins and
clerks, and by anyone else as their owner; RBAC narrows clerks to paid
orders, and hides the amount from them.
"""
import velmora_py
from sqlkit import table_name

CUSTOMER = {
    "name": "Customer",
    "collection": table_name("rf_customers"),
    "timestamps": False,
    "read": ["admin", "clerk", "creator"],
    "fields": {"_id": "string", "name": "string", "tier": "string", "createdBy": "string"},
    "relations": {"orders": {"model": "Order", "foreignField": "customerId"}},
    "computes": {"orderCount": {"agg": {"$count": "orders"}}},
}
ORDER = {
    "name": "Order",
    "collection": table_name("rf_orders"),
    "timestamps": False,
    "read": ["admin", "clerk", "creator"],
    "fields": {"_id": "string", "customerId": "string", "status": "string", "amount": "number", "paid": "boolean",
               "createdBy": "string"},
    "relations": {"lines": {"model": "Line", "foreignField": "orderId"},
                  "customer": {"model": "Customer", "type": "one", "localField": "customerId",
                               "foreignField": "_id"}},
}
LINE = {"name": "Line", "collection": table_name("rf_lines"), "timestamps": False,
        "fields": {"_id": "string", "orderId": "string", "sku": "string", "qty": "int"}}

MODELS = [CUSTOMER, ORDER, LINE]
ONE = {"orders": False, "lines": False, "customer": True}

CUSTOMERS = [
    {"_id": "c1", "name": "Ann", "tier": "gold", "createdBy": "u1"},
    {"_id": "c2", "name": "Bob", "tier": "silver", "createdBy": "u2"},
    {"_id": "c3", "name": "Cy", "tier": "gold", "createdBy": "u1"},
    {"_id": "c4", "name": "Di", "tier": "silver", "createdBy": "u2"},
    {"_id": "c5", "name": "Eve", "createdBy": "u1"},
    {"_id": "c6", "name": "Flo", "tier": "gold", "createdBy": "u2"},
]
ORDERS = [
    {"_id": "o1", "customerId": "c1", "status": "paid", "amount": 50, "paid": True, "createdBy": "u1"},
    {"_id": "o2", "customerId": "c1", "status": "unpaid", "amount": 70, "paid": False, "createdBy": "u2"},
    {"_id": "o3", "customerId": "c1", "status": "unpaid", "amount": None, "paid": False, "createdBy": "u1"},
    {"_id": "o4", "customerId": "c2", "status": "paid", "amount": 100, "paid": True, "createdBy": "u2"},
    {"_id": "o5", "customerId": "c3", "status": "open", "createdBy": "u1"},
    {"_id": "o6", "customerId": "c3", "status": "open", "amount": None, "createdBy": "u1"},
    {"_id": "o7", "customerId": "c5", "status": "paid", "amount": 30.5, "paid": True, "createdBy": "u1"},
    {"_id": "o8", "customerId": "c5", "status": "paid", "amount": 20, "paid": True, "createdBy": "u2"},
    {"_id": "o9", "customerId": "c6", "status": "unpaid", "amount": 200, "paid": False, "createdBy": "u2"},
]
LINES = [
    {"_id": "l1", "orderId": "o1", "sku": "A1", "qty": 2},
    {"_id": "l2", "orderId": "o1", "sku": "B2", "qty": 1},
    {"_id": "l3", "orderId": "o2", "sku": "A1", "qty": 5},
    {"_id": "l4", "orderId": "o4", "sku": "C3", "qty": 1},
    {"_id": "l5", "orderId": "o7", "sku": "A1", "qty": 1},
    {"_id": "l6", "orderId": "o7", "sku": "B2", "qty": 4},
    {"_id": "l7", "orderId": "o9", "sku": "B2", "qty": 10},
]

DATA = {CUSTOMER["collection"]: CUSTOMERS, ORDER["collection"]: ORDERS, LINE["collection"]: LINES}
TABLES = [(CUSTOMER, CUSTOMERS), (ORDER, ORDERS), (LINE, LINES)]

OWNER = {"userId": "u1", "roles": ["reader"]}
CLERK = {"userId": "k1", "roles": ["clerk"]}
CLERK_POLICY = {"grants": [
    {"role": "clerk", "model": "Customer", "actions": ["read"]},
    {"role": "clerk", "model": "Order", "actions": ["read"], "condition": {"status": "paid"},
     "readFields": ["customerId", "status", "paid"]},
    {"role": "clerk", "model": "Line", "actions": ["read"]},
]}


def relation_filter_registry():
    reg = velmora_py.Registry()
    for model in MODELS:
        reg.register(model)
    reg.set_rbac(CLERK_POLICY)
    return reg
