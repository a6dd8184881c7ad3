"""A shop whose models live in four data sources, and the same shop in one
SQLite database.

Federated layout: customers in PostgreSQL ("pg"), orders and their lines in
the document database ("default", evaluated by mingo), products in MariaDB
("maria"), customer events in SQLite ("audit"). Customers and orders are
read by staff roles and by anyone else as their owner ("creator"); an
order's note and a customer's email are for admins; events are for staff.
Order has an asynchronous column that depends on a relation to another
source (customer { tier }).

No value stored in a row is null, so joined documents read the same on SQL
and on the document database.
"""
from sqlkit import table_name

import velmora_py

CUSTOMER = {
    "name": "Customer", "collection": table_name("fed_customers"), "datasource": "pg", "timestamps": False,
    "read": ["admin", "sales", "creator"],
    "fields": {"_id": "string", "name": "string", "tier": "string", "email": {"type": "string", "read": ["admin"]},
               "createdBy": "string"},
    "relations": {"orders": {"model": "Order", "foreignField": "customerId"},
                  "events": {"model": "Event", "foreignField": "customerId"}},
}
ORDER = {
    "name": "Order", "collection": table_name("fed_orders"), "timestamps": False,
    "read": ["admin", "sales", "creator"],
    "fields": {"_id": "string", "customerId": "string", "status": "string", "region": "string", "total": "int",
               "note": {"type": "string", "read": ["admin"]}, "createdBy": "string"},
    "relations": {"customer": {"model": "Customer", "type": "one", "localField": "customerId", "foreignField": "_id"},
                  "lines": {"model": "Line", "foreignField": "orderId"}},
    "computes": {"score": {"asyncFn": True, "fnRef": "scoreFn", "depends": ["total", "customer { tier }"]}},
}
LINE = {
    "name": "Line", "collection": table_name("fed_lines"), "timestamps": False,
    "fields": {"_id": "string", "orderId": "string", "productId": "string", "qty": "int"},
    "relations": {"product": {"model": "Product", "type": "one", "localField": "productId", "foreignField": "_id"}},
}
PRODUCT = {"name": "Product", "collection": table_name("fed_products"), "datasource": "maria", "timestamps": False,
           "fields": {"_id": "string", "sku": "string", "price": "int"}}
EVENT = {"name": "Event", "collection": table_name("fed_events"), "datasource": "audit", "timestamps": False,
         "read": ["admin", "sales"],
         "fields": {"_id": "string", "customerId": "string", "action": "string", "at": "int"}}

MODELS = [CUSTOMER, ORDER, LINE, PRODUCT, EVENT]
CONFIG = {"sources": {"default": "mongo", "pg": "postgres", "maria": "mysql", "audit": "sqlite"}}
# The data source of each SQL source name, by backend.
SQL_SOURCES = {"pg": "postgres", "maria": "mysql", "audit": "sqlite"}
# Relation name -> whether it yields one document, for every model above.
ONE = {"customer": True, "product": True, "orders": False, "lines": False, "events": False}

CUSTOMERS = [
    {"_id": "c1", "name": "Ann", "tier": "gold", "email": "ann@example.org", "createdBy": "u1"},
    {"_id": "c2", "name": "Bob", "tier": "silver", "email": "bob@example.org", "createdBy": "u2"},
    {"_id": "c3", "name": "Cy", "tier": "gold", "email": "cy@example.org", "createdBy": "u1"},
    {"_id": "c4", "name": "Di", "tier": "silver", "email": "di@example.org", "createdBy": "u2"},
]
# o6's customer was created by another owner than the order; o7 has no customer.
ORDERS = [
    {"_id": "o1", "customerId": "c1", "status": "open", "region": "eu", "total": 40, "note": "n1", "createdBy": "u1"},
    {"_id": "o2", "customerId": "c2", "status": "open", "region": "us", "total": 90, "note": "n2", "createdBy": "u2"},
    {"_id": "o3", "customerId": "c1", "status": "paid", "region": "us", "total": 70, "note": "n3", "createdBy": "u1"},
    {"_id": "o4", "customerId": "c3", "status": "open", "region": "eu", "total": 10, "note": "n4", "createdBy": "u1"},
    {"_id": "o5", "customerId": "c2", "status": "paid", "region": "eu", "total": 60, "note": "n5", "createdBy": "u2"},
    {"_id": "o6", "customerId": "c4", "status": "open", "region": "eu", "total": 30, "note": "n6", "createdBy": "u1"},
    {"_id": "o7", "customerId": "c9", "status": "paid", "region": "us", "total": 20, "note": "n7", "createdBy": "u2"},
]
LINES = [
    {"_id": "l1", "orderId": "o1", "productId": "p1", "qty": 1},
    {"_id": "l2", "orderId": "o1", "productId": "p2", "qty": 2},
    {"_id": "l3", "orderId": "o2", "productId": "p1", "qty": 5},
    {"_id": "l4", "orderId": "o3", "productId": "p3", "qty": 3},
    {"_id": "l5", "orderId": "o4", "productId": "p2", "qty": 4},
    {"_id": "l6", "orderId": "o6", "productId": "p1", "qty": 1},
    {"_id": "l7", "orderId": "o6", "productId": "p9", "qty": 1},
]
PRODUCTS = [
    {"_id": "p1", "sku": "A-1", "price": 5},
    {"_id": "p2", "sku": "B-2", "price": 7},
    {"_id": "p3", "sku": "C-3", "price": 11},
]
EVENTS = [
    {"_id": "e1", "customerId": "c1", "action": "login", "at": 3},
    {"_id": "e2", "customerId": "c1", "action": "order", "at": 5},
    {"_id": "e3", "customerId": "c2", "action": "login", "at": 4},
    {"_id": "e4", "customerId": "c3", "action": "logout", "at": 1},
    {"_id": "e5", "customerId": "c9", "action": "login", "at": 2},
]
TABLES = [(CUSTOMER, CUSTOMERS), (ORDER, ORDERS), (LINE, LINES), (PRODUCT, PRODUCTS), (EVENT, EVENTS)]

ADMIN = {"userId": "a1", "roles": ["admin"]}
SALES = {"userId": "s1", "roles": ["sales"]}
OWNER = {"userId": "u1", "roles": ["buyer"]}
SYSTEM = velmora_py.system_context()
# Sales staff read gold customers only, and only European orders, without
# their notes (the key of their customer stays readable, and with it the
# relation).
SALES_POLICY = {"grants": [
    {"role": "sales", "model": "Customer", "actions": ["read"], "condition": {"tier": "gold"}},
    {"role": "sales", "model": "Order", "actions": ["read"], "condition": {"region": "eu"},
     "readFields": ["customerId", "region", "status", "total"]},
]}


def score(order):
    """The host's asynchronous column: gold customers count twice."""
    customer = order.get("customer") or {}
    return order["total"] * (2 if customer.get("tier") == "gold" else 1)


ASYNC_FNS = {"scoreFn": ("score", score)}


def one_source(definition):
    """The definition as it reads when every model lives in one database."""
    return {k: v for k, v in definition.items() if k != "datasource"}


def registry(federated, policy=None):
    reg = velmora_py.Registry()
    for model in MODELS:
        reg.register(model if federated else one_source(model))
    if policy is not None:
        reg.set_rbac(policy)
    return reg
