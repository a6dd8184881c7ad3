import weakref

import pytest

Q = "Calc { a, sum, twice }"


def computed(reg, doc=None):
    return reg.process_node(Q, {"a": 1} if doc is None else doc)["doc"]


def failure(reg, doc=None):
    with pytest.raises(RuntimeError) as err:
        computed(reg, doc)
    (message,) = err.value.args
    return message


def test_callbacks_are_found_by_their_function_reference(calc, calls):
    calc.set_fn("sum", calls("sum", lambda d: d["a"] * 10))
    # "twice" declares fnRef "dbl": a callback under the column name is not used
    calc.set_fn("twice", calls("twice", "wrong"))
    calc.set_fn("dbl", calls("dbl", lambda d: str(d["sum"])))
    assert computed(calc) == {"a": 1, "sum": 10, "twice": "10"}
    # each callback gets the whole current document, defaults included
    assert calls.log == [("sum", {"a": 1, "b": 2}), ("dbl", {"a": 1, "b": 2, "sum": 10})]


def test_unregistered_references_fail_by_name(calc):
    assert failure(calc) == "计算列 sum 未注册同步实现"
    calc.set_fn("sum", lambda d: 1)
    calc.set_fn("twice", lambda d: 2)
    assert failure(calc) == "计算列 dbl 未注册同步实现"


def test_set_fn_replaces_and_releases_the_previous_callback(calc):
    def first(doc):
        return 1

    ref = weakref.ref(first)
    calc.set_fn("sum", first)
    calc.set_fn("dbl", lambda d: None)
    del first
    assert computed(calc)["sum"] == 1
    calc.set_fn("sum", lambda d: 2)
    assert ref() is None
    assert computed(calc)["sum"] == 2


def test_a_released_callback_may_use_the_registry_while_it_goes(calc):
    seen = []

    class Finalizer:
        def __call__(self, doc):
            return 1

        def __del__(self):
            try:
                seen.append(calc.has("Calc"))
            except RuntimeError as e:
                seen.append(str(e))

    calc.set_fn("sum", Finalizer())
    calc.set_fn("sum", len)
    calc.set_fn("x", Finalizer())
    calc.clear_fns()
    assert seen == [True, True]


def test_clear_fns_empties_the_table_and_clear_schemas_keeps_it(calc):
    calc.set_fn("sum", lambda d: 1)
    calc.set_fn("dbl", lambda d: 2)
    calc.clear_schemas()
    calc.register(calc_definition := {"name": "Calc", "fields": {"a": "int"}, "computes": {"sum": {"fn": True}}})
    assert calc.process_node("Calc { sum }", {})["doc"] == {"sum": 1}
    calc.clear_fns()
    with pytest.raises(RuntimeError, match="^计算列 sum 未注册同步实现$"):
        calc.process_node("Calc { sum }", {})
    assert calc_definition["name"] == "Calc"


@pytest.mark.parametrize(
    "fn_ref, message",
    [(None, "argument 'fn_ref': expected str, got NoneType"), (b"sum", "argument 'fn_ref': expected str, got bytes")],
)
def test_set_fn_needs_a_text_reference(calc, fn_ref, message):
    with pytest.raises(TypeError) as err:
        calc.set_fn(fn_ref, lambda d: 1)
    assert err.value.args == (message,)


class BadStr(Exception):
    def __str__(self):
        raise ValueError("no text")


class Outer:
    class Inner(Exception):
        pass


class NamelessMeta(type):
    def __getattribute__(cls, name):
        return None if name == "__qualname__" else super().__getattribute__(name)


class Odd(Exception, metaclass=NamelessMeta):
    pass


def raising(make):
    def callback(doc):
        raise make()

    return callback


@pytest.mark.parametrize(
    "callback, message",
    [
        (raising(lambda: KeyError("k")), "KeyError: 'k'"),
        (raising(lambda: ValueError("bad")), "ValueError: bad"),
        (raising(ValueError), "ValueError: "),
        (raising(lambda: BadStr("x")), "BadStr: <exception str() failed>"),
        (raising(lambda: Outer.Inner("deep")), "Outer.Inner: deep"),
        # a type whose qualified name is not text is named by its type name
        (raising(lambda: Odd("boom")), "Odd: boom"),
        (lambda d: d["missing"], "KeyError: 'missing'"),
        # not callable: accepted by set_fn, refused when the column is computed
        (5, "TypeError: 'int' object is not callable"),
        (None, "TypeError: 'NoneType' object is not callable"),
        (lambda: 1, "TypeError: <lambda>() takes 0 positional arguments but 1 was given"),
        # results that have no JSON form
        (lambda d: {1, 2}, "TypeError: 不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）"),
        (lambda d: [1, b"x"], "TypeError: 不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）"),
        (lambda d: 10**400, "TypeError: 整数超出 JSON 数值可表示范围"),
        (lambda d: {"n": -(10**400)}, "TypeError: 整数超出 JSON 数值可表示范围"),
        (lambda d: {BadStr(): 1}, "ValueError: no text"),
    ],
)
def test_a_failing_callback_fails_the_call_with_its_exception_text(calc, callback, message):
    calc.set_fn("sum", callback)
    calc.set_fn("dbl", lambda d: "ok")
    assert failure(calc) == message


def test_a_result_nested_too_deep_is_refused(calc):
    deep = []
    for _ in range(1100):
        deep = [deep]
    calc.set_fn("sum", lambda d: deep)
    assert failure(calc) == "RecursionError: maximum nesting depth exceeded while converting a Python value to JSON"


@pytest.mark.parametrize(
    "result, stored",
    [((1, "a"), [1, "a"]), (2**64, float(2**64)), ({1: "x", "b": True}, {"1": "x", "b": True})],
)
def test_results_convert_by_the_value_rules(calc, result, stored):
    calc.set_fn("sum", lambda d: result)
    calc.set_fn("dbl", lambda d: d["sum"])
    assert computed(calc) == {"a": 1, "sum": stored, "twice": stored}


def test_a_null_result_takes_the_type_default_of_the_column(calc):
    # NaN converts to null; "sum" is declared "int", "twice" "string"
    calc.set_fn("sum", lambda d: float("nan"))
    calc.set_fn("dbl", lambda d: None)
    assert computed(calc) == {"a": 1, "sum": 0, "twice": ""}
