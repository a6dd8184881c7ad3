import pytest

import velmora_py

TS = ["createdAt", "updatedAt"]
NO_PERMISSION = "ERR_PERMISSION: 无权注册或覆盖定义 {}"


def conflict(source, ns, collection, holder, holder_collection):
    return f"定位三元组冲突: ({source}, {ns}, {collection}) 已被 schema `{holder}`（collection = {holder_collection}）占用"


def test_registration_derives_the_archive_and_keeps_registration_order(reg):
    assert reg.register({"name": "Note", "collection": "notes"}) is None
    reg.register({"name": "Tag"})
    assert reg.list() == ["Note", "NoteDeleted", "Tag", "TagDeleted"]
    assert [reg.has(n) for n in ("Note", "NoteDeleted", "Tag", "TagDeleted", "note", "Missing")] == [
        True, True, True, True, False, False,
    ]


def test_registering_a_name_again_replaces_it_and_lists_it_again(reg, shape):
    reg.register({"name": "N", "fields": {"a": "string"}})
    reg.register({"name": "N", "fields": {"b": "string"}})
    assert reg.list() == ["N", "NDeleted", "N", "NDeleted"]
    assert shape("N")[0] == ["b", *TS]
    assert shape("NDeleted")[0] == ["b", *TS[:1], "deletedAt", *TS[1:]]


@pytest.mark.parametrize(
    "defn",
    [
        {"name": "TrashDeleted"},
        {"name": "T", "_isArchive": True},
        {"name": "T", "_isArchive": 1},
        {"name": "T", "_isArchive": "yes"},
        {"name": "T", "_isArchive": []},
        {"name": "T", "_isArchive": {}},
    ],
)
def test_archives_and_names_ending_in_deleted_get_no_archive(reg, defn):
    reg.register(defn)
    assert reg.list() == [defn["name"]]


@pytest.mark.parametrize("flag", [False, 0, "", None])
def test_a_falsy_archive_flag_still_derives_the_archive(reg, flag):
    reg.register({"name": "T", "_isArchive": flag})
    assert reg.list() == ["T", "TDeleted"]


@pytest.mark.parametrize(
    "defn, message",
    [
        (None, "schema 定义必须是对象"),
        ([{"name": "A"}], "schema 定义必须是对象"),
        ("A", "schema 定义必须是对象"),
        (5, "schema 定义必须是对象"),
        ({}, "schema 缺少 name"),
        ({"name": None}, "schema 缺少 name"),
        ({"name": 5}, "schema 缺少 name"),
        ({"name": ["A"]}, "schema 缺少 name"),
        # An empty name is refused like a missing one.
        ({"name": ""}, "schema 缺少 name"),
        ({"name": "", "collection": "c"}, "schema 缺少 name"),
    ],
)
def test_definitions_without_an_object_or_a_name_are_refused(reg, refused, defn, message):
    reg.register({"name": "Kept"})
    assert refused(defn) == message
    assert refused(defn, None) == message
    assert reg.has("") is False and reg.has("Deleted") is False


def test_a_failed_registration_keeps_the_previous_schema_of_that_name(reg, refused, shape):
    reg.register({"name": "N", "fields": {"a": "string"}, "relations": {"r": {}}})
    assert refused({"name": "N", "fields": {"b": 5}}) == "字段 b 定义类型非法（须为类型字符串或对象）"
    assert refused({"name": "N", "computes": {"c": {"agg": {}}}}) == '计算列 "c" 的 agg 必须且只能声明一个算子键'
    assert shape("N") == (["a", *TS], ["r"], [])


