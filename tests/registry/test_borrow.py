import threading

import pytest

import velmora_py


class Hook:
    """A dict key that runs `action` when the value bridge takes its str()."""

    def __init__(self, action, swallow=False):
        self.action = action
        self.swallow = swallow

    def __str__(self):
        if not self.swallow:
            self.action()
        else:
            try:
                self.action()
            except RuntimeError:
                pass
        return "hooked"


EXCLUSIVE_CALLS = {
    "set_profile": lambda r: r.set_profile("text2query"),
    "set_require_context": lambda r: r.set_require_context(True),
    "set_rbac": lambda r: r.set_rbac({}),
    "set_exempt_roles": lambda r: r.set_exempt_roles(["ex"]),
    "set_deny_write_roles": lambda r: r.set_deny_write_roles(["deny"]),
    "set_unconfigured_policy": lambda r: r.set_unconfigured_policy("closed"),
    "set_meta_policy": lambda r: r.set_meta_policy(True, []),
    "register": lambda r: r.register({"name": "Late"}),
    "register_with_ctx": lambda r: r.register_with_ctx({"name": "Late"}, None),
    "clear_schemas": lambda r: r.clear_schemas(),
}

SHARED_CALLS = {
    "merge_owner_condition": lambda r, key: r.merge_owner_condition("Probe", None, {key: 1}),
    "filter_writable_data": lambda r, key: r.filter_writable_data("Probe", None, {key: 1}),
    "can_read": lambda r, key: r.can_read("Probe", {key: 1}),
    "readable_fields": lambda r, key: r.readable_fields("Probe", {key: 1}),
    "can_register": lambda r, key: r.can_register({key: 1}),
}


@pytest.mark.parametrize("shared", SHARED_CALLS.values(), ids=SHARED_CALLS.keys())
@pytest.mark.parametrize("exclusive", EXCLUSIVE_CALLS.values(), ids=EXCLUSIVE_CALLS.keys())
def test_an_exclusive_call_during_a_shared_one_is_refused(probed, snapshot, shared, exclusive):
    before = snapshot(probed)
    with pytest.raises(RuntimeError) as info:
        shared(probed, Hook(lambda: exclusive(probed)))
    assert type(info.value) is RuntimeError
    assert str(info.value) == "Already borrowed"
    assert snapshot(probed) == before
    # The borrow is released afterwards.
    exclusive(probed)


SHARED_DURING = {
    "has": lambda r: r.has("Probe"),
    "list": lambda r: r.list(),
    "profile": lambda r: r.profile(),
    "can_read": lambda r: r.can_read("Probe"),
    "can_register": lambda r: r.can_register(None),
}

EXCLUSIVE_HOSTS = {
    "register": lambda r, key: r.register({"name": "New", "fields": {key: "string"}}),
    "register_with_ctx": lambda r, key: r.register_with_ctx({"name": "New"}, {key: 1}),
    "set_rbac": lambda r, key: r.set_rbac({key: 1}),
}


@pytest.mark.parametrize("host", EXCLUSIVE_HOSTS.values(), ids=EXCLUSIVE_HOSTS.keys())
@pytest.mark.parametrize("inner", SHARED_DURING.values(), ids=SHARED_DURING.keys())
def test_a_shared_call_during_an_exclusive_one_is_refused(probed, snapshot, host, inner):
    before = snapshot(probed)
    with pytest.raises(RuntimeError) as info:
        host(probed, Hook(lambda: inner(probed)))
    assert str(info.value) == "Already mutably borrowed"
    assert snapshot(probed) == before
    assert probed.has("New") is False


@pytest.mark.parametrize("host", EXCLUSIVE_HOSTS.values(), ids=EXCLUSIVE_HOSTS.keys())
def test_an_exclusive_call_during_an_exclusive_one_is_refused(probed, snapshot, host):
    before = snapshot(probed)
    with pytest.raises(RuntimeError) as info:
        host(probed, Hook(lambda: probed.set_profile("text2query")))
    assert str(info.value) == "Already borrowed"
    assert snapshot(probed) == before


def test_a_refused_inner_call_changes_nothing_when_the_host_swallows_it(probed):
    out = probed.merge_owner_condition("Probe", None, {Hook(lambda: probed.clear_schemas(), swallow=True): 1})
    assert out == {"hooked": 1}
    probed.register({"name": "New", "fields": {Hook(lambda: probed.list(), swallow=True): "string"}})
    assert probed.list() == ["Loose", "LooseDeleted", "Probe", "ProbeDeleted", "New", "NewDeleted"]
    assert probed.readable_fields("New", {}) == ["createdAt", "hooked", "updatedAt"]


def test_calls_on_another_registry_are_not_affected(probed):
    other = velmora_py.Registry()
    probed.merge_owner_condition("Probe", None, {Hook(lambda: other.set_profile("text2query")): 1})
    assert other.profile() == "text2query"
    assert probed.profile() == "standard"


def test_a_callback_may_replace_the_policy_of_another_registry(probed):
    other = velmora_py.Registry()
    probed.merge_owner_condition("Probe", None, {Hook(lambda: other.set_rbac({"grants": []})): 1})
    assert (other.rbac_enabled(), probed.rbac_enabled()) == (True, False)


MEMO = {"name": "Memo", "timestamps": False, "fields": {"title": "string", "n": "int"},
        "computes": {"slow": {"fn": True, "type": "int", "depends": ["title"]}}}
STAFF = {"userId": "s1", "roles": ["staff"]}


def reads(fields):
    return {"grants": [{"role": "staff", "model": "Memo", "actions": ["read"], "readFields": fields}]}


def test_a_revocation_succeeds_while_calls_run_on_other_threads(reg):
    """A call waiting in a compute callback on one thread does not block
    set_rbac on another: the policy is replaced at once, the running call
    finishes with the policy it started with, and later calls follow the new
    one. Other setters still wait for the registry to be free."""
    reg.register(MEMO)
    reg.set_rbac(reads(["title", "n", "slow"]))
    entered, release = threading.Event(), threading.Event()

    def slow(doc):
        entered.set()
        assert release.wait(10)
        return 1

    reg.set_fn("slow", slow)
    doc = {"_id": "m1", "title": "t", "n": 3}
    seen = {}

    def worker():
        seen["doc"] = reg.process_node("Memo { title n slow }", doc, STAFF)["doc"]

    running = threading.Thread(target=worker)
    running.start()
    try:
        assert entered.wait(10)
        reg.set_rbac(reads(["title"]))
        with pytest.raises(RuntimeError) as info:
            reg.set_exempt_roles(["staff"])
        assert str(info.value) == "Already borrowed"
    finally:
        release.set()
        running.join(10)
    assert seen["doc"] == {"_id": "m1", "n": 3, "slow": 1, "title": "t"}
    assert reg.process_node("Memo { title n slow }", doc, STAFF)["doc"] == {"_id": "m1", "title": "t"}
    assert reg.rbac_readable_fields("Memo", STAFF) == ["title"]
