"""A small staff directory: everyone on staff reads people, a salary is for
hr, a diary for its owner only; departments and reviews sit behind
relations, each with a field only hr may read."""
import velmora_py

PERSON = {
    "name": "Person",
    "collection": "people",
    "timestamps": False,
    "read": ["staff", "hr", "creator"],
    "fields": {
        "_id": "string",
        "name": "string",
        "salary": {"type": "int", "read": ["hr"]},
        "diary": {"type": "string", "read": ["creator"]},
        "address": {"type": "object", "fields": {"city": "string"}},
        "deptId": "string",
        "createdBy": "string",
    },
    "relations": {
        "dept": {"model": "Dept", "type": "one", "localField": "deptId", "foreignField": "_id"},
        "reviews": {"model": "Review", "foreignField": "personId"},
    },
}
DEPT = {"name": "Dept", "collection": "depts", "timestamps": False,
        "fields": {"_id": "string", "title": "string", "budget": {"type": "int", "read": ["hr"]}}}
REVIEW = {"name": "Review", "collection": "reviews", "timestamps": False,
          "fields": {"_id": "string", "personId": "string", "text": "string", "score": {"type": "int", "read": ["hr"]}}}

STAFF = {"userId": "s1", "roles": ["staff"]}
HR = {"userId": "h1", "roles": ["hr"]}
# Reads people only as their owner: its own diary on every row it gets.
SELF = {"userId": "p1", "roles": ["guest"]}
OPS = {"userId": "o1", "roles": ["ops"]}
SYSTEM = velmora_py.system_context()

NO_READ = "ERR_PERMISSION:无访问权限"