@pytest.mark.parametrize(
    "first, second, message",
    [
        ({"collection": "c"}, {"collection": "c"}, conflict("default", "None", "c", "A", "c")),
        ({"collection": "c", "namespace": ""}, {"collection": "c"}, conflict("default", "None", "c", "A", "c")),
        ({"collection": "c"}, {"collection": "c", "namespace": ""}, conflict("default", "None", "c", "A", "c")),
        ({"collection": "c", "namespace": 5}, {"collection": "c"}, conflict("default", "None", "c", "A", "c")),
        ({"collection": "c", "namespace": "t1"}, {"collection": "c", "namespace": "t1"},
         conflict("default", 'Some("t1")', "c", "A", "c")),
        ({"collection": "c", "namespace": 'a"b'}, {"collection": "c", "namespace": 'a"b'},
         conflict("default", 'Some("a\\"b")', "c", "A", "c")),
        ({"collection": "c", "datasource": "pg", "namespace": "t1"},
         {"collection": "c", "datasource": "pg", "namespace": "t1"}, conflict("pg", 'Some("t1")', "c", "A", "c")),
        ({"collection": "c", "datasource": 5}, {"collection": "c", "datasource": "default"},
         conflict("default", "None", "c", "A", "c")),
        # A collection that is empty or not text falls back to the name.
        ({}, {"collection": "A"}, conflict("default", "None", "A", "A", "A")),
        ({"collection": ""}, {"collection": "A"}, conflict("default", "None", "A", "A", "A")),
        ({"collection": 5}, {"collection": "A"}, conflict("default", "None", "A", "A", "A")),
        # The archive sits beside its model, in the collection with "_deleted".
        ({"collection": "c"}, {"collection": "c_deleted"}, conflict("default", "None", "c_deleted", "ADeleted", "c_deleted")),
        ({}, {"collection": "A_deleted"}, conflict("default", "None", "A_deleted", "ADeleted", "A_deleted")),
        ({"collection": "c", "datasource": "pg", "namespace": "t1"},
         {"collection": "c_deleted", "datasource": "pg", "namespace": "t1"},
         conflict("pg", 'Some("t1")', "c_deleted", "ADeleted", "c_deleted")),
    ],
)
def test_two_schemas_may_not_share_a_location(reg, refused, first, second, message):
    reg.register({"name": "A", **first})
    assert refused({"name": "B", **second}) == message
    assert reg.has("B") is False and reg.has("BDeleted") is False


@pytest.mark.parametrize(
    "first, second",
    [
        ({"collection": "c", "namespace": "t1"}, {"collection": "c", "namespace": "t2"}),
        ({"collection": "c", "namespace": "t1"}, {"collection": "c"}),
        ({"collection": "c", "datasource": "pg"}, {"collection": "c"}),
        ({"collection": "c", "datasource": "pg"}, {"collection": "c", "datasource": "mysql"}),
        ({"collection": "c", "namespace": "t1"}, {"collection": "c_deleted"}),
        ({"collection": "c"}, {"collection": "C"}),
    ],
)
def test_a_location_differing_in_any_part_registers(reg, first, second):
    reg.register({"name": "A", **first})
    reg.register({"name": "B", **second})
    assert reg.list() == ["A", "ADeleted", "B", "BDeleted"]


def test_a_name_registered_again_may_keep_or_change_its_location(reg):
    reg.register({"name": "A", "collection": "c"})
    reg.register({"name": "A", "collection": "c"})
    reg.register({"name": "A", "collection": "d"})
    reg.register({"name": "B", "collection": "c"})
    assert reg.list() == ["A", "ADeleted"] * 3 + ["B", "BDeleted"]


def test_an_archive_that_fails_leaves_its_model_registered(reg):
    reg.register({"name": "X", "collection": "c_deleted"})
    with pytest.raises(RuntimeError) as info:
        reg.register({"name": "A", "collection": "c"})
    assert str(info.value) == conflict("default", "None", "c_deleted", "X", "c_deleted")
    assert reg.list() == ["X", "XDeleted", "A"]
    assert reg.has("A") is True and reg.has("ADeleted") is False


