"""Models, callers and documents of the upsert, batch and nested-mutation
tests.

Order: unique "no", owned by its creator; its lines (to many) carry parts
(two levels deep), its invoice (to one, unique per order) carries stamps,
and its audits are readable by admins only. Staff write orders and their
children; clerks may insert and update lines but never parts."""
from sqlkit import table_name

ORDER = {
    "name": "Order",
    "collection": table_name("mut_orders"),
    "idPrefix": "o_",
    "read": ["admin", "staff", "creator"],
    "write": ["admin", "staff"],
    "fields": {"_id": "string", "no": "string", "note": "string", "createdBy": "string"},
    "indexes": [{"keys": {"no": 1}, "options": {"unique": True}}],
    "relations": {
        "lines": {"model": "Line", "foreignField": "orderId"},
        "invoice": {"model": "Invoice", "type": "one", "foreignField": "orderId"},
        "audits": {"model": "Audit", "foreignField": "orderId", "read": ["admin"]},
    },
}
LINE = {
    "name": "Line",
    "collection": table_name("mut_lines"),
    "idPrefix": "l_",
    "timestamps": False,
    "fields": {"_id": "string", "orderId": "string", "sku": "string", "qty": "int"},
    "relations": {"parts": {"model": "Part", "foreignField": "lineId"}},
}
PART = {"name": "Part", "collection": table_name("mut_parts"), "idPrefix": "pt_", "timestamps": False,
        "write": ["admin", "staff"], "fields": {"_id": "string", "lineId": "string", "n": "int"}}
INVOICE = {
    "name": "Invoice",
    "collection": table_name("mut_invoices"),
    "idPrefix": "i_",
    "timestamps": False,
    "fields": {"_id": "string", "orderId": "string", "total": "int"},
    "indexes": [{"keys": {"orderId": 1}, "options": {"unique": True}}],
    "relations": {"stamps": {"model": "Stamp", "foreignField": "invoiceId"}},
}
STAMP = {"name": "Stamp", "collection": table_name("mut_stamps"), "idPrefix": "s_", "timestamps": False,
         "fields": {"_id": "string", "invoiceId": "string", "mark": "string"}}
AUDIT = {"name": "Audit", "collection": table_name("mut_audits"), "idPrefix": "a_", "timestamps": False,
         "fields": {"_id": "string", "orderId": "string", "text": "string"}}
MODELS = (ORDER, LINE, PART, INVOICE, STAMP, AUDIT)
DEFINITIONS = {d["name"]: d for d in MODELS}

STAFF = {"userId": "s1", "role": "staff"}
ADMIN = {"userId": "a1", "role": "admin"}
CLERK = {"userId": "c1", "role": "clerk"}
SYSTEM = {"internal": True}

# One order already stored: the upserts find it by its number or its id.
ORDERS = [{"_id": "o_0", "no": "N0", "note": "old", "createdBy": "s9", "createdAt": 1, "updatedAt": 1}]
PARTS = [{"_id": "pt_taken", "lineId": "l_0", "n": 0}]
DATA = {"Order": ORDERS, "Part": PARTS}

# The whole order, read back as one nested document.
NESTED = ("Order(condition: $c) { no note createdBy createdAt updatedAt lines { orderId sku qty parts { lineId n } } "
          "invoice { orderId total stamps { invoiceId mark } } }")
