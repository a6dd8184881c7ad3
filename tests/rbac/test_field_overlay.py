import pytest
import velmora_py

ED = {"userId": "u1", "roles": ["editor", "author"]}
# Post's static readable and writable sets for ED: "secret" is admin-only
STATIC = ["_id", "body", "createdAt", "status", "title", "updatedAt"]


def g(role="editor", actions=("read",), **extra):
    return {"role": role, "model": "Post", "actions": list(actions), **extra}


READ_CASES = [
    ([g()], STATIC),
    ([g(readFields=["title"])], ["_id", "title"]),
    ([g(readFields=["title"]), g(role="author", readFields=["body"])], ["_id", "body", "title"]),
    # one read grant without fields lifts the narrowing
    ([g(readFields=["title"]), g(role="author")], STATIC),
    # read fields of grants that do not read are not read fields
    ([g(readFields=["title"]), g(actions=["update"], readFields=["body"])], ["_id", "title"]),
    ([g(actions=["update"], readFields=["body"])], STATIC),
    # the policy cannot open what the schema closes, nor invent fields
    ([g(readFields=["secret", "title", "ghost"])], ["_id", "title"]),
]


@pytest.mark.parametrize("grants, expected", READ_CASES)
def test_readable_fields_overlay(reg, grants, expected):
    reg.set_rbac({"grants": grants})
    assert reg.readable_fields("Post", ED) == STATIC
    assert reg.rbac_readable_fields("Post", ED) == expected


WRITE_CASES = [
    ([g(actions=["insert"])], STATIC),
    ([g(actions=["insert"], writeFields=["title"])], ["_id", "title"]),
    (
        [g(actions=["insert"], writeFields=["title"]), g(role="author", actions=["remove"], writeFields=["status"])],
        ["_id", "status", "title"],
    ),
    ([g(actions=["update"], writeFields=["title"]), g(actions=["write"])], STATIC),
    ([g(actions=["read"], writeFields=["title"])], STATIC),
    ([g(actions=["update"], writeFields=["secret", "body"])], ["_id", "body"]),
]


@pytest.mark.parametrize("grants, expected", WRITE_CASES)
def test_writable_fields_overlay(reg, grants, expected):
    reg.set_rbac({"grants": grants})
    assert reg.writable_fields("Post", ED) == STATIC
    assert reg.rbac_writable_fields("Post", ED) == expected


def test_id_only_survives_when_the_static_set_has_it(reg):
    # Note declares no "_id": narrowing does not add one
    star = {"role": "editor", "model": "*", "actions": ["read", "insert"]}
    reg.set_rbac({"grants": [star | {"readFields": ["text"], "writeFields": ["text"]}]})
    assert reg.rbac_readable_fields("Note", ED) == ["text"]
    assert reg.rbac_writable_fields("Note", ED) == ["text"]
    assert reg.rbac_readable_fields("Post", ED) == ["_id"]


def test_overlay_narrows_a_closed_model_no_further_open(reg):
    fields = {"a": "string", "b": {"type": "string", "write": ["editor"]}}
    reg.register({"name": "Locked", "fields": fields, "write": []})
    reg.set_rbac({"grants": [g(actions=["write"], writeFields=["a", "b"]) | {"model": "Locked"}]})
    assert reg.writable_fields("Locked", ED) == ["b"]
    assert reg.rbac_writable_fields("Locked", ED) == ["b"]


@pytest.mark.parametrize(
    "ctx, expected",
    [
        (None, None),
        (velmora_py.system_context(), STATIC + ["secret"]),
        ({"roles": ["root", "editor"]}, STATIC + ["secret"]),
        ({"roles": ["guest"]}, STATIC),
    ],
    ids=["no context", "internal", "exempt", "ungoverned"],
)
def test_fields_unchanged_when_the_policy_does_not_speak(reg, ctx, expected):
    reg.set_exempt_roles(["root"])
    reg.set_rbac({"grants": [g(actions=["read", "write"], readFields=["title"], writeFields=["title"])]})
    expected = sorted(expected) if expected else expected
    assert reg.rbac_readable_fields("Post", ctx) == expected
    assert reg.rbac_writable_fields("Post", ctx) == expected
