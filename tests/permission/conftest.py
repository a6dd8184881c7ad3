import pytest


@pytest.fixture
def model(reg):
    """Applies registry settings (unconfigured posture, exempt and deny-write
    roles, definition gate), then registers the model "M" with the given
    definition keys."""

    def make(settings=None, **defn):
        settings = settings or {}
        if "posture" in settings:
            reg.set_unconfigured_policy(settings["posture"])
        if "exempt" in settings:
            reg.set_exempt_roles(settings["exempt"])
        if "deny" in settings:
            reg.set_deny_write_roles(settings["deny"])
        reg.register({"name": "M", **defn})
        if "meta" in settings:
            reg.set_meta_policy(*settings["meta"])
        return reg

    return make
