"""A context is a dict or None. Anything else (the context's JSON text, a
list, 0, False) used to count as no context, which the open posture answers
with no restriction at all: a host bug failed open. Every method that takes
a context now refuses it with a TypeError naming the parameter."""
import pytest

NOTE = {"name": "Note", "read": ["creator"], "write": ["creator"], "idPrefix": "nt_",
        "fields": {"title": "string", "createdBy": "string"}}

# Each method that takes a context, called with it as `ctx`.
CALLS = {
    "register_with_ctx": lambda r, ctx: r.register_with_ctx({"name": "Other"}, ctx=ctx),
    "can_register": lambda r, ctx: r.can_register(ctx=ctx),
    "build_pipeline": lambda r, ctx: r.build_pipeline("Note { title }", ctx=ctx),
    "plan_query": lambda r, ctx: r.plan_query("Note { title }", ctx=ctx),
    "plan_query_one": lambda r, ctx: r.plan_query_one("Note { title }", ctx=ctx),
    "plan_query_with_count": lambda r, ctx: r.plan_query_with_count("Note { title }", ctx=ctx),
    "plan_exists": lambda r, ctx: r.plan_exists("Note", {"title": "t"}, ctx=ctx),
    "plan_count": lambda r, ctx: r.plan_count("Note", ctx=ctx),
    "plan_insert": lambda r, ctx: r.plan_insert("Note", {"title": "t"}, 1, "nt_1", ctx=ctx),
    "plan_federated": lambda r, ctx: r.plan_federated("Note { title }", ctx=ctx),
    "process_node": lambda r, ctx: r.process_node("Note { title }", {"title": "t"}, ctx=ctx),
    "async_fn_refs": lambda r, ctx: r.async_fn_refs("Note", ctx=ctx),
    "prepare_query": lambda r, ctx: r.prepare_query(r.plan_query("Note { title }")["postprocess"], [], ctx=ctx),
    "can_read": lambda r, ctx: r.can_read("Note", ctx=ctx),
    "can_write": lambda r, ctx: r.can_write("Note", ctx=ctx),
    "should_inject_owner": lambda r, ctx: r.should_inject_owner("Note", ctx=ctx),
    "readable_fields": lambda r, ctx: r.readable_fields("Note", ctx=ctx),
    "readable_relations": lambda r, ctx: r.readable_relations("Note", ctx=ctx),
    "readable_computes": lambda r, ctx: r.readable_computes("Note", ctx=ctx),
    "writable_fields": lambda r, ctx: r.writable_fields("Note", ctx=ctx),
    "merge_owner_condition": lambda r, ctx: r.merge_owner_condition("Note", ctx=ctx, condition={"title": "t"}),
    "filter_writable_data": lambda r, ctx: r.filter_writable_data("Note", ctx=ctx, data={"title": "t"}),
    "rbac_can": lambda r, ctx: r.rbac_can("Note", "read", ctx=ctx),
    "rbac_readable_fields": lambda r, ctx: r.rbac_readable_fields("Note", ctx=ctx),
    "rbac_writable_fields": lambda r, ctx: r.rbac_writable_fields("Note", ctx=ctx),
    "rbac_row_condition": lambda r, ctx: r.rbac_row_condition("Note", "read", ctx=ctx),
}


@pytest.fixture
def notes(reg):
    reg.register(NOTE)
    return reg


@pytest.mark.parametrize("ctx, kind", [
    ('{"userId": "u1"}', "str"),
    ([{"userId": "u1"}], "list"),
    ((), "tuple"),
    (0, "int"),
    (False, "bool"),
    (1.5, "float"),
])
@pytest.mark.parametrize("method", CALLS)
def test_a_context_that_is_not_a_dict_is_refused(notes, method, ctx, kind):
    with pytest.raises(TypeError) as err:
        CALLS[method](notes, ctx)
    assert str(err.value) == f"argument 'ctx': expected dict or None, got {kind}"


@pytest.mark.parametrize("method", CALLS)
def test_none_is_still_no_context(notes, method):
    CALLS[method](notes, None)

