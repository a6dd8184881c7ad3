"""Host callbacks are foreign code running inside a planner call: whatever
they do, the interpreter survives, nothing leaks and the registry stays as
it was."""

import gc
import sys
import tracemalloc

import pytest
import velmora_py

Q = "Calc { a, sum, twice }"


def mutators(reg):
    return {
        "set_fn": lambda: reg.set_fn("dbl", lambda d: "hijacked"),
        "clear_fns": reg.clear_fns,
        "register": lambda: reg.register({"name": "Intruder"}),
        "clear_schemas": reg.clear_schemas,
        "set_profile": lambda: reg.set_profile("text2query"),
        "set_rbac": lambda: reg.set_rbac({"grants": []}),
    }


@pytest.mark.parametrize("name", ["set_fn", "clear_fns", "register", "clear_schemas", "set_profile", "set_rbac"])
def test_a_callback_cannot_change_its_registry(calc, name):
    models = calc.list()
    mutate = mutators(calc)[name]
    armed = [True]

    def callback(doc):
        if armed[0]:
            mutate()
        return 7

    calc.set_fn("sum", callback)
    calc.set_fn("dbl", lambda d: "kept")
    with pytest.raises(RuntimeError) as err:
        calc.process_node(Q, {"a": 1})
    assert err.value.args == ("RuntimeError: Already borrowed",)
    armed[0] = False
    assert calc.process_node(Q, {"a": 1})["doc"] == {"a": 1, "sum": 7, "twice": "kept"}
    assert calc.list() == models
    assert calc.profile() == "standard"
    assert not calc.rbac_enabled()


def test_a_callback_may_handle_the_borrow_error_itself(calc):
    def callback(doc):
        try:
            calc.set_fn("dbl", len)
        except RuntimeError as e:
            return str(e)
        return "changed"

    calc.set_fn("sum", callback)
    calc.set_fn("dbl", lambda d: d["sum"])
    assert calc.process_node(Q, {"a": 1})["doc"] == {"a": 1, "sum": "Already borrowed", "twice": "Already borrowed"}


def test_a_callback_may_read_its_registry(calc):
    calc.set_fn(
        "sum",
        lambda d: [
            calc.has("Calc"),
            calc.list(),
            calc.async_fn_refs("Calc"),
            calc.process_node("Post { title }", {"title": "t", "body": "b"})["doc"],
        ],
    )
    calc.set_fn("dbl", lambda d: calc.apply_write_defaults("Profile", {}))
    assert calc.process_node(Q, {"a": 1})["doc"] == {
        "a": 1,
        "sum": [True, calc.list(), ["later"], {"title": "t"}],
        "twice": {"_id": "", "bio": "", "userId": ""},
    }


def test_a_callback_that_recurses_into_the_planner_hits_the_recursion_limit(calc):
    calc.set_fn("sum", lambda d: calc.process_node(Q, d))
    with pytest.raises(RuntimeError) as err:
        calc.process_node(Q, {"a": 1})
    (message,) = err.value.args
    assert message.startswith("ComputeError: ComputeError: ")
    assert "RecursionError: " in message


class Raises:
    def __call__(self, doc):
        raise ValueError("boom")


def behaviours(reg):
    """name -> (sync callback, message of the failing call or None)."""
    return {
        "returns": (lambda d: d["a"], None),
        "raises": (Raises(), "ValueError: boom"),
        "returns a set": (lambda d: {d["a"]}, "TypeError: 不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）"),
        "returns a huge int": (lambda d: 10**400, "TypeError: 整数超出 JSON 数值可表示范围"),
        "calls set_fn": (lambda d: reg.set_fn("x", len), "RuntimeError: Already borrowed"),
        "calls clear_fns": (lambda d: reg.clear_fns(), "RuntimeError: Already borrowed"),
        "reads the registry": (lambda d: reg.process_node("Post { title }", {"title": "t"})["doc"], None),
        "is not callable": ("nope", "TypeError: 'str' object is not callable"),
    }


ENTRY_POINTS = {
    "process_node": lambda reg, doc: reg.process_node(Q, doc),
    "prepare_query": lambda reg, doc: reg.prepare_query({"ast": {"model": "Calc", "fields": ["a", "sum"]}}, [doc, doc]),
    "apply_write_defaults": lambda reg, doc: reg.apply_write_defaults("Calc", doc),
}


def traced_growth(call, rounds):
    for _ in range(100):
        call()
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(rounds):
            call()
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize(
    "behaviour",
    ["returns", "raises", "returns a set", "returns a huge int", "calls set_fn", "calls clear_fns", "reads the registry", "is not callable"],
)
def test_thousands_of_calls_leave_memory_and_registry_as_they_were(calc, entry, behaviour):
    callback, message = behaviours(calc)[behaviour]
    calc.set_fn("sum", callback)
    calc.set_fn("dbl", len)
    doc = {"a": 3, "payload": ["x" * 100] * 10}
    run = ENTRY_POINTS[entry]
    outcomes = set()

    def call():
        try:
            run(calc, doc)
            outcomes.add(None)
        except RuntimeError as e:
            outcomes.add(e.args[0])

    models = calc.list()
    refs = (sys.getrefcount(doc), sys.getrefcount(doc["payload"]), sys.getrefcount(callback))
    growth = traced_growth(call, 2000)
    assert outcomes == {message}
    assert growth < 64 * 1024
    assert (sys.getrefcount(doc), sys.getrefcount(doc["payload"]), sys.getrefcount(callback)) == refs
    assert calc.list() == models
    calc.set_fn("sum", lambda d: 1)
    calc.set_fn("dbl", lambda d: 2)
    assert calc.process_node(Q, {"a": 1})["doc"] == {"a": 1, "sum": 1, "twice": 2}


def test_a_registry_and_its_callbacks_are_collected_together():
    released = []

    class Callback:
        def __init__(self, reg):
            self.reg = reg

        def __call__(self, doc):
            return None

        def __del__(self):
            released.append(True)

    reg = velmora_py.Registry()
    reg.set_fn("f", Callback(reg))
    del reg
    gc.collect()
    assert released == [True]
