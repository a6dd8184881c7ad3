import pytest

import velmora_py
from query_shapes import MODELS


@pytest.fixture
def reg():
    r = velmora_py.Registry()
    for model in MODELS:
        r.register(model)
    return r


@pytest.fixture
def t2q(reg):
    reg.set_profile("text2query")
    return reg
