import pytest
import velmora_py

# "secret" is closed to everyone but admin by the schema itself, so the
# policy can be seen failing to open it.
POST = {
    "name": "Post",
    "fields": {
        "_id": "string",
        "title": "string",
        "body": "string",
        "status": "string",
        "secret": {"type": "string", "read": ["admin"], "write": ["admin"]},
    },
}
NOTE = {"name": "Note", "fields": {"text": "string"}, "timestamps": False}

ACTIONS = ("read", "insert", "update", "remove")


@pytest.fixture
def reg():
    r = velmora_py.Registry()
    r.register(POST)
    r.register(NOTE)
    return r


@pytest.fixture
def allowed():
    """The actions the policy layer lets a caller take on a model."""

    def actions(reg, model, ctx):
        return {a for a in ACTIONS if reg.rbac_can(model, a, ctx)}

    return actions
