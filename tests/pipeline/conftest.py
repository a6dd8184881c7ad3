import pytest

import velmora_py
from pipeline_shapes import MODELS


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


@pytest.fixture
def custom():
    """A fresh registry holding exactly the given definitions."""

    def make(*defs):
        r = velmora_py.Registry()
        for defn in defs:
            r.register(defn)
        return r

    return make
