"""Messages and small helpers shared by the write tests."""
import copy

import pytest

from change_models import ARCHIVES, DATA, MODELS
from host_loop import MingoHost, SqlHost
from sqlkit import by_id

NO_CONTEXT = "ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文（内部调用请传 {\"internal\": true}）"
T2Q_NEEDS_CONTEXT = "ERR_TEXT2QUERY:text2query 档必须携带用户上下文"
T2Q_ROUTE = "ERR_TEXT2QUERY:text2query 档禁用 route_override（受信参数，禁 AI 侧指定）"
NO_WRITE = "ERR_PERMISSION:无写入权限"
NO_REMOVE = "ERR_PERMISSION:无删除权限"
NO_BATCH = "ERR_PERMISSION:无批量写入权限"
NO_READ = "ERR_PERMISSION:无访问权限"
NOTHING = "没有提供要更新的字段"
ROWS_REFUSED = "ERR_PERMISSION:RBAC:角色对 [Ticket] 的 [update] 限于本人/条件内文档"
UPDATE_PREDICATE = "update 不支持关系聚合谓词条件：单条更新无法先收集命中 id，请先查询再按 _id 更新（拒绝静默忽略该条件）"


def raises(message, fn, *args, **kwargs):
    with pytest.raises(RuntimeError) as err:
        fn(*args, **kwargs)
    assert str(err.value) == message


def find_one(collection, filt, projection):
    return {"collection": collection, "filter": filt, "kind": "findOne", "namespace": None,
            "projection": projection, "source": "default"}


# The time the end-to-end writes are planned at.
NOW = 50
# A value of `changed` in expected(): the field is gone.
DROPPED = object()
DEFINITIONS = {d["name"]: d for d in (*MODELS, *ARCHIVES)}


def expected(model, changed, removed):
    """(live, archived) documents of a model after the write."""
    def apply(doc):
        out = {**doc, **changed.get(doc["_id"], {})}
        return {k: v for k, v in out.items() if v is not DROPPED}
    live = [apply(doc) for doc in DATA[model] if doc["_id"] not in removed]
    archived = [{**doc, "deletedAt": NOW} for doc in DATA[model] if doc["_id"] in removed]
    return by_id(live), by_id(archived)


def stored(host, model):
    return host.stored(DEFINITIONS[model]), host.stored(DEFINITIONS[model + "Deleted"])


def stocked(changes, change_tables, oracle, backend):
    """A host over fresh copies of the documents on one backend."""
    if backend == "mingo":
        collections = {d["collection"]: copy.deepcopy(DATA.get(d["name"], [])) for d in (*MODELS, *ARCHIVES)}
        return MingoHost(changes, oracle, collections)
    db = change_tables(backend)
    for definition in (*MODELS, *ARCHIVES):
        db.clear(definition)
        db.load(definition, DATA.get(definition["name"], []))
    return SqlHost(changes, db)