@pytest.mark.parametrize(
    "defn, archive_fields",
    [
        ({"fields": {"title": "string", "_id": {"type": "int", "strategy": "autoincrement"}}},
         ["_id", "createdAt", "deletedAt", "title", "updatedAt"]),
        # The archive has no "timestamps" key, so it always gets the two fields.
        ({"timestamps": False, "fields": {"title": "string"}}, ["createdAt", "deletedAt", "title", "updatedAt"]),
        ({"fields": "title"}, ["createdAt", "deletedAt", "updatedAt"]),
        ({"fields": {"deletedAt": {"type": "string", "read": ["admin"]}}}, ["createdAt", "deletedAt", "updatedAt"]),
    ],
)
def test_the_archive_copies_the_fields_and_adds_deleted_at(reg, shape, defn, archive_fields):
    reg.register({"name": "A", "relations": {"r": {}}, "computes": {"c": {"fn": True}}, **defn})
    assert shape("ADeleted") == (archive_fields, [], [])


def test_the_archive_copies_location_but_not_the_id_prefix(reg, refused):
    reg.register({"name": "A", "collection": "c", "datasource": "pg", "namespace": "t1", "idPrefix": "a_"})
    # Same source and namespace, collection with the suffix:
    assert refused({"name": "B", "collection": "c_deleted", "datasource": "pg", "namespace": "t1"}) == conflict(
        "pg", 'Some("t1")', "c_deleted", "ADeleted", "c_deleted"
    )


@pytest.fixture
def gated(reg):
    reg.set_meta_policy(True, ["schema-admin"])
    return reg


@pytest.mark.parametrize(
    "ctx",
    [
        {"internal": True},
        velmora_py.system_context(),
        {"roles": ["schema-admin"]},
        {"roles": [], "role": "schema-admin"},
        {"roles": ["x", 1, "schema-admin"], "userId": "u"},
    ],
)
def test_a_closed_gate_admits_internal_and_listed_callers_and_their_archives(gated, ctx):
    gated.register_with_ctx({"name": "A"}, ctx)
    assert gated.list() == ["A", "ADeleted"]


@pytest.mark.parametrize(
    "ctx",
    [None, {}, {"internal": 0}, {"internal": ""}, {"roles": ["ex"]}, {"role": "Schema-admin"},
     {"roles": ["x"], "role": "schema-admin"}, {"userId": "u"}],
)
def test_a_closed_gate_refuses_everyone_else(gated, refused, ctx):
    gated.set_exempt_roles(["ex"])
    assert refused({"name": "A"}, ctx) == NO_PERMISSION.format("A")
    assert refused({"name": "A"}) == NO_PERMISSION.format("A")
    assert gated.list() == []


def test_the_gate_is_checked_after_the_name_and_before_normalization(gated, refused):
    assert refused([]) == "schema 定义必须是对象"
    assert refused({"name": 1}) == "schema 缺少 name"
    assert refused({"name": "A", "timestamps": 0, "fields": {"x": 5}}) == NO_PERMISSION.format("A")
    gated.register_with_ctx({"name": "A", "collection": "c"}, {"internal": True})
    assert refused({"name": "B", "collection": "c"}, {"roles": ["other"]}) == NO_PERMISSION.format("B")
    # Replacing a schema is refused too, and leaves the old one in place.
    assert refused({"name": "A", "collection": "d"}, {"roles": ["other"]}) == NO_PERMISSION.format("A")
    assert refused({"name": "B", "collection": "c"}, {"internal": True}) == conflict("default", "None", "c", "A", "c")


def test_an_open_gate_admits_every_caller(reg):
    reg.register_with_ctx({"name": "A"}, None)
    reg.register_with_ctx({"name": "B"}, {"roles": ["nobody"]})
    reg.set_meta_policy(False, ["schema-admin"])
    reg.register({"name": "C"})
    assert reg.list() == ["A", "ADeleted", "B", "BDeleted", "C", "CDeleted"]
