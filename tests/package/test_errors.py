"""Planner refusals raise one RuntimeError subclass per kind, with a stable
code and the message whole: hosts branch on the class and keep matching the
text."""
import pytest

import velmora_py
from velmora_py import (ContextRequired, GqlParseError, PermissionDenied, Text2QueryRefused, UnsupportedError,
                        ValidationError, VelmoraError)

CLOSED = {"name": "Ledger", "collection": "ledgers", "fields": {"amount": "int"}, "read": ["admin"]}
MEMBER = {"userId": "u1", "roles": ["member"]}
NO_CONTEXT = "ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文（内部调用请传 {\"internal\": true}）"


def refused(reg, call):
    with pytest.raises(RuntimeError) as caught:
        call(reg)
    return caught.value


def require_context(reg):
    reg.set_require_context(True)
    return reg.plan_query("Ledger { amount }")


def text2query(reg):
    reg.set_profile("text2query")
    return reg.plan_query("Ledger { amount }")


SAMPLE = {"kind": "aggregate", "collection": "ledgers", "source": "default", "namespace": None,
          "pipeline": [{"$sample": {"size": 1}}]}

CASES = [
    (lambda r: r.plan_query("Ledger { amount }", None, MEMBER), PermissionDenied, "ERR_PERMISSION",
     "ERR_PERMISSION:无访问权限"),
    (lambda r: r.plan_query("Ledger { amount", None, None), GqlParseError, "ERR_GQL_PARSE",
     "ERR_GQL_PARSE:期望 p(}) 但已到达末尾"),
    (require_context, ContextRequired, "ERR_NO_CONTEXT", NO_CONTEXT),
    (text2query, Text2QueryRefused, "ERR_TEXT2QUERY", "ERR_TEXT2QUERY:text2query 档必须携带用户上下文"),
    (lambda r: r.plan_query("Nobody { x }"), ValidationError, "ERR_VALIDATION", "Schema 未注册: Nobody"),
    (lambda r: r.dialect_translate("oracle", SAMPLE), UnsupportedError, "ERR_UNSUPPORTED", "不支持的后端: oracle"),
    (lambda r: r.dialect_translate("sqlite", SAMPLE), UnsupportedError, "ERR_UNSUPPORTED",
     "SQL 后端暂不支持的聚合阶段 $sample：拒绝静默忽略后返回未聚合的原始行"),
]


@pytest.mark.parametrize("call, cls, code, message", CASES)
def test_each_kind_has_its_class_code_and_unchanged_message(reg, call, cls, code, message):
    reg.register(CLOSED)
    err = refused(reg, call)
    assert type(err) is cls
    assert isinstance(err, VelmoraError) and isinstance(err, RuntimeError)
    assert (err.code, cls.code, str(err), err.args) == (code, code, message, (message,))


def test_classes_are_exported_under_the_package():
    assert velmora_py.PermissionDenied.__module__ == "velmora_py._core"
    assert velmora_py.PermissionDenied.__mro__[1:4] == (VelmoraError, RuntimeError, Exception)


def test_a_message_with_a_nul_byte_is_not_cut(reg):
    err = refused(reg, lambda r: r.can_read("a\x00b"))
    assert type(err) is ValidationError
    assert str(err) == "Schema 未注册: a\x00b"


def test_refusals_inside_a_write_keep_their_kind(reg):
    reg.register({**CLOSED, "write": ["admin"]})
    err = refused(reg, lambda r: r.plan_insert("Ledger", {"amount": 1}, 0, "l1", MEMBER))
    assert (type(err), str(err)) == (PermissionDenied, "ERR_PERMISSION:无写入权限")


def test_a_failing_compute_callback_is_a_compute_error(reg):
    reg.register({"name": "Doc", "fields": {"a": "int"}, "computes": {"twice": {"fn": True, "depends": ["a"]}}})
    reg.set_fn("twice", lambda doc: 1 / 0)
    err = refused(reg, lambda r: r.process_node("Doc { a twice }", {"a": 1}))
    assert (type(err), err.code, str(err)) == (velmora_py.ComputeError, "ERR_COMPUTE",
                                                "ZeroDivisionError: division by zero")
