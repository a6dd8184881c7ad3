import pytest


@pytest.fixture
def echo(reg):
    """Sends a value into the planner and back: without a context,
    merge_owner_condition returns its condition unchanged."""
    reg.register({"name": "Echo"})
    return lambda value: reg.merge_owner_condition("Echo", None, value)
