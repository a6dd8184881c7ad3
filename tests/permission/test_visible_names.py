import pytest

SYSTEM = {"internal": True}
ANON = {}
OWNER = {"userId": "u1", "roles": ["author"]}
ADMIN = {"userId": "u2", "roles": ["admin"]}
CLOSED = {"posture": "closed"}

SHOWCASE = {
    # The model's own read rule plays no part in the name sets.
    "read": ["nobody"],
    "fields": {
        "title": "string",
        "secret": {"type": "string", "read": ["admin"]},
        "mine": {"read": ["creator"]},
        "open": {"read": []},
        "odd": {"read": [3]},
    },
    "relations": {"tags": {"model": "Tag"}, "audit": {"model": "Log", "read": ["admin"]}, "own": {"read": ["creator"]}},
    "computes": {"score": {"fn": True}, "cost": {"fn": True, "read": ["admin"]}, "mood": {"asyncFn": True, "read": []}},
}

ALL_FIELDS = ["createdAt", "mine", "odd", "open", "secret", "title", "updatedAt"]


@pytest.mark.parametrize(
    "settings, ctx, fields, relations, computes",
    [
        ({}, None, None, None, None),
        ({}, SYSTEM, ALL_FIELDS, ["audit", "own", "tags"], ["cost", "mood", "score"]),
        ({"exempt": ["ops"]}, {"roles": ["ops"]}, ALL_FIELDS, ["audit", "own", "tags"], ["cost", "mood", "score"]),
        ({}, ADMIN, ALL_FIELDS, ["audit", "own", "tags"], ["cost", "mood", "score"]),
        ({}, OWNER, ["createdAt", "mine", "odd", "open", "title", "updatedAt"], ["own", "tags"], ["mood", "score"]),
        ({}, ANON, ["createdAt", "odd", "open", "title", "updatedAt"], ["tags"], ["mood", "score"]),
        (CLOSED, OWNER, ["createdAt", "mine", "title", "updatedAt"], ["own", "tags"], ["score"]),
        (CLOSED, {"roles": ["admin"]}, ["createdAt", "secret", "title", "updatedAt"], ["audit", "tags"],
         ["cost", "score"]),
    ],
)
def test_readable_names(model, settings, ctx, fields, relations, computes):
    reg = model(settings, **SHOWCASE)
    assert reg.readable_fields("M", ctx) == fields
    assert reg.readable_relations("M", ctx) == relations
    assert reg.readable_computes("M", ctx) == computes


def test_an_empty_set_differs_from_no_set(model):
    reg = model(timestamps=False, fields={"s": {"read": ["admin"]}}, relations={"r": {"read": ["admin"]}})
    assert (reg.readable_fields("M", OWNER), reg.readable_relations("M", OWNER), reg.readable_computes("M", OWNER)) == (
        [], [], [],
    )
    assert (reg.readable_fields("M"), reg.readable_relations("M"), reg.readable_computes("M")) == (None, None, None)


def test_names_come_back_in_byte_order(model):
    names = {"é": "string", "b": "string", "B": "string", "_a": "string", "a b": "string"}
    reg = model(timestamps=False, fields=names, relations=names, computes=names)
    expected = ["B", "_a", "a b", "b", "é"]
    assert reg.readable_fields("M", OWNER) == expected
    assert reg.readable_relations("M", OWNER) == expected
    assert reg.readable_computes("M", OWNER) == expected
    assert reg.writable_fields("M", OWNER) == expected


WRITE_SHOWCASE = {
    "write": ["editor"],
    "fields": {
        "title": "string",
        "note": {"write": ["author"]},
        "lock": {"write": ["admin"]},
        "free": {"write": []},
        "mine": {"write": ["creator"]},
    },
}


@pytest.mark.parametrize(
    "settings, ctx, expected",
    [
        ({}, None, None),
        ({}, SYSTEM, ["createdAt", "free", "lock", "mine", "note", "title", "updatedAt"]),
        # A writable model: fields without a list follow the model.
        ({}, {"roles": ["editor"]}, ["createdAt", "free", "title", "updatedAt"]),
        ({}, {"roles": ["editor", "admin"]}, ["createdAt", "free", "lock", "title", "updatedAt"]),
        (CLOSED, {"roles": ["editor"]}, ["createdAt", "title", "updatedAt"]),
        ({}, {"userId": "u9", "roles": ["editor"]}, ["createdAt", "free", "mine", "title", "updatedAt"]),
        # A model closed to the caller: only fields granted by their own list.
        ({}, OWNER, ["free", "mine", "note"]),
        (CLOSED, OWNER, ["mine", "note"]),
        ({}, {"roles": ["author"]}, ["free", "note"]),
        ({}, ANON, ["free"]),
    ],
)
def test_writable_fields(model, settings, ctx, expected):
    assert model(settings, **WRITE_SHOWCASE).writable_fields("M", ctx) == expected


def test_a_field_grant_opens_one_field_of_a_closed_model(model):
    reg = model(write=["editor"], timestamps=False, fields={"a": "string", "b": {"write": ["author"]}})
    assert reg.can_write("M", OWNER) is False
    assert reg.writable_fields("M", OWNER) == ["b"]


def test_an_explicitly_empty_write_list_leaves_only_field_grants(model):
    reg = model(write=[], fields={"a": "string", "b": {"write": ["author"]}})
    assert reg.writable_fields("M", OWNER) == ["b"]
    assert reg.writable_fields("M", SYSTEM) == ["a", "b", "createdAt", "updatedAt"]


DATA = {
    "title": "t",
    "note": "n",
    "note.sub": 1,
    "notebook": 3,
    "lock": True,
    "unknown": 2,
    "free.x": [1],
    "_id": "id1",
    "_id.x": 0,
}


@pytest.mark.parametrize(
    "ctx, data, expected",
    [
        (None, DATA, DATA),
        (OWNER, DATA, {"_id": "id1", "free.x": [1], "note": "n", "note.sub": 1}),
        ({"roles": ["editor"]}, DATA, {"_id": "id1", "free.x": [1], "title": "t"}),
        (SYSTEM, DATA, {"_id": "id1", "free.x": [1], "lock": True, "note": "n", "note.sub": 1, "title": "t"}),
        (ANON, {"title": 1}, {}),
        (OWNER, {}, {}),
        (OWNER, [{"lock": 1}], [{"lock": 1}]),
        (OWNER, "lock", "lock"),
        (OWNER, 5, 5),
        (OWNER, None, None),
    ],
)
def test_filter_writable_data(model, ctx, data, expected):
    out = model(**WRITE_SHOWCASE).filter_writable_data("M", ctx, data)
    assert out == expected
    if isinstance(out, dict):
        assert list(out) == sorted(expected)


def test_filter_writable_data_defaults_to_null_data(model):
    assert model(**WRITE_SHOWCASE).filter_writable_data("M", OWNER) is None
