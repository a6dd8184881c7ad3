import pytest


@pytest.fixture
def probed(reg):
    """A registry with two models through which every setting shows: Loose
    declares no rules (the unconfigured posture decides), Probe lets only
    "reader" read and "writer" write."""
    reg.register({"name": "Loose"})
    reg.register({"name": "Probe", "read": ["reader"], "write": ["writer"]})
    return reg


def _snapshot(reg):
    return {
        "profile": reg.profile(),
        "require_context": reg.require_context(),
        "rbac": reg.rbac_enabled(),
        "names": reg.list(),
        "register_anonymous": reg.can_register(None),
        "register_meta_role": reg.can_register({"roles": ["meta"]}),
        "loose_read": reg.can_read("Loose", {"roles": ["x"]}),
        "exempt_read": reg.can_read("Probe", {"roles": ["ex"]}),
        "denied_write": reg.can_write("Probe", {"roles": ["writer", "deny"]}),
    }


_DEFAULTS = {
    "profile": "standard",
    "require_context": False,
    "rbac": False,
    "names": ["Loose", "LooseDeleted", "Probe", "ProbeDeleted"],
    "register_anonymous": True,
    "register_meta_role": True,
    "loose_read": True,
    "exempt_read": False,
    "denied_write": True,
}


@pytest.fixture
def snapshot():
    """Every setting and the schema list, as later calls observe them."""
    return _snapshot


@pytest.fixture
def defaults():
    return dict(_DEFAULTS)


@pytest.fixture
def snapshot_of():
    """The settings and schema list of a registry without probe models."""
    return lambda reg: (
        reg.profile(),
        reg.require_context(),
        reg.rbac_enabled(),
        reg.list(),
        reg.can_register(None),
    )
