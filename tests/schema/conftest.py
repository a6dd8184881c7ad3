import pytest

from velmora_py import PermissionDenied, ValidationError

# An ordinary caller: under the default open posture it sees every field,
# relation and computed column that declares no read list of its own.
CALLER = {"userId": "u", "roles": ["member"]}


@pytest.fixture
def shape(reg):
    """The names the registry normalized for a model: (fields, relations, computes)."""
    return lambda name: (
        reg.readable_fields(name, CALLER),
        reg.readable_relations(name, CALLER),
        reg.readable_computes(name, CALLER),
    )


@pytest.fixture
def refused(reg):
    """Registers a definition that must fail; returns the message and checks
    that nothing was registered."""

    def run(defn, ctx=False):
        before = reg.list()
        with pytest.raises(RuntimeError) as info:
            if ctx is False:
                reg.register(defn)
            else:
                reg.register_with_ctx(defn, ctx)
        message = str(info.value)
        assert type(info.value) is (PermissionDenied if message.startswith("ERR_PERMISSION:") else ValidationError)
        assert reg.list() == before
        return str(info.value)

    return run
