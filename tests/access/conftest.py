"""A registry holding the staff directory, with "ops" as an exempt role."""
import pytest

import velmora_py
from staff_models import DEPT, PERSON, REVIEW


@pytest.fixture
def reg():
    r = velmora_py.Registry()
    for model in (PERSON, DEPT, REVIEW):
        r.register(model)
    r.set_exempt_roles(["ops"])
    return r
