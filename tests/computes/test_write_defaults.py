import pytest

GEO = {"lat": 0.5, "lng": 0}
ALL_DEFAULTS = {
    "_id": "",
    "name": "",
    "age": 18,
    "score": 0,
    "active": False,
    "tags": [],
    "meta": {},
    # an explicit null default is no default: the type's zero value applies
    "note": "",
    "address": {"city": "", "zip": "00000", "geo": GEO},
    "salary": 0,
    "diary": "",
    "vault": {"code": ""},
    "createdBy": "",
}


def test_every_declared_field_gets_its_default(user):
    reg = user()
    doc = reg.apply_write_defaults("User", {})
    assert doc == ALL_DEFAULTS
    # "date" has no zero value
    assert "born" not in doc


@pytest.mark.parametrize(
    "given, expected",
    [
        ({"name": None, "age": 3}, {"name": "", "age": 3}),
        ({"active": True, "tags": ["x"], "score": 2.5}, {"active": True, "tags": ["x"], "score": 2.5}),
        # nested members: null and missing ones are filled, others kept
        (
            {"address": {"city": "Oslo", "zip": None, "geo": {"lat": 9}}},
            {"address": {"city": "Oslo", "zip": "00000", "geo": {"lat": 9, "lng": 0}}},
        ),
        # a nested object that is not an object is left alone
        ({"address": {"geo": "n/a"}}, {"address": {"city": "", "zip": "00000", "geo": "n/a"}}),
        ({"address": "somewhere"}, {"address": "somewhere"}),
        # members nobody declared stay
        ({"extra": [1]}, {"extra": [1]}),
    ],
)
def test_given_values_win_over_defaults(user, given, expected):
    reg = user()
    assert reg.apply_write_defaults("User", given) == {**ALL_DEFAULTS, **expected}


@pytest.mark.parametrize("doc", [None, [], ["a"], "text", 5])
def test_a_document_that_is_not_an_object_comes_back_unchanged(user, doc):
    assert user().apply_write_defaults("User", doc) == doc


def test_raw_nested_definitions_give_defaults_by_shape(reg):
    reg.register(
        {
            "name": "Shape",
            "timestamps": False,
            "fields": {
                "o": {
                    "type": "object",
                    "fields": {
                        "t": "int",
                        "d": {"default": "x"},
                        "n": {"type": "boolean", "default": None},
                        "u": {"type": 7},
                        "k": 5,
                        "deep": {"type": "object", "fields": {"z": "array"}},
                        "flat": {"type": "object", "fields": None},
                    },
                }
            },
        }
    )
    doc = reg.apply_write_defaults("Shape", {})
    assert doc == {"o": {"t": 0, "d": "x", "n": False, "deep": {"z": []}, "flat": {}}}


def test_an_autoincrement_id_is_left_to_the_database(reg):
    reg.register({"name": "Seq", "timestamps": False, "fields": {"_id": {"type": "int", "strategy": "autoincrement"}, "n": "int"}})
    assert reg.apply_write_defaults("Seq", {}) == {"n": 0}
    assert reg.apply_write_defaults("Seq", {"_id": None}) == {"_id": None, "n": 0}


def test_sync_columns_run_in_name_order_on_the_completed_document(calc, calls):
    reg = calc
    reg.set_fn("sum", calls("sum", lambda d: d["a"] + d["b"]))
    reg.set_fn("dbl", calls("dbl", lambda d: d["sum"] * 2))
    assert reg.apply_write_defaults("Calc", {"a": 5}) == {"a": 5, "b": 2, "sum": 7, "twice": 14}
    assert calls.log == [("sum", {"a": 5, "b": 2}), ("dbl", {"a": 5, "b": 2, "sum": 7})]


def test_a_null_result_stays_null_on_the_write_path(calc):
    reg = calc
    reg.set_fn("sum", lambda d: None)
    reg.set_fn("dbl", lambda d: None)
    assert reg.apply_write_defaults("Calc", {}) == {"a": 0, "b": 2, "sum": None, "twice": None}


def test_write_path_errors(calc):
    reg = calc
    with pytest.raises(RuntimeError) as err:
        reg.apply_write_defaults("Calc", {})
    assert err.value.args == ("计算列 sum 未注册同步实现",)
    reg.set_fn("sum", lambda d: 1)
    with pytest.raises(RuntimeError, match="^计算列 dbl 未注册同步实现$"):
        reg.apply_write_defaults("Calc", {})
    with pytest.raises(RuntimeError, match="^Schema 未注册: Nope$"):
        reg.apply_write_defaults("Nope", {})
    with pytest.raises(TypeError, match="argument 'model'"):
        reg.apply_write_defaults(None, {})


def test_a_document_that_is_not_an_object_calls_nothing(calc, calls):
    reg = calc
    reg.set_fn("sum", calls("sum", 1))
    reg.set_fn("dbl", calls("dbl", 2))
    assert reg.apply_write_defaults("Calc", [1]) == [1]
    assert calls.log == []
