import pytest

import velmora_py


@pytest.fixture
def reg():
    return velmora_py.Registry()
