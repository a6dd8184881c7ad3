"""Fixtures of the SQL tests: the three real backends, opened on first use."""
import pytest

from sqlkit import BACKENDS, FACTORIES


@pytest.fixture(scope="session")
def databases():
    """Backends are opened on first use and closed at the end of the session."""
    opened, refused = {}, {}

    def get(name):
        if name in refused:
            raise refused[name]
        if name not in opened:
            try:
                opened[name] = FACTORIES[name]()
            except (pytest.skip.Exception, pytest.fail.Exception) as outcome:
                refused[name] = outcome  # ask an unreachable server once a run
                raise
        return opened[name]

    yield get
    for db in opened.values():
        db.cleanup()
        db.conn.close()


@pytest.fixture(params=BACKENDS)
def db(request, databases):
    return databases(request.param)


