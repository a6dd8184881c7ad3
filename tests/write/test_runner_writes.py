"""What the runner itself adds to a write on SQLite, PostgreSQL and MariaDB
(the end-to-end tables of the write tests run through it too): an archive
purged by its own removal, a removal that would delete a row it did not
archive, an update that finds nothing."""
import pytest

from change_models import ADMIN, POSTS, SYSTEM
from sqlkit import BACKENDS
from velmora_py.sql import Runner
from write_kit import DEFINITIONS, NOW, expected, stocked, stored


@pytest.mark.parametrize("backend", BACKENDS)
def test_an_archive_is_purged_by_its_own_removal(changes, change_tables, oracle, backend):
    host = stocked(changes, change_tables, oracle, backend)
    assert host.runner.remove("Post", {"status": "draft"}, NOW, ADMIN) == ["p_1", "p_2"]
    # An archive has no archive of its own: no find to run, nothing to list.
    assert host.runner.remove("PostDeleted", {"_id": "p_1"}, NOW + 1, SYSTEM) == []
    live, archived = expected("Post", {}, ("p_1", "p_2"))
    assert stored(host, "Post") == (live, [doc for doc in archived if doc["_id"] == "p_2"])


class Racing(Runner):
    """A runner on whose connection a matching post turns up between the
    removal's find and its delete, as another session's insert would."""

    def __init__(self, host):
        super().__init__(host.reg, host.db.conn, host.db.name)
        self.db = host.db

    def run(self, command):
        docs = super().run(command)
        if command["kind"] == "find":
            self.db.load(DEFINITIONS["Post"], [{**POSTS[0], "_id": "p_late"}])
        return docs


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_removal_never_deletes_what_it_did_not_archive(changes, change_tables, oracle, backend):
    host = stocked(changes, change_tables, oracle, backend)
    with pytest.raises(RuntimeError) as err:
        Racing(host).remove("Post", {"status": "draft"}, NOW, ADMIN)
    assert str(err.value) == "the removal would delete 3 documents but archived 2: rolled back"
    # The late post came in the removal's transaction and went with it.
    assert stored(host, "Post") == expected("Post", {}, ())


@pytest.mark.parametrize("backend", BACKENDS)
def test_an_update_that_finds_nothing_returns_none(changes, change_tables, oracle, backend):
    host = stocked(changes, change_tables, oracle, backend)
    assert host.runner.update("Ticket", {"team": "green"}, {"note": "x"}, NOW, ctx=SYSTEM) is None
    assert stored(host, "Ticket") == expected("Ticket", {}, ())
