"""Models, callers and expected-value helpers shared by the query tests."""

import json

import velmora_py

# A small shop. Customers and orders are read by staff roles, and by anyone
# else as their owner only ("creator"); an order's note is for admins; a
# line is readable by everyone. Both have a relation-aggregate column; Order
# also an asynchronous column that depends on a plain field and on a relation.
CUSTOMER = {
    "name": "Customer",
    "collection": "customers",
    "read": ["admin", "sales", "creator"],
    "timestamps": False,
    "fields": {"_id": "string", "name": "string", "tier": "string", "email": {"type": "string", "read": ["admin"]},
               "createdBy": "string"},
    "relations": {"orders": {"model": "Order", "foreignField": "customerId"}},
    "computes": {"orderCount": {"agg": {"$count": "orders"}}},
}
ORDER = {
    "name": "Order",
    "collection": "orders",
    "read": ["admin", "sales", "creator"],
    "timestamps": False,
    "fields": {
        "_id": "string",
        "customerId": "string",
        "status": "string",
        "region": "string",
        "total": "int",
        "note": {"type": "string", "read": ["admin"]},
        "address": {"type": "object", "fields": {"city": "string", "zip": "string"}},
        "createdBy": "string",
    },
    "relations": {
        "lines": {"model": "Line", "foreignField": "orderId"},
        "customer": {"model": "Customer", "type": "one", "localField": "customerId", "foreignField": "_id"},
        "audits": {"model": "Audit", "foreignField": "orderId", "read": ["admin"]},
        "ghost": {"model": "Ghost", "foreignField": "orderId"},
    },
    "computes": {
        "lineCount": {"agg": {"$count": "lines"}},
        "risk": {"asyncFn": True, "fnRef": "riskFn", "depends": ["total", "lines { qty }"]},
    },
}
LINE = {"name": "Line", "collection": "lines", "timestamps": False,
        "fields": {"_id": "string", "orderId": "string", "sku": "string", "qty": "int"}}
AUDIT = {"name": "Audit", "collection": "audits", "timestamps": False,
         "fields": {"orderId": "string", "text": "string"}}
# A model in a source and namespace of its own, without relations.
TAG = {"name": "Tag", "collection": "tags", "datasource": "pg", "namespace": "shop", "timestamps": False,
       "fields": {"label": "string", "hidden": "boolean"}}

MODELS = [CUSTOMER, ORDER, LINE, AUDIT, TAG]

ADMIN = {"userId": "a1", "roles": ["admin"]}
OWNER = {"userId": "u1", "roles": ["buyer"]}
SALES = {"userId": "s1", "roles": ["sales"]}
SYSTEM = velmora_py.system_context()

# Sales staff read only European orders, and only some of their fields.
SALES_POLICY = {"grants": [
    {"role": "sales", "model": "Order", "actions": ["read"], "condition": {"region": "eu"},
     "readFields": ["customerId", "region", "status", "total"]},
    {"role": "sales", "model": "Line", "actions": ["read"]},
]}

NO_READ = "ERR_PERMISSION:无访问权限"
NO_CONTEXT = ("ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文（内部调用请传 {\"internal\": true}）")
T2Q_NEEDS_CONTEXT = "ERR_TEXT2QUERY:text2query 档必须携带用户上下文"
T2Q_ROUTE = "ERR_TEXT2QUERY:text2query 档禁用 route_override（受信参数，禁 AI 侧指定）"


def same(actual, expected):
    """Equal values, and equal as JSON text with the expected keys sorted: so
    key order, integer versus float and bool versus int all count."""
    assert actual == expected
    assert json.dumps(actual, ensure_ascii=False) == json.dumps(expected, ensure_ascii=False, sort_keys=True)


def cmd(kind, collection, **members):
    """A command document of the default source without namespace."""
    return {"collection": collection, "kind": kind, "namespace": None, "source": "default", **members}


def join(foreign, var):
    return {"$expr": {"$eq": ["$" + foreign, "$$" + var]}}


def lookup(frm, var, local, stages, as_):
    return {"$lookup": {"as": as_, "from": frm, "let": {var: {"$ifNull": ["$" + local, None]}}, "pipeline": stages}}


def unwind(name):
    return {"$unwind": {"path": "$" + name, "preserveNullAndEmptyArrays": True}}


def post(ast, inject=None):
    """A plan's postprocess value."""
    return {"ast": ast, "inject": inject}


def tree(model, fields=(), relations=None, params=None):
    """The value form of a query tree."""
    return {"fields": list(fields), "model": model, "params": params or {}, "relations": relations or {}}


def rel(fields=(), relations=None, params=None):
    return {"fields": list(fields), "params": params or {}, "relations": relations or {}}
