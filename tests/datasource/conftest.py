import pytest

import velmora_py


@pytest.fixture
def reg():
    """Plain: no data source; Orders: bound to "pg1"; Items: bound to "default" by name."""
    r = velmora_py.Registry()
    r.register({"name": "Plain", "fields": {"title": "string"}})
    r.register({"name": "Orders", "datasource": "pg1", "namespace": "shop"})
    r.register({"name": "Items", "datasource": "default"})
    return r
