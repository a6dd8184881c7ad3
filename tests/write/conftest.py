"""A registry holding the insert-planning models, with the computed column's
callback registered."""
import pytest

import velmora_py
from insert_models import BARE, COUNTER, NOTE, OPEN, headline


@pytest.fixture
def reg():
    r = velmora_py.Registry()
    for model in (NOTE, COUNTER, BARE, OPEN):
        r.register(model)
    r.set_fn("headline", headline)
    return r
